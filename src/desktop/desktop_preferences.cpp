/*
 * Switches a per-user registry value to DWORD 1 and can later put back what stood there before. A
 * build version is first mapped to a key path; without one, reading yields nothing and switching
 * or restoring does nothing. Registry values travel as JSON records, which record_of makes and
 * value_of turns back. The enable function files such a record in a backup marked active before it
 * touches the registry, and restore uses that backup and then marks it inactive. That flag is the
 * only state that links the two calls, even across runs of the program.
 */
#include "desktop/desktop_preferences.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/hashing.h"
#include "base/text.h"
#include "installer/store.h"
#include "platform/platform.h"

namespace olva::desktop_preferences {
namespace {

using package_install::atomic_json;
using package_install::read_json;
using package_install::require;
using platform::RegistryType;
using platform::RegistryValue;

constexpr auto HIVE = platform::Hive::current_user;
// No view flag: the user's settings are not redirected between views.
constexpr auto VIEW = platform::View::native;

// These numbers are written into backup files, so changing one would give an earlier backup the
// wrong type on restore. The Windows headers define macros with the same names, so they cannot be
// included ahead of these lines.
constexpr int REG_SZ = 1;
constexpr int REG_EXPAND_SZ = 2;
constexpr int REG_BINARY = 3;
constexpr int REG_DWORD = 4;

// An empty group is refused too, so "30..0.49" has no key. add_decimal relies on this check, since
// it subtracts '0' from each character unchecked.
bool is_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Decimal addition on text: the first group of a version may be longer than
// any integer type holds.
std::string add_decimal(std::string_view digits, unsigned addend) {
  std::string sum(digits);
  unsigned carry = addend;
  // The carry starts as the whole addend and loses one decimal digit per step. For "30" plus 1992,
  // the 0 becomes 2 and leaves 199, then the 3 becomes 2 (3 + 9 = 12) and leaves 20, which is put
  // in front: "2022".
  for (std::size_t i = sum.size(); i-- > 0 && carry;) {
    const unsigned digit = static_cast<unsigned>(sum[i] - '0') + carry % 10;
    carry = carry / 10 + digit / 10;
    sum[i] = static_cast<char>('0' + digit % 10);
  }
  if (carry) sum.insert(0, std::to_string(carry));
  // Leading zeros of the group are dropped, so "00030" gives 2022 just as "30" does.
  const std::size_t first = sum.find_first_not_of('0');
  return first == std::string::npos ? "0" : sum.substr(first);
}

std::optional<std::string> year_key(const std::string& version) {
  std::string_view rest = version;
  std::string_view first;
  for (int group = 0; group < 4; ++group) {
    const std::size_t dot = rest.find('.');
    const bool last = group == 3;
    // Groups before the last must be followed by a dot and the last must not. "30.5.0" therefore
    // fails at its third group and "30.5.0.49.1" at its fourth.
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    const std::string_view digits = last ? rest : rest.substr(0, dot);
    if (!is_digits(digits)) return std::nullopt;
    if (group == 0) first = digits;
    if (!last) rest.remove_prefix(dot + 1);
  }
  return "Software\\SolidWorks\\SOLIDWORKS " + add_decimal(first, 1992) + "\\General";
}

fs::path local_app_data() {
  const std::optional<fs::path> local = platform::local_app_data();
  if (!local) throw MissingKeyError("LOCALAPPDATA");
  return *local;
}

// Part of the path may be missing on disk, since weakly_canonical resolves what exists and
// normalizes the rest. The backup's file name and its "target" field both come from this text, so
// a change here orphans existing backups.
std::string resolved_text(const fs::path& target) {
  return files::path_text(os_call([&] { return fs::weakly_canonical(fs::absolute(target)); }));
}

// The type counts as well as the data: a text value "1" is not on, so enable backs it up and
// replaces it.
bool is_on(const Json& preference) {
  return preference.value("exists", false) && preference.value("type", 0) == REG_DWORD &&
         preference.value("value", Json()) == 1;
}

// No backup, content that is not an object and a missing flag all count as inactive.
bool is_active(const std::optional<Json>& backup) {
  return backup && backup->is_object() && backup->value("active", Json()) == true;
}

// The type number is kept beside the data because REG_SZ and REG_EXPAND_SZ both hold text, and
// only the number tells them apart on the way back.
Json record_of(const RegistryValue& value) {
  Json record = {{"exists", true}};
  switch (value.type) {
    case RegistryType::sz:
      record["value"] = value.text;
      record["type"] = REG_SZ;
      break;
    case RegistryType::expand_sz:
      record["value"] = value.text;
      record["type"] = REG_EXPAND_SZ;
      break;
    case RegistryType::dword:
      record["value"] = value.number;
      record["type"] = REG_DWORD;
      break;
    case RegistryType::binary:
    case RegistryType::other:
      // Raw data has no form in the backup file: writing one fails before
      // the registry is changed.
      record["value"] =
          Json::binary(std::vector<std::uint8_t>(value.bytes.begin(), value.bytes.end()));
      record["type"] = value.type == RegistryType::binary ? REG_BINARY : value.other_type;
      break;
  }
  return record;
}

[[noreturn]] void refuse_record() {
  throw ValidationError("Unsupported language preference value");
}

// Checks the whole record before it returns, so a malformed one stops write_preference before the
// registry is changed.
RegistryValue value_of(const Json& record) {
  const Json& data = require(record, "value");
  const Json& type = require(record, "type");
  RegistryValue value;
  if (!type.is_number_integer()) refuse_record();
  const auto number = type.get<std::int64_t>();
  if (number == REG_SZ || number == REG_EXPAND_SZ) {
    if (!data.is_string()) refuse_record();
    value.type = number == REG_SZ ? RegistryType::sz : RegistryType::expand_sz;
    value.text = data.get<std::string>();
  } else if (number == REG_DWORD) {
    constexpr auto MAX = std::numeric_limits<std::uint32_t>::max();
    // JSON integers may be held as signed or unsigned, so both forms are tested. 4294967295
    // passes, while -1, 4294967296 and 1.0 are refused.
    const bool fits = data.is_number_unsigned() ? data.get<std::uint64_t>() <= MAX
                      : data.is_number_integer()
                          ? data.get<std::int64_t>() >= 0 && data.get<std::int64_t>() <= MAX
                          : false;
    if (!fits) refuse_record();
    value.type = RegistryType::dword;
    value.number = static_cast<std::uint32_t>(data.get<std::uint64_t>());
  } else if (data.is_binary() && number >= 0 && number <= 0xFFFFFFFF) {
    // Types other than text and DWORD are accepted only with JSON binary data; a text under type
    // 7, for example, is refused.
    std::string bytes(data.get_binary().begin(), data.get_binary().end());
    value = number == REG_BINARY
                ? RegistryValue::binary_value(std::move(bytes))
                : RegistryValue::other_value(static_cast<std::uint32_t>(number), std::move(bytes));
  } else {
    refuse_record();
  }
  return value;
}

}  // namespace

std::optional<std::string> key_path(const std::optional<std::string>& version) {
  if (!version) return std::nullopt;
  for (const auto& [known, key] : KEYS) {
    if (known == *version) return std::string(key);
  }
  return year_key(*version);
}

fs::path backup_path(const fs::path& target, const std::string& version) {
  const std::string identity =
      sha256_hex(text::fold_case_full(resolved_text(target))).substr(0, 16);
  return local_app_data() / "OLVA-ZUD" / ("language-" + version + "-" + identity + ".json");
}

std::optional<Json> read_preference(const std::optional<std::string>& version) {
  const std::optional<std::string> key = key_path(version);
  if (!key) return std::nullopt;
  // Only a missing key or value becomes a record. Any other failure reaches the caller, so enable
  // stops before it files a backup.
  try {
    return record_of(platform::registry_value(HIVE, VIEW, *key, VALUE_NAME));
  } catch (const NotFoundError&) {
    return Json{{"exists", false}};
  }
}

void write_preference(const std::optional<std::string>& version, const Json& value) {
  const std::optional<std::string> key = key_path(version);
  if (!key) return;
  const Json& exists = require(value, "exists");
  if (!exists.is_boolean()) refuse_record();
  if (exists.get<bool>()) {
    platform::set_registry_value(HIVE, VIEW, *key, VALUE_NAME, value_of(value));
    return;
  }
  try {
    platform::delete_registry_value(HIVE, VIEW, *key, VALUE_NAME);
  } catch (const NotFoundError&) {
  }
}

bool needs_activation(const std::optional<std::string>& version) {
  const std::optional<Json> current = read_preference(version);
  return current && !is_on(*current);
}

// The backup is written before the registry. If the run ends between the two, restore finds the
// value not on, leaves it alone and just closes the backup.
void enable(const fs::path& target, const std::optional<std::string>& version) {
  const std::optional<Json> current = read_preference(version);
  if (!current || is_on(*current)) return;
  const fs::path path = backup_path(target, *version);
  // An active backup already holds the value from before the first switch;
  // overwriting it would record our own 1 (or a later change) instead.
  if (!is_active(read_json(path))) {
    // A value that was missing is stored as {"exists": false}, which makes restore delete the
    // value again.
    atomic_json(path, Json{{"schema_version", 1},
                           {"active", true},
                           {"target", resolved_text(target)},
                           {"version", *version},
                           {"original", *current}});
  }
  write_preference(version, Json{{"exists", true}, {"value", 1}, {"type", REG_DWORD}});
  // Reads the registry again to confirm the write. When this throws, the backup stays active and
  // restore can still be called.
  if (needs_activation(version)) {
    throw ValidationError("The interface language preference could not be enabled");
  }
}

bool pending_restore(const fs::path& target, const std::optional<std::string>& version) {
  if (!key_path(version)) return false;
  return is_active(read_json(backup_path(target, *version)));
}

void restore(const fs::path& target, const std::optional<std::string>& version) {
  if (!key_path(version)) return;
  const fs::path path = backup_path(target, *version);
  std::optional<Json> backup = read_json(path);
  if (!is_active(backup)) return;
  // The file name holds only part of a hash, so the record itself must name the same folder and
  // build before anything is written to the registry.
  if (require(*backup, "target") != resolved_text(target) ||
      require(*backup, "version") != *version) {
    throw ValidationError("Language preference backup belongs to another installation");
  }
  // A value changed since enable was the user's (or SOLIDWORKS's) choice.
  const std::optional<Json> current = read_preference(version);
  if (current && is_on(*current)) write_preference(version, require(*backup, "original"));
  (*backup)["active"] = false;
  // Comes after the registry write: if that write throws, the backup stays active and restore can
  // be repeated. Once inactive, it lets the next enable record a fresh value.
  atomic_json(path, *backup);
}

}  // namespace olva::desktop_preferences
