// The registry of the POSIX backend: one JSON file, named by OLVA_REGISTRY
// or else <app data>/registry.json, laid out as
//   { "<hive>": { "<view>": { "<key path>": { "<value name>": [type, data] } } } }
// Readers take the whole file in one read (writers replace it atomically, so
// a read sees one version); writers serialise on a lock file beside it.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <limits>

#include "base/errors.h"
#include "base/files.h"
#include "base/hashing.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/platform.h"

namespace olva::platform {
namespace {

constexpr const char* kHiveNames[] = {"HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER"};
constexpr const char* kViewNames[] = {"view64", "view32"};

// The further value types the file can hold, with their Windows numbers;
// their data is the raw bytes as lowercase hex text, like REG_BINARY's.
struct OtherType {
  const char* name;
  std::uint32_t number;
};
constexpr OtherType kOtherTypes[] = {
    {"REG_NONE", 0}, {"REG_LINK", 6}, {"REG_MULTI_SZ", 7}, {"REG_QWORD", 11}};

const char* hive_name(Hive hive) {
  return hive == Hive::local_machine ? kHiveNames[0] : kHiveNames[1];
}

// Without a view flag Windows opens the 64-bit view of a 64-bit system.
const char* view_name(View view) {
  return view == View::view32 ? kViewNames[1] : kViewNames[0];
}

[[noreturn]] void throw_not_found() {
  OsErrorInfo info;
  info.winerror = 2;
  info.errno_value = ENOENT;
  throw NotFoundError("[WinError 2] The system cannot find the file specified", info);
}

fs::path registry_file() {
  const char* named = std::getenv("OLVA_REGISTRY");
  if (named != nullptr && *named != '\0') return files::path_from_text(named);
  const std::optional<fs::path> app_data = app_data_folder();
  if (!app_data) {
    throw OsError(
        "The registry file cannot be found: OLVA_REGISTRY is not set and there is no app data "
        "folder");
  }
  return *app_data / "registry.json";
}

[[noreturn]] void throw_malformed(const fs::path& file, const std::string& what) {
  OsErrorInfo info;
  info.filename = files::path_text(file);
  throw OsError("Malformed registry file '" + files::path_text(file) + "': " + what, info);
}

void require_utf8(std::string_view text, const char* what) {
  if (!olva::text::is_valid_utf8(text)) {
    throw OsError(std::string("Registry ") + what + " is not valid UTF-8");
  }
}

std::string fold(std::string_view text) {
  return olva::text::fold_case_simple(text);
}

// A key path split at its backslashes, with each part case-folded for
// comparison. The empty path is the hive's root.
struct KeyPath {
  std::vector<std::string> parts;
  std::vector<std::string> folded;

  bool operator==(const KeyPath& other) const { return folded == other.folded; }
  // Whether `other` lies strictly below this key.
  bool is_parent_of(const KeyPath& other) const {
    return other.folded.size() > folded.size() &&
           std::equal(folded.begin(), folded.end(), other.folded.begin());
  }
};

// Empty parts (a leading, trailing or doubled backslash) are refused: the
// path would name nothing on Windows either.
std::optional<KeyPath> split_key(std::string_view text) {
  KeyPath key;
  if (text.empty()) return key;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\\', start);
    const std::string_view part =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty()) return std::nullopt;
    key.parts.emplace_back(part);
    key.folded.push_back(fold(part));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return key;
}

KeyPath caller_key(const std::string& text) {
  require_utf8(text, "key path");
  std::optional<KeyPath> key = split_key(text);
  if (!key) throw OsError("Invalid registry key path '" + text + "'");
  return *key;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> decode_hex(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hex_digit(hex[i]);
    const int low = hex_digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

// The value an entry [type, data] of the file holds, or the reason it is
// not one.
std::optional<RegistryValue> decode_value(const Json& entry, std::string& problem) {
  if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string()) {
    problem = "expected [type, data]";
    return std::nullopt;
  }
  const std::string& type = entry[0].get_ref<const std::string&>();
  const Json& data = entry[1];
  RegistryValue value;
  if (type == "REG_SZ" || type == "REG_EXPAND_SZ") {
    if (!data.is_string()) {
      problem = type + " data must be text";
      return std::nullopt;
    }
    value.type = type == "REG_SZ" ? RegistryType::sz : RegistryType::expand_sz;
    value.text = data.get<std::string>();
  } else if (type == "REG_DWORD") {
    if (!data.is_number_integer() ||
        (data.is_number_unsigned()
             ? data.get<std::uint64_t>() > 0xFFFFFFFFu
             : data.get<std::int64_t>() < 0 || data.get<std::int64_t>() > 0xFFFFFFFF)) {
      problem = "REG_DWORD data must be an integer from 0 to 4294967295";
      return std::nullopt;
    }
    value.type = RegistryType::dword;
    value.number = static_cast<std::uint32_t>(data.get<std::int64_t>());
  } else {
    const auto other = std::find_if(std::begin(kOtherTypes), std::end(kOtherTypes),
                                    [&](const OtherType& known) { return type == known.name; });
    if (type != "REG_BINARY" && other == std::end(kOtherTypes)) {
      problem = "unsupported value type '" + type + "'";
      return std::nullopt;
    }
    std::optional<std::string> bytes;
    if (data.is_string()) bytes = decode_hex(data.get<std::string>());
    if (!bytes) {
      problem = type + " data must be lowercase hexadecimal text of whole bytes";
      return std::nullopt;
    }
    value = other == std::end(kOtherTypes) ? RegistryValue::binary_value(std::move(*bytes))
                                           : RegistryValue::other_value(other->number,
                                                                        std::move(*bytes));
  }
  return value;
}

std::string hex_of(const std::string& bytes) {
  return hex_lower(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

Json encode_value(const RegistryValue& value) {
  switch (value.type) {
    case RegistryType::sz:
      require_utf8(value.text, "text");
      return Json::array({"REG_SZ", value.text});
    case RegistryType::expand_sz:
      require_utf8(value.text, "text");
      return Json::array({"REG_EXPAND_SZ", value.text});
    case RegistryType::dword:
      return Json::array({"REG_DWORD", value.number});
    case RegistryType::binary:
      return Json::array({"REG_BINARY", hex_of(value.bytes)});
    case RegistryType::other:
      for (const OtherType& known : kOtherTypes) {
        if (known.number == value.other_type) return Json::array({known.name, hex_of(value.bytes)});
      }
      throw OsError("Unsupported registry value type " + std::to_string(value.other_type));
  }
  throw OsError("Unsupported registry value type");
}

// Checks the whole document, so that every later step can trust its shape.
void validate(const Json& document, const fs::path& file) {
  auto known = [](const std::string& name, const auto& names) {
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
  };
  if (!document.is_object()) throw_malformed(file, "the top level must be an object");
  for (const auto& [hive, views] : document.items()) {
    if (!known(hive, kHiveNames)) throw_malformed(file, "unknown hive '" + hive + "'");
    if (!views.is_object()) throw_malformed(file, hive + " must be an object");
    for (const auto& [view, keys] : views.items()) {
      const std::string where = hive + "/" + view;
      if (!known(view, kViewNames)) throw_malformed(file, "unknown view '" + where + "'");
      if (!keys.is_object()) throw_malformed(file, where + " must be an object");
      std::vector<KeyPath> seen;
      for (const auto& [key_text, values] : keys.items()) {
        const std::string at = where + " key '" + key_text + "'";
        std::optional<KeyPath> key = split_key(key_text);
        if (!key) throw_malformed(file, "invalid key path " + at);
        if (std::find(seen.begin(), seen.end(), *key) != seen.end()) {
          throw_malformed(file, at + " is listed twice");
        }
        seen.push_back(std::move(*key));
        if (!values.is_object()) throw_malformed(file, at + " must be an object");
        std::vector<std::string> names;
        for (const auto& [name, entry] : values.items()) {
          std::string folded = fold(name);
          if (std::find(names.begin(), names.end(), folded) != names.end()) {
            throw_malformed(file, at + " lists value '" + name + "' twice");
          }
          names.push_back(std::move(folded));
          std::string problem;
          if (!decode_value(entry, problem)) {
            throw_malformed(file, at + " value '" + name + "': " + problem);
          }
        }
      }
    }
  }
}

// The validated document; a missing file is an empty registry.
Json load(const fs::path& file) {
  std::string bytes;
  try {
    bytes = files::read_bytes(file);
  } catch (const OsError& error) {
    if (error.errno_value() == ENOENT) return Json::object();
    throw;
  }
  Json document;
  try {
    document = json::parse(bytes);
  } catch (const ValidationError& error) {
    throw_malformed(file, error.message());
  }
  validate(document, file);
  return document;
}

// The keys of one view; null when the file lists none. `Document` is Json
// or const Json.
template <class Document>
Document* view_keys(Document& document, Hive hive, View view) {
  const auto views = document.find(hive_name(hive));
  if (views == document.end()) return nullptr;
  const auto keys = views->find(view_name(view));
  return keys == views->end() ? nullptr : &*keys;
}

// The values of a key the file lists; null for a key that is not listed
// (it may still exist as the prefix of a listed one).
template <class Document>
Document* listed_values(Document* keys, const KeyPath& key) {
  if (keys == nullptr) return nullptr;
  for (auto& [text, values] : keys->items()) {
    if (*split_key(text) == key) return &values;
  }
  return nullptr;
}

bool exists(const Json* keys, const KeyPath& key) {
  if (key.parts.empty()) return true;
  if (keys == nullptr) return false;
  for (const auto& [text, values] : keys->items()) {
    const KeyPath listed = *split_key(text);
    if (listed == key || key.is_parent_of(listed)) return true;
  }
  return false;
}

Json::iterator find_value(Json& values, const std::string& name) {
  const std::string folded = fold(name);
  for (auto it = values.begin(); it != values.end(); ++it) {
    if (fold(it.key()) == folded) return it;
  }
  return values.end();
}

// Closes a descriptor on every path.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { ::close(fd_); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Runs `change` on the current document under the writers' lock and
// replaces the file with the result.
void modify(const std::function<void(Json&)>& change) {
  const fs::path file = registry_file();
  if (file.has_parent_path()) os_call([&] { fs::create_directories(file.parent_path()); });
  fs::path lock_path = file;
  lock_path += ".lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw_errno(errno, files::path_text(lock_path));
  Descriptor lock(fd);
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) throw_errno(errno, files::path_text(lock_path));
  }
  Json document = load(file);
  change(document);
  files::write_atomic(file, json::pretty(document));
}

}  // namespace

bool registry_key_exists(Hive hive, View view, const std::string& key) {
  const KeyPath path = caller_key(key);
  const Json document = load(registry_file());
  return exists(view_keys(document, hive, view), path);
}

std::vector<std::string> registry_subkeys(Hive hive, View view, const std::string& key) {
  const KeyPath path = caller_key(key);
  const Json document = load(registry_file());
  const Json* keys = view_keys(document, hive, view);
  if (!exists(keys, path)) throw_not_found();
  std::vector<std::string> names;
  std::vector<std::string> folded;
  if (keys == nullptr) return names;
  for (const auto& [text, values] : keys->items()) {
    const KeyPath listed = *split_key(text);
    if (!path.is_parent_of(listed)) continue;
    const std::size_t depth = path.parts.size();
    if (std::find(folded.begin(), folded.end(), listed.folded[depth]) != folded.end()) continue;
    folded.push_back(listed.folded[depth]);
    names.push_back(listed.parts[depth]);
  }
  return names;
}

RegistryValue registry_value(Hive hive, View view, const std::string& key,
                             const std::string& name) {
  const KeyPath path = caller_key(key);
  require_utf8(name, "value name");
  const Json document = load(registry_file());
  const Json* values = listed_values(view_keys(document, hive, view), path);
  if (values == nullptr) throw_not_found();
  const std::string folded = fold(name);
  for (const auto& [listed, entry] : values->items()) {
    if (fold(listed) != folded) continue;
    std::string problem;
    return *decode_value(entry, problem);
  }
  throw_not_found();
}

void set_registry_value(Hive hive, View view, const std::string& key, const std::string& name,
                        const RegistryValue& value) {
  const KeyPath path = caller_key(key);
  require_utf8(name, "value name");
  Json entry = encode_value(value);
  modify([&](Json& document) {
    Json& keys = document[hive_name(hive)][view_name(view)];
    if (keys.is_null()) keys = Json::object();
    Json* values = listed_values(&keys, path);
    // A new key keeps the caller's spelling; an existing one keeps its own.
    if (values == nullptr) values = &(keys[key] = Json::object());
    const auto existing = find_value(*values, name);
    if (existing != values->end()) {
      *existing = std::move(entry);
    } else {
      (*values)[name] = std::move(entry);
    }
  });
}

void delete_registry_value(Hive hive, View view, const std::string& key, const std::string& name) {
  const KeyPath path = caller_key(key);
  require_utf8(name, "value name");
  modify([&](Json& document) {
    Json* values = listed_values(view_keys(document, hive, view), path);
    if (values == nullptr) throw_not_found();
    const auto existing = find_value(*values, name);
    if (existing == values->end()) throw_not_found();
    // The key itself stays, as it does when Windows deletes its last value.
    values->erase(existing);
  });
}

}  // namespace olva::platform
