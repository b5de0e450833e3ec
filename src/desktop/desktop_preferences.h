// SOLIDWORKS's per-user "Use English language" option: it must be on for
// the translated lang/english files to show. Switching it on records the
// value it replaced, per installation and build, so that a restore can put
// that value back.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"

namespace olva::desktop_preferences {

namespace fs = std::filesystem;

inline constexpr const char* VALUE_NAME = "Use English language";

// The key paths (below HKEY_CURRENT_USER) of the builds known by name. Any
// other build of the form "a.b.c.d" follows the same year rule.
inline constexpr std::pair<std::string_view, std::string_view> KEYS[] = {
    {"20.5.0.80", "Software\\SolidWorks\\SOLIDWORKS 2012\\General"},
    {"21.3.0.60", "Software\\SolidWorks\\SOLIDWORKS 2013\\General"},
    {"23.5.0.81", "Software\\SolidWorks\\SOLIDWORKS 2015\\General"},
    {"24.5.0.58", "Software\\SolidWorks\\SOLIDWORKS 2016\\General"},
    {"25.5.0.83", "Software\\SolidWorks\\SOLIDWORKS 2017\\General"},
    {"26.5.0.66", "Software\\SolidWorks\\SOLIDWORKS 2018\\General"},
    {"27.5.0.72", "Software\\SolidWorks\\SOLIDWORKS 2019\\General"},
    {"28.5.0.78", "Software\\SolidWorks\\SOLIDWORKS 2020\\General"},
    {"29.5.1.1", "Software\\SolidWorks\\SOLIDWORKS 2021\\General"},
    {"30.5.0.49", "Software\\SolidWorks\\SOLIDWORKS 2022\\General"},
    {"31.5.0.52", "Software\\SolidWorks\\SOLIDWORKS 2023\\General"},
    {"32.5.0.48", "Software\\SolidWorks\\SOLIDWORKS 2024\\General"},
    {"34.3.2.3", "Software\\SolidWorks\\SOLIDWORKS 2026\\General"},
    {"34.4.1.1011", "Software\\SolidWorks\\SOLIDWORKS 2026\\General"},
};

// The General key of a build; nothing for a version that is not four
// dot-separated groups of decimal digits, or for no version at all.
std::optional<std::string> key_path(const std::optional<std::string>& version);

// %LOCALAPPDATA%/OLVA-ZUD/language-<version>-<16 hex>.json, the hex naming
// the resolved target case-folded, so that spellings of one folder that
// differ only in case share a file. MissingKeyError without LOCALAPPDATA.
fs::path backup_path(const fs::path& target, const std::string& version);

// Nothing when the build has no key path; {"exists": false} when the key or
// the value is missing; else {"exists": true, "value", "type"} with the
// registry type number (1 REG_SZ, 2 REG_EXPAND_SZ, 3 REG_BINARY, 4
// REG_DWORD). Binary data comes back as JSON binary, which no JSON writer
// accepts.
std::optional<Json> read_preference(const std::optional<std::string>& version);

// Puts a record of the read_preference form into the registry: sets the
// value with its data and type, or deletes it for "exists" false (already
// missing is fine). Does nothing for a build without a key path. A record
// that is not of that form is a ValidationError (MissingKeyError for a
// missing key).
void write_preference(const std::optional<std::string>& version, const Json& value);

// Whether the build has a key path and its value is anything but REG_DWORD 1.
bool needs_activation(const std::optional<std::string>& version);

// Sets REG_DWORD 1, first recording the former value unless an active
// backup already holds the value from before the first switch.
void enable(const fs::path& target, const std::optional<std::string>& version);

// Whether the build has a key path and an active backup waits.
bool pending_restore(const fs::path& target, const std::optional<std::string>& version);

// Puts the recorded value back while the value is still the one enable set,
// then marks the backup inactive.
void restore(const fs::path& target, const std::optional<std::string>& version);

}  // namespace olva::desktop_preferences
