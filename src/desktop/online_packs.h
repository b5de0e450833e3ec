// The publisher's pack catalogue, and downloading a pack from it into the
// per-user download cache. Failures the user must understand are
// OnlineErrors with Ukrainian messages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/http.h"
#include "base/json.h"

namespace olva::online_packs {

namespace fs = std::filesystem;

extern const std::string SITE_HOST;
extern const std::string RESOURCES_URL;
extern const std::string PAGE_URL;
inline constexpr int TIMEOUT = 10;  // seconds, for connecting and for each read
inline constexpr std::uint64_t MAX_MANIFEST_BYTES = 1048576;
inline constexpr std::uint64_t MAX_PACK_BYTES = 67108864;
inline constexpr std::size_t DOWNLOAD_CHUNK = 1048576;

extern const std::string OFFLINE;
extern const std::string BAD_MANIFEST;
extern const std::string NEW_FORMAT;
extern const std::string DOWNLOAD_FAILED;
extern const std::string BAD_DOWNLOAD;
extern const std::string TOO_LARGE;

// OLVA_UKR_RESOURCES_URL without trailing "/", or RESOURCES_URL when that
// leaves nothing or the variable is unset.
std::string resources_url();

// https, or http while the catalogue address is overridden with another
// address than the built-in one. Unparsable text is refused.
bool secure(const std::string& url);

class SecureRedirects : public http::SecureRedirects {
 public:
  SecureRedirects() : http::SecureRedirects(secure) {}
};

// A GET request as every exchange with the site makes it: our User-Agent,
// no cached answers, TIMEOUT for connecting and each read, SecureRedirects.
http::Request open_url(const std::string& url);

// Whether entry[key] is a string that `pattern` (a regular expression, where
// \d is any Unicode decimal digit) matches as a whole.
bool text(const Json& entry, const std::string& key, const std::string& pattern);
bool valid_entry(const Json& entry);

// The valid entries of a decoded catalogue, in order; OnlineError when the
// catalogue itself is refused.
std::vector<Json> parse_manifest(const Json& manifest);
// The valid entries of the site's catalogue; none when it answers 404.
std::vector<Json> fetch_manifest();

// The first entry for exactly this build.
std::optional<Json> find_entry(const std::optional<std::vector<Json>>& entries,
                               const std::string& version, const std::string& checksum);

// %LOCALAPPDATA%/OLVA-ZUD/packages; MissingKeyError without LOCALAPPDATA.
fs::path cache_folder();
// (application_version, application_sha256) of a pack's package.json.
std::pair<std::string, std::string> build_of(const fs::path& path);
// Removes the other packs of `build` and the unreadable packs beside `keep`.
// Never throws.
void prune(const fs::path& keep, const std::pair<std::string, std::string>& build) noexcept;
// Downloads, verifies and caches the pack of `entry`; the cached pack's path.
fs::path download(const Json& entry, const std::optional<fs::path>& folder = std::nullopt);

}  // namespace olva::online_packs
