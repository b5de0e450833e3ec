// The archive of an installation's original English language files that a
// user sends so that a pack can be made for their build, its receipt, and
// the check of a received archive against that receipt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace olva::source_receipt {

namespace fs = std::filesystem;

inline constexpr int SCHEMA_VERSION = 2;
inline constexpr const char* ARCHIVE_ROOT = "SOLIDWORKS/";
inline constexpr const char* RECEIPT_MEMBER = "SOLIDWORKS/source-info.json";
inline constexpr const char* RECEIPT_FILE = "source-info.json";
// A receipt names each file of the language folder in about 200 bytes: a
// few thousand files come to a megabyte or two.
inline constexpr std::uint64_t MAX_RECEIPT_BYTES = 16 << 20;
inline constexpr const char* LANGUAGE_PREFIX = "lang/english/";

// Archive name ("lang/english/...") → the file whose bytes go under it.
using FileMap = nlohmann::ordered_map<std::string, fs::path>;
// Archive name of a DLL → ascending distinct language IDs of its menus,
// dialogs and string tables.
using LanguageMap = nlohmann::ordered_map<std::string, std::vector<std::uint32_t>>;
// (phase, current, total); phase is "collect" or "verify".
using Progress = std::function<void(std::string_view, std::size_t, std::size_t)>;

struct Originals {
  fs::path target;
  Json identity;  // ApplicationIdentity
  FileMap files;
};

// Throws ValidationError(message) when `condition` is false.
void require(bool condition, const std::string& message);

// The installation's identity and its English originals, with the verified
// store backups standing in for the files an installed pack manages. Takes
// no lock.
Originals original_files(const fs::path& target);

// Refuses the first DLL with menus, dialogs or strings in a language other
// than English, and a sldresu.dll without English ones.
LanguageMap require_english_resources(const FileMap& files);

// Collects under the target's lock; `progress` may be empty.
Json collect_for_translation(const fs::path& source, const fs::path& output,
                             const Progress& progress = {});

// The collection itself, for a caller that holds the target's lock.
Json collect_locked(const fs::path& target, const fs::path& output, const Progress& progress);

// The receipt of an unpacked archive's SOLIDWORKS folder, when the folder
// holds exactly the files it lists and they are English.
Json validate_receipt(const fs::path& root);

// Tests may act on a collected file after it went into the archive and
// before it is hashed again, to change it as another program might; the
// function gets the file's path. Empty: no hook.
using BetweenHashesHook = std::function<void(const fs::path&)>;
void set_between_hashes_hook_for_tests(BetweenHashesHook hook);

// The receipt as stored in the archive: two-space indentation, LF, no final
// line end.
std::string receipt_text(const Json& receipt);

}  // namespace olva::source_receipt
