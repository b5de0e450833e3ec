// Everything the system needs of the operating system. `posix/` and
// `windows/` implement it; the build compiles exactly one. Failures are
// OsErrors (AccessDenied where the code says so).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace olva::platform {

namespace fs = std::filesystem;

// ---- Registry -------------------------------------------------------------
// Windows: RegOpenKeyExW / RegQueryValueExW / RegEnumKeyExW / RegSetValueExW
// with KEY_WOW64_64KEY or KEY_WOW64_32KEY. POSIX: a JSON file named by
// OLVA_REGISTRY (else <app data>/registry.json). A missing key or value is a
// NotFoundError (code 2); every other failure an OsError. The file refuses key paths with an empty part
// (leading, trailing or doubled backslash).

enum class Hive { local_machine, current_user };
// `native` opens without a view flag (the 64-bit view on a 64-bit system).
enum class View { native, view64, view32 };

// `other`: any further type (REG_NONE, REG_MULTI_SZ, REG_QWORD, ...), kept as
// its Windows type number and raw data, so that reading it never fails.
enum class RegistryType { sz, expand_sz, dword, binary, other };

struct RegistryValue {
  RegistryType type = RegistryType::sz;
  std::string text;              // REG_SZ, REG_EXPAND_SZ (UTF-8)
  std::uint32_t number = 0;      // REG_DWORD
  std::string bytes;             // REG_BINARY and `other` (raw bytes)
  std::uint32_t other_type = 0;  // `other`: the Windows type number
  bool operator==(const RegistryValue&) const = default;

  static RegistryValue text_value(std::string text, RegistryType type = RegistryType::sz) {
    RegistryValue value;
    value.type = type;
    value.text = std::move(text);
    return value;
  }
  static RegistryValue dword_value(std::uint32_t number) {
    RegistryValue value;
    value.type = RegistryType::dword;
    value.number = number;
    return value;
  }
  static RegistryValue binary_value(std::string bytes) {
    RegistryValue value;
    value.type = RegistryType::binary;
    value.bytes = std::move(bytes);
    return value;
  }
  static RegistryValue other_value(std::uint32_t windows_type, std::string bytes) {
    RegistryValue value;
    value.type = RegistryType::other;
    value.other_type = windows_type;
    value.bytes = std::move(bytes);
    return value;
  }
};

// Whether the key exists.
bool registry_key_exists(Hive hive, View view, const std::string& key);
// The names of the key's direct subkeys, in enumeration order.
std::vector<std::string> registry_subkeys(Hive hive, View view, const std::string& key);
// One value of a key.
RegistryValue registry_value(Hive hive, View view, const std::string& key,
                             const std::string& name);
// Sets a value, creating the key (and its parents) as needed.
void set_registry_value(Hive hive, View view, const std::string& key, const std::string& name,
                        const RegistryValue& value);
// Deletes a value; NotFoundError when it does not exist.
void delete_registry_value(Hive hive, View view, const std::string& key,
                           const std::string& name);

// ---- Named target lock -----------------------------------------------------
// One holder at a time for one target folder. Windows: the named mutex
// `name`, CreateMutexW with initial ownership. POSIX: flock(LOCK_EX|LOCK_NB)
// on `folder` itself: every process acting on the target meets there, whatever
// its user or environment, and, unlike a lock file in a shared folder,
// another user can neither squat it nor delete it from under its holder.
// Never waits and is not re-entrant: each acquisition opens anew. On Windows
// the mutex belongs to the thread that took it, so the same thread must
// release it (destroy the lock).
class NamedLock {
 public:
  virtual ~NamedLock() = default;
};
// The held lock, or nullptr when another holder has it.
std::unique_ptr<NamedLock> try_lock(const std::string& name, const fs::path& folder);

// ---- Processes ------------------------------------------------------------
// The executable file names of the running processes (Windows: szExeFile of
// the Tool Help snapshot; POSIX: /proc/<pid>/comm and the last component of
// the first command-line argument). Fails with OsError "Installation
// requires Windows" on a system with no snapshot at all.
std::vector<std::string> process_names();
// Tests may replace the process backend; an empty function restores it.
void set_process_names_for_tests(std::function<std::vector<std::string>()> names);

// ---- Elevation --------------------------------------------------------------
// IsUserAnAdmin: true/false; nothing when the check cannot be made.
std::optional<bool> is_elevated();

// The arguments as one command line that the Microsoft C runtime splits back
// into exactly these arguments: separated by one space, enclosed in double
// quotes when empty or holding a space or tab, a double quote escaped with a
// backslash and the backslashes before it doubled, and the trailing
// backslashes of an enclosed argument doubled.
std::string quote_arguments(const std::vector<std::string>& arguments);

struct ElevatedStart {
  bool success = false;
  std::uint32_t winerror = 0;  // 0 on success; 1223 when the user declined the prompt
  bool operator==(const ElevatedStart&) const = default;
};
// Starts the running executable again through the Windows elevation prompt
// (ShellExecuteExW, verb "runas") with `arguments`, without waiting for the
// new process. Blocks until the prompt is answered. Never throws: a failed
// start is its Windows code. Other systems answer (false, 50).
ElevatedStart run_elevated(const std::vector<std::string>& arguments) noexcept;

// ---- Desktop ------------------------------------------------------------------
// Opens the file's folder in the file manager with the file selected, without
// waiting (Windows: explorer.exe "/select," FILE; POSIX: xdg-open on the
// folder, as no common file manager takes a selection). Never throws: the
// user sees whether a window opened.
void show_in_folder(const fs::path& file) noexcept;
// Whether a window can be shown at all. Windows: always; POSIX: a display is
// named (DISPLAY or WAYLAND_DISPLAY), or QT_QPA_PLATFORM picks a platform of
// its own (offscreen, say).
bool graphical_session();
// Declares the process aware of the system DPI (SetProcessDpiAwareness with
// PROCESS_SYSTEM_DPI_AWARE). Its result, and a Windows without the function,
// are ignored; nothing on other systems.
void declare_dpi_aware() noexcept;
// MessageBoxW without owner, MB_ICONERROR with the plain OK button; true once
// it was shown and closed. False on other systems, which have no such box
// without a GUI toolkit.
bool show_error_box(const std::string& title, const std::string& text) noexcept;

// ---- Folders ------------------------------------------------------------------
// The per-user data folder the Windows environment names: LOCALAPPDATA when
// set and not empty, else nothing.
std::optional<fs::path> local_app_data();
// local_app_data(); POSIX: else $XDG_DATA_HOME, else ~/.local/share.
// Nothing when none can be found.
std::optional<fs::path> app_data_folder();
// Windows: SHGetFolderPathW(CSIDL_PERSONAL), else Documents in the profile
// folder; POSIX: $XDG_DOCUMENTS_DIR, else ~/Documents.
fs::path documents_folder();
// USERPROFILE when set and not empty, else the home folder; nothing when
// neither can be determined.
std::optional<fs::path> profile_folder();
fs::path temporary_folder();
// This program's own folder in temporary_folder(), made when missing.
// Windows: "OLVA-ZUD" (the temporary folder is the user's own already).
// POSIX: "OLVA-ZUD-<uid>", 0700; an OsError when what has that name is not
// this user's own folder, as one that another user made first in a shared
// /tmp would not be.
fs::path private_temporary_folder();

// Whether standard error is a terminal (a console on Windows), where a
// progress line may be redrawn.
bool stderr_is_terminal();

// ---- Environment ----------------------------------------------------------------
// The variable's value (possibly empty), or nothing when it is not set.
// Windows compares names without regard to letter case.
std::optional<std::string> environment_variable(const std::string& name);
// The full path of the running executable.
fs::path executable_path();

// The program's arguments, argv[0] included, as UTF-8, and an argc/argv view
// of them for code that takes C arguments. Windows: from the wide command
// line (CommandLineToArgvW), since `main` receives the ANSI code page, where
// Cyrillic letters become "?"; and the console is switched to UTF-8 output.
// Elsewhere: argv as it is.
class ProgramArguments {
 public:
  explicit ProgramArguments(std::vector<std::string> texts);
  ProgramArguments(const ProgramArguments&) = delete;
  ProgramArguments& operator=(const ProgramArguments&) = delete;
  int& argc() { return argc_; }
  char** argv() { return pointers_.data(); }
  const std::vector<std::string>& texts() const { return texts_; }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
  int argc_ = 0;
};
std::unique_ptr<ProgramArguments> program_arguments(int argc, char** argv);

// ---- Volumes and file metadata ------------------------------------------------
struct VolumeSpace {
  std::uint64_t free_bytes = 0;
  std::uint64_t total_bytes = 0;
};
VolumeSpace volume_space(const fs::path& path);

// The Windows file attribute bits (of a link's target); nothing on other
// systems. On Windows, an OsError when the metadata cannot be read.
std::optional<std::uint32_t> file_attributes(const fs::path& path);

// CreateFileW(DELETE, share 7, OPEN_EXISTING) probe of an existing regular
// file: the Windows code of the refusal, or 0 when it opened. Nothing on
// other systems, for a path that is not an existing regular file, or when
// the probe cannot be made.
std::optional<std::int64_t> probe_delete_access(const fs::path& path);

// ---- Description of the system ----------------------------------------------
std::string os_description();       // system, release and build
std::string runtime_description();  // the runtime that runs the program
std::string architecture();         // the processor architecture the system reports

}  // namespace olva::platform
