#include "installer/package.h"

#include <exception>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/hashing.h"
#include "base/text.h"
#include "base/two_lanes.h"
#include "base/zip.h"
#include "installer/store.h"
#include "installer/target.h"

namespace olva::package_install {
namespace {

constexpr std::string_view MANIFEST = "package.json";
constexpr std::string_view PREVIEW = "preview.json";
constexpr std::string_view PAYLOAD_PREFIX = "files/";

bool is_hex_text(const Json& value, std::size_t length) {
  return value.is_string() && text::is_lower_hex(value.get_ref<const std::string&>(), length);
}

// An integer (never a boolean, never a number written with a fraction).
bool is_integer(const Json& value, std::uint64_t expected) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() == expected;
  if (value.is_number_integer()) {
    const std::int64_t signed_value = value.get<std::int64_t>();
    return signed_value >= 0 && static_cast<std::uint64_t>(signed_value) == expected;
  }
  return false;
}

// "Missing or empty": everything that counts as nothing, down to 0 and "".
bool is_empty_value(const Json& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number()) return value.get<double>() == 0;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  return value.empty();
}

bool has_text(const Json& object, const char* key, std::string_view expected) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() &&
         found->get_ref<const std::string&>() == expected;
}

void check_sidecar(const fs::path& path) {
  fs::path sidecar = path;
  sidecar += ".sha256";
  std::error_code ignored;
  if (!fs::is_regular_file(sidecar, ignored)) return;
  const std::string content = files::read_prefix(sidecar, MAX_SIDECAR_BYTES + 1);
  if (content.size() > MAX_SIDECAR_BYTES) {
    throw ValidationError("Package checksum sidecar is too large");
  }
  for (char c : content) {
    if (static_cast<unsigned char>(c) > 0x7F) {
      throw DecodingError("Package checksum sidecar is not ASCII text");
    }
  }
  constexpr std::string_view SPACE = " \t\n\v\f\r";
  const std::string_view text = content;
  const std::size_t start = std::min(text.find_first_not_of(SPACE), text.size());
  const std::string_view token = text.substr(start, text.find_first_of(SPACE, start) - start);
  if (token.empty() || token != sha256_file(path)) {
    throw ValidationError("Package checksum sidecar does not match the archive");
  }
}

[[noreturn]] void missing_member(std::string_view name) {
  throw MissingKeyError("Missing member in package: " + std::string(name));
}

const Json& required_key(const Json& item, const char* key) {
  const auto found = item.find(key);
  if (found == item.end()) {
    throw MissingKeyError(std::string("Missing key in package manifest: ") + key);
  }
  return *found;
}

// Compared as Windows compares names, where every installation is: there
// ".OLVA-UKR" is the store itself. Payload paths are told apart by the same
// folding (the duplicate check), so this refuses no name a pack could use.
bool has_reserved_component(std::string_view path) {
  static const std::string folded_store = text::fold_case_full(STORE);
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    if (text::fold_case_full(path.substr(start, slash - start)) == folded_store) return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

Json read_manifest(zip::Reader& archive) {
  const zip::Member* member = archive.find(MANIFEST);
  if (!member) missing_member(MANIFEST);
  if (member->size > MAX_MANIFEST_BYTES) throw ValidationError("Package manifest is too large");
  return json::parse(json::decode_bytes(archive.read(*member)));
}

// The member of another reader of the same pack file that `checked` is, at
// `index` of the directory; a file replaced in between is refused rather
// than read past the checks made on the first reader's directory.
const zip::Member& same_member(const zip::Reader& reader, const zip::Member& checked,
                               std::size_t index) {
  const std::vector<zip::Member>& members = reader.members();
  if (index >= members.size() || members[index].name != checked.name ||
      members[index].size != checked.size || members[index].method != checked.method) {
    throw DamagedArchiveError("Package changed while it was read");
  }
  return members[index];
}

void check_identity(const Json& manifest) {
  if (!manifest.is_object() || !is_integer(manifest.value("schema_version", Json()), 1) ||
      !has_text(manifest, "application", "SOLIDWORKS") ||
      !has_text(manifest, "language", "uk-UA") ||
      !has_text(manifest, "base_language_folder", "english")) {
    throw ValidationError("Unsupported language package");
  }
  const Json version = manifest.value("application_version", Json());
  if (!is_hex_text(manifest.value("package_id", Json()), 20) || !version.is_string() ||
      !text::is_build_version(version.get_ref<const std::string&>())) {
    throw ValidationError("Invalid package identity or application version");
  }
  if (!is_hex_text(manifest.value("application_sha256", Json()), 64)) {
    throw ValidationError("Invalid application checksum");
  }
}

}  // namespace

bool is_payload_type(const std::string& relative) {
  const std::size_t slash = relative.rfind('/');
  const std::string_view last =
      std::string_view(relative).substr(slash == std::string::npos ? 0 : slash + 1);
  const std::size_t dot = last.rfind('.');
  // A name whose only dot leads it (".dll") is all stem.
  if (dot != std::string_view::npos && dot != 0) {
    const std::string extension = text::to_lower(last.substr(dot));
    if (extension == ".dll" || extension == ".xaml") return true;
  }
  if (text::to_lower(relative) == "trans.xml") return true;
  static const std::vector<std::string> folded_files = [] {
    std::vector<std::string> folded;
    for (const DisplayFile& file : FILES) folded.push_back(text::fold_case_full(file.path));
    return folded;
  }();
  const std::string folded = text::fold_case_full(relative);
  for (const std::string& file : folded_files) {
    if (folded == file) return true;
  }
  return false;
}

bool is_pack_file_name(const fs::path& path) {
  return text::ascii_lower(files::path_text(path.filename())).ends_with(PACK_EXTENSION);
}

bool is_refusal(const std::exception& error) {
  return dynamic_cast<const OsError*>(&error) || dynamic_cast<const ValidationError*>(&error) ||
         dynamic_cast<const DamagedArchiveError*>(&error) ||
         dynamic_cast<const MissingKeyError*>(&error);
}

namespace {

LoadedPackage open_package(const fs::path& path, bool keep_payload) {
  check_sidecar(path);

  zip::Reader archive(path);
  const std::vector<zip::Member>& members = archive.members();
  {
    std::unordered_set<std::string_view> names;
    std::uint64_t total = 0;
    bool refused = false;
    for (const zip::Member& member : members) {
      refused =
          refused || !names.insert(member.name).second || member.size > MAX_PACKAGE_BYTES - total;
      if (!refused) total += member.size;
    }
    if (refused) throw ValidationError("Duplicate ZIP members or package size limit exceeded");
  }

  LoadedPackage package;
  package.manifest = read_manifest(archive);
  const Json& manifest = package.manifest;
  check_identity(manifest);

  static const Json absent;
  const auto found = manifest.find("files");
  const Json& files = found != manifest.end() ? *found : absent;
  if (is_empty_value(files)) throw ValidationError("Package contains no changed files");
  if (!files.is_array()) throw ValidationError("Package file list is not a list");
  // Room for every payload up front: growing the map would copy the bytes
  // already read, since its entries cannot be moved.
  if (keep_payload) package.payload.reserve(files.size());

  // The checks that need no payload go first, in the list's order, and
  // stop at the first item they refuse without throwing yet. The payloads
  // of the items before it are then read and hashed on both cores; the
  // refusal given is whichever comes first in the list's order, exactly as
  // when every item is checked and read in turn. Only members within the
  // size limit are ever read.
  const fs::path here = os_call([] { return fs::current_path(); });
  std::unordered_set<std::string> folded_paths;
  std::unordered_set<std::string> expected{std::string(MANIFEST), std::string(PREVIEW)};
  struct Readable {
    const std::string* relative;
    const std::string* sha256;
    std::size_t member;  // its index in the central directory
  };
  std::vector<Readable> readable;
  std::exception_ptr refusal;
  for (const Json& item : files) {
    try {
      if (!item.is_object()) throw ValidationError("Package file list item is not an object");
      const Json& path_value = required_key(item, "path");
      safe_path(here, path_value);
      const std::string& relative = path_value.get_ref<const std::string&>();

      if (!folded_paths.insert(text::fold_case_full(relative)).second ||
          has_reserved_component(relative)) {
        throw ValidationError("Duplicate or reserved payload path");
      }
      if (!is_payload_type(relative)) throw ValidationError("Unsupported payload type: " + relative);
      if (!is_hex_text(item.value("sha256", Json()), 64) ||
          !is_hex_text(item.value("original_sha256", Json()), 64)) {
        throw ValidationError("Invalid payload checksum");
      }

      const std::string name = std::string(PAYLOAD_PREFIX) + relative;
      const zip::Member* member = archive.find(name);
      if (!member) missing_member(name);
      if (member->size > MAX_PAYLOAD_BYTES ||
          !is_integer(required_key(item, "bytes"), member->size)) {
        throw ValidationError("Invalid payload size");
      }
      readable.push_back({&relative, &item["sha256"].get_ref<const std::string&>(),
                          static_cast<std::size_t>(member - members.data())});
      expected.insert(name);
    } catch (...) {
      refusal = std::current_exception();
      break;
    }
  }
  struct Read {
    std::string digest;
    std::string bytes;  // empty unless the payload is kept
  };
  // Each lane reads with its own reader; a payload not kept is dropped in
  // its lane, so memory stays bounded by the largest members.
  in_two_lanes(
      readable.size(), [&] { return zip::Reader(path); },
      [&](zip::Reader& lane, std::size_t i) {
        Read read{{}, lane.read(same_member(lane, members[readable[i].member], readable[i].member))};
        read.digest = sha256_hex(read.bytes);
        if (!keep_payload) read.bytes = {};
        return read;
      },
      [&](std::size_t i, Read read) {
        if (read.digest != *readable[i].sha256) {
          throw ValidationError("Package payload checksum mismatch: " + *readable[i].relative);
        }
        if (keep_payload) package.payload[*readable[i].relative] = std::move(read.bytes);
      });
  if (refusal) std::rethrow_exception(refusal);

  bool exact = members.size() == expected.size();
  for (const zip::Member& member : members) exact = exact && expected.count(member.name) > 0;
  if (!exact) throw ValidationError("Unexpected package members");
  return package;
}

}  // namespace

LoadedPackage load_package(const fs::path& path) {
  return open_package(path, true);
}

Json verify_package(const fs::path& path) {
  return open_package(path, false).manifest;
}

}  // namespace olva::package_install
