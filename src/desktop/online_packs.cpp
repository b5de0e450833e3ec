/*
 * Fetches the site's list of language packs and downloads one of them into a per-user cache.
 * fetch_manifest keeps the entries that valid_entry accepts, find_entry picks the one for a build,
 * and download streams it to a temporary file, checks size, hash, content and identity, gives it
 * its final name and then prunes other packs of that build. Requests are built by open_url, which
 * hands the address rule of secure to the redirect handling as well. Failures meant for the user
 * become OnlineError with the texts defined here.
 */
#include "desktop/online_packs.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <map>
#include <memory>
#include <mutex>

#include "base/errors.h"
#include "base/files.h"
#include "base/hashing.h"
#include "base/text.h"
#include "base/zip.h"
#include "diagnostics/desktop_diagnostics.h"
#include "installer/package.h"
#include "platform/platform.h"

namespace olva::online_packs {
namespace {

namespace diagnostics = desktop_diagnostics;

// Fills the placeholders of a message. It reads SITE_HOST and PAGE_URL while the message constants
// are being initialised, which works because both are defined above those constants in this same
// source file.
std::string with_site(std::string text) {
  for (const auto& [name, value] :
       {std::pair<std::string, std::string>{"{site_host}", SITE_HOST}, {"{page_url}", PAGE_URL}}) {
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
      text.replace(at, name.size(), value);
      // Continues behind the inserted value, so a value that itself contained the placeholder
      // could not keep the loop running forever.
      at += value.size();
    }
  }
  return text;
}

bool is_integer(const Json& value) {
  return value.is_number_integer();
}

// Whether an integer JSON value equals `expected`, whatever its sign type.
bool integer_equals(const Json& value, std::int64_t expected) {
  // Each integer kind is compared in its own type. Read as signed, an unsigned
  // 18446744073709551615 would become -1 and wrongly equal an expected -1.
  if (value.is_number_unsigned()) {
    return expected >= 0 && value.get<std::uint64_t>() == static_cast<std::uint64_t>(expected);
  }
  return value.get<std::int64_t>() == expected;
}

// Expects an entry whose size_bytes is an integer, as valid_entry ensures. A negative number gives
// 0 instead of wrapping to a huge unsigned size.
std::uint64_t size_of(const Json& entry) {
  const Json& size = entry.at("size_bytes");
  if (size.is_number_unsigned()) return size.get<std::uint64_t>();
  const std::int64_t value = size.get<std::int64_t>();
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// A missing key and a value that is not a string both give an empty string, so find_entry and
// build_of can read records that were not validated without handling exceptions.
std::string string_of(const Json& entry, const char* key) {
  const auto found = entry.find(key);
  if (found == entry.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

// Removes the temporary file of a download; a failure is logged and never
// replaces the error already on its way.
void remove_partial(const fs::path& part) noexcept {
  try {
    files::remove_if_exists(part);
  } catch (const std::exception& error) {
    diagnostics::failure(error, "cache.partial_cleanup_warning",
                         Json{{"path", files::path_text(part)}});
  }
}

// Each pattern is compiled once; a compiled pattern is immutable and makes
// matchers for any thread. Nothing when the pattern does not compile.
const icu::RegexPattern* compiled(const std::string& pattern) {
  static std::mutex lock;
  static std::map<std::string, std::unique_ptr<icu::RegexPattern>> patterns;
  // The lock covers lookup and compilation, so two threads cannot compile one pattern twice. The
  // returned pointer stays usable after unlocking because entries are never removed or replaced.
  const std::lock_guard<std::mutex> guard(lock);
  auto found = patterns.find(pattern);
  if (found == patterns.end()) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> made(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, status));
    // A pattern that fails is stored as null, so later calls get the same answer without compiling
    // it again.
    if (U_FAILURE(status)) made.reset();
    found = patterns.emplace(pattern, std::move(made)).first;
  }
  return found->second.get();
}

}  // namespace

// These strings are initialised from top to bottom: the addresses need SITE_HOST, and the messages
// built by with_site need SITE_HOST and PAGE_URL. Keep them in this order.
const std::string SITE_HOST = OLVA_SITE_HOST;
const std::string RESOURCES_URL = "https://" + SITE_HOST + "/ririzivevi-devizedur/resources";
const std::string PAGE_URL = "https://" + SITE_HOST + "/uk/ririzivevi-devizedur";

const std::string OFFLINE = with_site(
    "Немає зв’язку з сайтом {site_host}, тому перевірено лише переклади на цьому комп’ютері. "
    "Перевірте підключення до інтернету й натисніть «Перевірити ще раз». Без інтернету: "
    "завантажте файл перекладу для своєї збірки на іншому комп’ютері зі сторінки {page_url} і "
    "натисніть «Установити з файлу».");
const std::string BAD_MANIFEST =
    "Сайт не надав правильного списку перекладів, тому перевірено лише переклади на цьому "
    "комп’ютері. Спробуйте пізніше або зверніться до розробника.";
const std::string NEW_FORMAT = with_site(
    "Список перекладів на сайті має новий формат. Оновіть застосунок OLVA-ZUD: завантажте його "
    "нову версію із сайту {site_host}. Поки що перевірено лише переклади на цьому комп’ютері.");
const std::string DOWNLOAD_FAILED =
    "Не вдалося завантажити мовний пакет із сайту. Перевірте підключення до інтернету й "
    "повторіть дію.";
const std::string BAD_DOWNLOAD =
    "Завантажений мовний пакет не пройшов перевірку, його видалено. Повторіть дію пізніше або "
    "зверніться до розробника.";
const std::string TOO_LARGE =
    "Мовний пакет на сайті більший за 64 МБ, застосунок його не завантажує. Зверніться до "
    "розробника.";

std::string resources_url() {
  const std::optional<std::string> value = platform::environment_variable("OLVA_UKR_RESOURCES_URL");
  if (!value) return RESOURCES_URL;
  std::string url = *value;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url.empty() ? RESOURCES_URL : url;
}

bool secure(const std::string& url) {
  const std::optional<std::string> scheme = http::url_scheme(url);
  if (!scheme) return false;
  if (*scheme == "https") return true;
  // The environment is read again on each call, so the same http address is refused once the
  // override is gone. An override equal to the built-in address does not admit http either.
  return *scheme == "http" && resources_url() != RESOURCES_URL;
}

http::Request open_url(const std::string& url) {
  http::Request request;
  request.url = url;
  request.headers = {{"User-Agent", "OLVA-ZUD"}, {"Cache-Control", "no-cache"}};
  request.connect_timeout = std::chrono::seconds(TIMEOUT);
  request.read_timeout = std::chrono::seconds(TIMEOUT);
  // An address that passed secure could still redirect to a plain http one; this object carries
  // the same test for the redirect targets.
  request.redirects = std::make_shared<SecureRedirects>();
  return request;
}

bool text(const Json& entry, const std::string& key, const std::string& pattern) {
  const auto found = entry.find(key);
  if (found == entry.end() || !found->is_string()) return false;
  const std::string& value = found->get_ref<const std::string&>();
  // fromUTF8 puts replacement characters in place of malformed bytes, so bad text is refused
  // before the conversion and not matched in altered form.
  if (!olva::text::is_valid_utf8(value)) return false;
  const icu::RegexPattern* expression = compiled(pattern);
  if (!expression) return false;
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString subject = icu::UnicodeString::fromUTF8(value);
  // The matcher belongs to this call and refers to subject, which therefore has to outlive it. The
  // shared pattern is not changed.
  std::unique_ptr<icu::RegexMatcher> matcher(expression->matcher(subject, status));
  if (U_FAILURE(status) || !matcher) return false;
  // matches() demands the whole string: with the package_id pattern 20 hex digits pass and 21
  // fail.
  const bool matched = matcher->matches(status);
  return U_SUCCESS(status) && matched;
}

// Decides whether a catalogue record may be used. package_id and application_version become part
// of a file name in download, and their patterns admit no path separators. The hashes must be
// lower-case hex because they are compared later as plain text.
bool valid_entry(const Json& entry) {
  if (!entry.is_object()) return false;
  if (!text(entry, "package_id", "[0-9a-f]{20}")) return false;
  if (!text(entry, "application_version", "\\d+\\.\\d+\\.\\d+\\.\\d+")) return false;
  if (!text(entry, "application_sha256", "[0-9a-f]{64}")) return false;
  if (!text(entry, "sha256", "[0-9a-f]{64}")) return false;
  const auto size = entry.find("size_bytes");
  if (size == entry.end() || !is_integer(*size)) return false;
  // Zero and negative sizes are refused. The signed and unsigned kinds are tested apart because
  // each is read in its own type.
  if (!size->is_number_unsigned() && size->get<std::int64_t>() <= 0) return false;
  if (size->is_number_unsigned() && size->get<std::uint64_t>() == 0) return false;
  const auto url = entry.find("download_url");
  // The answer also depends on the environment, since secure admits http only under an override.
  // The same entry can be valid in one process and refused in another.
  return url != entry.end() && url->is_string() && secure(url->get<std::string>());
}

// A wrong outer structure refuses the entire catalogue, while a bad entry is merely left out. Of
// three entries whose second lacks sha256, the first and third are returned.
std::vector<Json> parse_manifest(const Json& manifest) {
  if (!manifest.is_object()) throw OnlineError(BAD_MANIFEST);
  const auto product = manifest.find("product");
  if (product == manifest.end() || !product->is_string() || *product != "olva-ukr") {
    throw OnlineError(BAD_MANIFEST);
  }
  const auto schema = manifest.find("schema_version");
  // A schema_version that is not an integer means a broken catalogue; an integer other than 1
  // means another format and gets the message asking for an update. packages is examined only
  // afterwards, because another format need not have it.
  if (schema == manifest.end() || !is_integer(*schema)) throw OnlineError(BAD_MANIFEST);
  if (!integer_equals(*schema, 1)) throw OnlineError(NEW_FORMAT);
  const auto packages = manifest.find("packages");
  if (packages == manifest.end() || !packages->is_array()) throw OnlineError(BAD_MANIFEST);
  std::vector<Json> entries;
  for (const Json& entry : *packages) {
    if (valid_entry(entry)) entries.push_back(entry);
  }
  return entries;
}

std::vector<Json> fetch_manifest() {
  return diagnostics::traced("catalog.fetch", [&]() -> std::vector<Json> {
    const std::string url = resources_url();
    if (!secure(url)) throw OnlineError(BAD_MANIFEST);
    http::Request request = open_url(url);
    // Allowing one byte more than the maximum lets an oversized list be told from one that fits
    // exactly: 1048576 bytes pass the size test below, 1048577 fail it.
    request.read_limit = MAX_MANIFEST_BYTES + 1;
    std::string body;
    try {
      body = http::fetch(request).body;
    } catch (const http::HttpStatusError& error) {
      // The site has no packs at all.
      if (error.status() == 404) return {};
      // Any other status is shown to the user like a lost connection, with the HTTP error kept as
      // the cause.
      throw OnlineError(OFFLINE).with_cause(std::current_exception());
    } catch (const OsError&) {
      throw OnlineError(OFFLINE).with_cause(std::current_exception());
    }
    Json manifest;
    try {
      // Thrown as ValidationError so that size, decoding and parsing failures share one conversion
      // to BAD_MANIFEST.
      if (body.size() > MAX_MANIFEST_BYTES) throw ValidationError("Manifest is too large");
      manifest = json::parse(json::decode_bytes(body));
    } catch (const ValidationError&) {
      throw OnlineError(BAD_MANIFEST).with_cause(std::current_exception());
    }
    return parse_manifest(manifest);
  });
}

std::optional<Json> find_entry(const std::optional<std::vector<Json>>& entries,
                               const std::string& version, const std::string& checksum) {
  // No list and a list without this build give the same empty result; a caller that must tell them
  // apart has to look at entries itself.
  if (!entries) return std::nullopt;
  for (const Json& entry : *entries) {
    if (!entry.is_object()) continue;
    if (string_of(entry, "application_version") == version &&
        string_of(entry, "application_sha256") == checksum) {
      return entry;
    }
  }
  return std::nullopt;
}

fs::path cache_folder() {
  const std::optional<fs::path> local = platform::local_app_data();
  if (!local) throw MissingKeyError("LOCALAPPDATA");
  return *local / "OLVA-ZUD" / "packages";
}

std::pair<std::string, std::string> build_of(const fs::path& path) {
  zip::Reader reader(path);
  const zip::Member* member = reader.find("package.json");
  if (!member) throw MissingKeyError("package.json");
  // The size recorded in the archive is tested before reading, so an oversized package.json is not
  // unpacked into memory first.
  if (member->size > package_install::MAX_MANIFEST_BYTES) {
    throw ValidationError("package.json is too large");
  }
  const Json manifest = json::parse(json::decode_bytes(reader.read(*member)));
  if (!manifest.is_object()) throw ValidationError("package.json is not a JSON object");
  return {string_of(manifest, "application_version"), string_of(manifest, "application_sha256")};
}

void prune(const fs::path& keep, const std::pair<std::string, std::string>& build) noexcept {
  try {
    const fs::path folder = keep.parent_path();
    std::vector<fs::path> candidates;
    // Paths are collected first and files removed afterwards, so the folder does not change while
    // directory_iterator walks through it.
    os_call([&] {
      for (const auto& item : fs::directory_iterator(folder)) {
        if (package_install::is_pack_file_name(item.path())) candidates.push_back(item.path());
      }
    });
    for (const fs::path& path : candidates) {
      // Letter case is folded on both sides, so the kept pack is recognised even when the folder
      // lists its name in other letter case.
      if (olva::text::fold_case_full(files::path_text(path)) ==
          olva::text::fold_case_full(files::path_text(keep))) {
        continue;
      }
      bool remove = false;
      try {
        // Version and executable hash must both be equal; packs for other builds stay in the
        // cache.
        remove = build_of(path) == build;
      } catch (const std::exception& error) {
        // A refusal means the file is not a usable pack, so it is removed too. Another kind of
        // error says nothing about the content: it goes to the outer handler, which ends the
        // pruning and leaves the remaining files alone.
        if (!package_install::is_refusal(error)) throw;
        remove = true;
      }
      if (!remove) continue;
      try {
        files::remove_if_exists(path);
      } catch (const std::exception& error) {
        // A file that cannot be removed is logged and the loop goes on with the next one.
        diagnostics::failure(error, "cache.cleanup_warning",
                             Json{{"path", files::path_text(path)}});
      }
    }
  } catch (const std::exception& error) {
    diagnostics::failure(error, "cache.cleanup_warning",
                         Json{{"path", files::path_text(keep.parent_path())}});
  }
}

fs::path download(const Json& entry, const std::optional<fs::path>& folder) {
  return diagnostics::traced("package.download", [&]() -> fs::path {
    // The entry's names become a file name and its address is fetched: a
    // record that did not come through the catalogue's check must pass it.
    if (!valid_entry(entry)) throw ValidationError("Invalid catalogue entry");
    const std::uint64_t expected = size_of(entry);
    // An announced size of 67108864 bytes still passes; one byte more is refused before a folder
    // or file is created.
    if (expected > MAX_PACK_BYTES) throw OnlineError(TOO_LARGE);

    const fs::path target_folder = folder ? *folder : cache_folder();
    os_call([&] { fs::create_directories(target_folder); });

    const std::string package_id = string_of(entry, "package_id");
    const std::string version = string_of(entry, "application_version");
    const std::string application_sha256 = string_of(entry, "application_sha256");
    const std::string expected_sha256 = string_of(entry, "sha256");
    const fs::path final_path =
        target_folder /
        files::path_from_text(version + "-" + package_id + package_install::PACK_EXTENSION);
    // The bytes go to a name of their own, and final_path is written only by the replace that
    // follows the checks.
    const fs::path part = files::temporary_sibling(final_path, "part");

    diagnostics::event("package.download_selected",
                       Json{{"package_id", package_id},
                            {"version", version},
                            {"destination", files::path_text(final_path)},
                            {"expected_bytes", entry.at("size_bytes")},
                            {"sha256", expected_sha256}});
    diagnostics::storage(target_folder);

    std::uint64_t received = 0;
    std::string digest;
    try {
      {
        // The enclosing block ends the life of this object before the part is verified and
        // renamed, because Windows can refuse to rename a file that is still open.
        std::unique_ptr<files::OutputFile> file;
        Sha256 running;
        try {
          // The file is created when the response head arrives, so a request that fails earlier
          // leaves no part behind. Chunks are hashed and written as they come, without holding the
          // whole pack in memory.
          http::perform(
              open_url(string_of(entry, "download_url")),
              [&](const http::ResponseHead&) { file = std::make_unique<files::OutputFile>(part); },
              [&](std::string_view chunk) {
                // Counting comes before writing. With 100 bytes announced and chunks of 60 and 50,
                // the second chunk raises received to 110 and is refused before it is hashed or
                // written.
                received += chunk.size();
                // More than announced: refused at once, nothing more is read.
                if (received > expected) throw OnlineError(BAD_DOWNLOAD);
                running.update(chunk);
                file->write(chunk);
              });
          // Stays inside the try so that an OsError from completing the file gets the same message
          // as one from the transfer.
          file->finish();
        } catch (const OnlineError&) {
          throw;
        } catch (const OsError& error) {
          throw OnlineError(DOWNLOAD_FAILED + "\n\n" + error.message())
              .with_cause(std::current_exception());
        }
        digest = running.hex();
      }
      // This also covers a transfer that ends early, since the chunk callback refuses only what
      // exceeds the announced size.
      if (received != expected || digest != expected_sha256) throw OnlineError(BAD_DOWNLOAD);

      Json manifest;
      try {
        // The hash shows that these are the announced bytes; this step checks that they form a
        // pack the installer accepts. Only refusals become BAD_DOWNLOAD, and other errors keep
        // their own type.
        manifest = package_install::verify_package(part);
      } catch (const std::exception& error) {
        if (!package_install::is_refusal(error)) throw;
        throw OnlineError(BAD_DOWNLOAD).with_cause(std::current_exception());
      }
      // The pack must name the same package and build as its entry, because the file name and the
      // pruning below use the entry's values.
      for (const char* key : {"package_id", "application_version", "application_sha256"}) {
        const auto mine = manifest.find(key);
        if (mine == manifest.end() || !entry.contains(key) || *mine != entry.at(key)) {
          throw OnlineError(BAD_DOWNLOAD);
        }
      }

      // From here the pack is visible under its final name, so checks on its content have to stand
      // above this line.
      files::replace(part, final_path);
      diagnostics::event(
          "package.download_verified",
          Json{{"path", files::path_text(final_path)}, {"bytes", received}, {"sha256", digest}});
    } catch (...) {
      remove_partial(part);
      throw;
    }
    remove_partial(part);
    // Pruning waits until the new pack is in place, so a failed download leaves an earlier pack of
    // this build in the cache.
    prune(final_path, {version, application_sha256});
    return final_path;
  });
}

}  // namespace olva::online_packs
