// The Windows backend: the real registry, named mutexes, the Tool Help
// snapshot, the shell's folders and the volume and file metadata calls.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h:
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "base/errors.h"
#include "base/files.h"
#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace olva::platform {
namespace {

[[noreturn]] void throw_code(DWORD code, const std::string& filename = {}) {
  throw_system_code(static_cast<int>(code), filename);
}

[[noreturn]] void throw_last_error(const std::string& filename = {}) {
  throw_code(GetLastError(), filename);
}

// The system's own converters, so that the backend needs nothing beyond
// Win32. `strict`: invalid input fails; otherwise it becomes U+FFFD, for
// names and messages that are only ever compared or shown.
std::string from_wide(const wchar_t* text, std::size_t length, bool strict = false) {
  if (length == 0) return {};
  const DWORD flags = strict ? WC_ERR_INVALID_CHARS : 0;
  const int units = static_cast<int>(length);
  const int size = WideCharToMultiByte(CP_UTF8, flags, text, units, nullptr, 0, nullptr, nullptr);
  if (size <= 0) throw_last_error();
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, flags, text, units, out.data(), size, nullptr, nullptr);
  return out;
}

std::string from_wide(const std::wstring& text) {
  return from_wide(text.data(), text.size());
}

std::wstring utf8_to_wide(const std::string& text, DWORD flags) {
  if (text.empty()) return {};
  const int units = static_cast<int>(text.size());
  const int size = MultiByteToWideChar(CP_UTF8, flags, text.data(), units, nullptr, 0);
  if (size <= 0) return {};
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, flags, text.data(), units, out.data(), size);
  return out;
}

// Text we pass to the system must be valid UTF-8.
std::wstring to_wide(const std::string& text, const char* what) {
  std::wstring wide = utf8_to_wide(text, MB_ERR_INVALID_CHARS);
  if (wide.empty() && !text.empty()) throw OsError(std::string(what) + " is not valid UTF-8");
  return wide;
}

// Text that is only shown: invalid sequences become U+FFFD.
std::wstring to_wide_lenient(const std::string& text) {
  return utf8_to_wide(text, 0);
}

std::optional<std::wstring> environment(const wchar_t* name) {
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD used = GetEnvironmentVariableW(name, value.data(), size);
  if (used == 0 || used >= size) return std::nullopt;
  value.resize(used);
  return value;
}

// Closes a kernel handle on every path.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  HANDLE release() {
    HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }

 private:
  HANDLE handle_;
};

// ---- Registry -------------------------------------------------------------

class RegistryKey {
 public:
  RegistryKey() = default;
  ~RegistryKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  HKEY get() const { return key_; }
  HKEY* out() { return &key_; }

 private:
  HKEY key_ = nullptr;
};

HKEY root(Hive hive) {
  return hive == Hive::local_machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

REGSAM view_flag(View view) {
  switch (view) {
    case View::view64:
      return KEY_WOW64_64KEY;
    case View::view32:
      return KEY_WOW64_32KEY;
    case View::native:
      break;
  }
  return 0;
}

[[noreturn]] void throw_registry(LONG code) {
  if (code == ERROR_FILE_NOT_FOUND) {
    OsErrorInfo info;
    info.winerror = ERROR_FILE_NOT_FOUND;
    info.errno_value = ENOENT;
    throw NotFoundError("[WinError 2] The system cannot find the file specified", info);
  }
  throw_code(static_cast<DWORD>(code));
}

// ERROR_FILE_NOT_FOUND when the key does not exist.
LONG open_key(Hive hive, View view, const std::string& key, REGSAM access, RegistryKey& opened) {
  const std::wstring path = to_wide(key, "Registry key path");
  return RegOpenKeyExW(root(hive), path.c_str(), 0, access | view_flag(view), opened.out());
}

void open_existing(Hive hive, View view, const std::string& key, REGSAM access,
                   RegistryKey& opened) {
  const LONG status = open_key(hive, view, key, access, opened);
  if (status != ERROR_SUCCESS) throw_registry(status);
}

std::string registry_text(const std::vector<BYTE>& data) {
  std::size_t length = data.size() / sizeof(wchar_t);
  std::wstring wide(length, L'\0');
  if (length != 0) std::memcpy(wide.data(), data.data(), length * sizeof(wchar_t));
  // Stored strings usually, but not always, end with their terminator.
  while (!wide.empty() && wide.back() == L'\0') wide.pop_back();
  try {
    return from_wide(wide.data(), wide.size(), true);
  } catch (const OsError&) {
    throw OsError("Registry value text is not valid UTF-16");
  }
}

}  // namespace

bool registry_key_exists(Hive hive, View view, const std::string& key) {
  RegistryKey opened;
  const LONG status = open_key(hive, view, key, KEY_READ, opened);
  if (status == ERROR_FILE_NOT_FOUND) return false;
  if (status != ERROR_SUCCESS) throw_registry(status);
  return true;
}

std::vector<std::string> registry_subkeys(Hive hive, View view, const std::string& key) {
  RegistryKey opened;
  open_existing(hive, view, key, KEY_READ, opened);
  DWORD longest = 0;
  LONG status = RegQueryInfoKeyW(opened.get(), nullptr, nullptr, nullptr, nullptr, &longest,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (status != ERROR_SUCCESS) throw_registry(status);
  std::vector<wchar_t> buffer(static_cast<std::size_t>(longest) + 1);
  std::vector<std::string> names;
  DWORD index = 0;
  for (;;) {
    DWORD length = static_cast<DWORD>(buffer.size());
    status = RegEnumKeyExW(opened.get(), index, buffer.data(), &length, nullptr, nullptr, nullptr,
                           nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status == ERROR_MORE_DATA && buffer.size() < 32768) {
      // A longer name appeared since the count: ask for this index again.
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (status != ERROR_SUCCESS) throw_registry(status);
    names.push_back(from_wide(buffer.data(), length));
    ++index;
  }
  return names;
}

RegistryValue registry_value(Hive hive, View view, const std::string& key,
                             const std::string& name) {
  RegistryKey opened;
  open_existing(hive, view, key, KEY_QUERY_VALUE, opened);
  const std::wstring value_name = to_wide(name, "Registry value name");
  DWORD type = 0;
  std::vector<BYTE> data(256);
  for (;;) {
    DWORD size = static_cast<DWORD>(data.size());
    const LONG status =
        RegQueryValueExW(opened.get(), value_name.c_str(), nullptr, &type, data.data(), &size);
    if (status == ERROR_SUCCESS) {
      data.resize(size);
      break;
    }
    if (status != ERROR_MORE_DATA) throw_registry(status);
    // The value may grow between calls; ask again with the size reported.
    data.resize(std::max<std::size_t>(size, data.size() * 2));
  }
  RegistryValue value;
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      value.type = type == REG_SZ ? RegistryType::sz : RegistryType::expand_sz;
      value.text = registry_text(data);
      return value;
    case REG_DWORD:
      if (data.size() != sizeof(DWORD)) throw OsError("Registry REG_DWORD value has a bad size");
      value.type = RegistryType::dword;
      value.number =
          static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
          static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
      return value;
    case REG_BINARY:
      value.type = RegistryType::binary;
      value.bytes.assign(reinterpret_cast<const char*>(data.data()), data.size());
      return value;
    default:
      value.type = RegistryType::other;
      value.other_type = type;
      value.bytes.assign(reinterpret_cast<const char*>(data.data()), data.size());
      return value;
  }
}

void set_registry_value(Hive hive, View view, const std::string& key, const std::string& name,
                        const RegistryValue& value) {
  const std::wstring path = to_wide(key, "Registry key path");
  const std::wstring value_name = to_wide(name, "Registry value name");
  RegistryKey opened;
  LONG status = RegCreateKeyExW(root(hive), path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_SET_VALUE | view_flag(view), nullptr, opened.out(), nullptr);
  if (status != ERROR_SUCCESS) throw_registry(status);
  std::wstring text;
  BYTE dword[4];
  const BYTE* data = nullptr;
  DWORD size = 0;
  DWORD type = REG_SZ;
  switch (value.type) {
    case RegistryType::sz:
    case RegistryType::expand_sz:
      type = value.type == RegistryType::sz ? REG_SZ : REG_EXPAND_SZ;
      text = to_wide(value.text, "Registry value text");
      data = reinterpret_cast<const BYTE*>(text.c_str());
      size = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));  // with the terminator
      break;
    case RegistryType::dword:
      type = REG_DWORD;
      for (int i = 0; i < 4; ++i) dword[i] = static_cast<BYTE>(value.number >> (8 * i));
      data = dword;
      size = sizeof(dword);
      break;
    case RegistryType::binary:
    case RegistryType::other:
      type = value.type == RegistryType::binary ? REG_BINARY : value.other_type;
      data = reinterpret_cast<const BYTE*>(value.bytes.data());
      size = static_cast<DWORD>(value.bytes.size());
      break;
  }
  status = RegSetValueExW(opened.get(), value_name.c_str(), 0, type, data, size);
  if (status != ERROR_SUCCESS) throw_registry(status);
}

void delete_registry_value(Hive hive, View view, const std::string& key, const std::string& name) {
  RegistryKey opened;
  open_existing(hive, view, key, KEY_SET_VALUE, opened);
  const std::wstring value_name = to_wide(name, "Registry value name");
  const LONG status = RegDeleteValueW(opened.get(), value_name.c_str());
  if (status != ERROR_SUCCESS) throw_registry(status);
}

// ---- Named target lock -----------------------------------------------------

namespace {

// Owns the mutex it created; the mutex belongs to the creating thread, so
// the lock must be released by the thread that took it.
class MutexLock final : public NamedLock {
 public:
  explicit MutexLock(HANDLE mutex) : mutex_(mutex) {}
  ~MutexLock() override {
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  HANDLE mutex_;
};

}  // namespace

namespace detail {

std::unique_ptr<NamedLock> lock_of_created_mutex(void* created, unsigned long error) {
  Handle mutex(created);
  if (mutex.get() == nullptr) {
    // An elevated process's mutex refuses a plain process even its opening:
    // the name exists, so it is held all the same.
    if (error == ERROR_ACCESS_DENIED) return nullptr;
    throw_code(error);
  }
  // Existing already means another holder has it: the lock is not ours, and
  // our handle merely closes.
  if (error == ERROR_ALREADY_EXISTS) return nullptr;
  auto lock = std::make_unique<MutexLock>(mutex.get());
  mutex.release();
  return lock;
}

}  // namespace detail

// The name alone is the lock: no file to squat or delete.
std::unique_ptr<NamedLock> try_lock(const std::string& name, const fs::path&) {
  const std::wstring wide = to_wide(name, "Lock name");
  HANDLE mutex = CreateMutexW(nullptr, TRUE, wide.c_str());
  return detail::lock_of_created_mutex(mutex, GetLastError());
}

// ---- Processes ------------------------------------------------------------

namespace detail {

std::vector<std::string> system_process_names() {
  Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snapshot.get() == INVALID_HANDLE_VALUE) throw_last_error();
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  if (!Process32FirstW(snapshot.get(), &entry)) throw_last_error();
  std::vector<std::string> names;
  for (;;) {
    names.push_back(from_wide(entry.szExeFile, wcsnlen(entry.szExeFile, MAX_PATH)));
    if (!Process32NextW(snapshot.get(), &entry)) {
      const DWORD error = GetLastError();
      if (error != ERROR_NO_MORE_FILES) throw_code(error);
      break;
    }
  }
  return names;
}

}  // namespace detail

// ---- Elevation --------------------------------------------------------------

std::optional<bool> is_elevated() {
  return IsUserAnAdmin() != FALSE;
}

ElevatedStart run_elevated(const std::vector<std::string>& arguments) noexcept {
  std::wstring file;
  std::wstring folder;
  std::wstring parameters;
  try {
    const fs::path program = executable_path();
    file = program.wstring();
    folder = program.parent_path().wstring();
    parameters = to_wide(quote_arguments(arguments), "Command line");
  } catch (const OsError& error) {
    const std::int64_t code = error.winerror().value_or(ERROR_INVALID_PARAMETER);
    return {.success = false, .winerror = static_cast<std::uint32_t>(code)};
  } catch (const std::exception&) {
    return {.success = false, .winerror = ERROR_INVALID_PARAMETER};
  }

  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  // NOASYNC: the start is complete when the call returns, as this thread
  // may uninitialise COM right after. FLAG_NO_UI: the caller shows its own
  // message. No process handle is asked for: nobody waits for the child.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.hwnd = nullptr;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = parameters.c_str();
  info.lpDirectory = folder.c_str();
  info.nShow = SW_SHOWNORMAL;

  // The shell may need COM for the prompt. S_FALSE (already initialised in
  // this mode) still counts once and must be balanced; a thread already in
  // another mode was not initialised by us and must not be uninitialised.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SetLastError(ERROR_SUCCESS);
  const BOOL started = ShellExecuteExW(&info);
  const DWORD error = GetLastError();
  if (com == S_OK || com == S_FALSE) CoUninitialize();
  if (started) return {.success = true, .winerror = 0};
  return {.success = false, .winerror = static_cast<std::uint32_t>(error)};
}

// ---- Desktop ------------------------------------------------------------------

void show_in_folder(const fs::path& file) noexcept {
  try {
    // Explorer by its full path: a bare name is searched for in the
    // program's own folder first, where anyone who can write there could
    // put another "explorer.exe".
    wchar_t windows[MAX_PATH];
    const UINT length = GetWindowsDirectoryW(windows, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return;
    const std::wstring explorer = std::wstring(windows, length) + L"\\explorer.exe";
    // Explorer reads "/select," and the path as two arguments.
    std::wstring command_line =
        L"\"" + explorer + L"\" " +
        to_wide(quote_arguments({"/select,", files::path_text(file)}), "Command line");
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (CreateProcessW(explorer.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                       nullptr, &startup, &process)) {
      // Nobody waits for Explorer.
      CloseHandle(process.hThread);
      CloseHandle(process.hProcess);
    }
  } catch (...) {
  }
}

bool graphical_session() { return true; }

void declare_dpi_aware() noexcept {
  // shcore.dll and its function exist from Windows 8.1 on.
  HMODULE library = LoadLibraryW(L"shcore.dll");
  if (library == nullptr) return;
  using SetAwareness = HRESULT(WINAPI*)(int);
  const FARPROC address = GetProcAddress(library, "SetProcessDpiAwareness");
  if (address != nullptr) {
    // Through the generic function type, so compilers accept the conversion.
    const auto set_awareness =
        reinterpret_cast<SetAwareness>(reinterpret_cast<void (*)()>(address));
    set_awareness(1);  // PROCESS_SYSTEM_DPI_AWARE
  }
  FreeLibrary(library);
}

bool show_error_box(const std::string& title, const std::string& text) noexcept {
  try {
    const std::wstring wide_text = to_wide_lenient(text);
    const std::wstring wide_title = to_wide_lenient(title);
    MessageBoxW(nullptr, wide_text.c_str(), wide_title.c_str(), MB_ICONERROR | MB_OK);
    return true;
  } catch (...) {
    return false;
  }
}

// ---- Folders ------------------------------------------------------------------

std::optional<fs::path> app_data_folder() { return local_app_data(); }

fs::path documents_folder() {
  // The folder can be redirected to a long network path, hence the buffer far
  // beyond MAX_PATH; a failed or empty answer falls back to the profile.
  std::vector<wchar_t> buffer(32768, L'\0');
  const HRESULT result = SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, 0, buffer.data());
  if (result == S_OK && buffer[0] != L'\0') return fs::path(buffer.data());
  const std::optional<fs::path> profile = profile_folder();
  if (!profile) throw OsError("The Documents folder cannot be found: there is no home folder");
  return *profile / "Documents";
}

std::optional<fs::path> profile_folder() {
  if (auto profile = environment(L"USERPROFILE")) return fs::path(*profile);
  auto drive = environment(L"HOMEDRIVE");
  auto home = environment(L"HOMEPATH");
  if (home) return fs::path(drive.value_or(L"") + *home);
  return std::nullopt;
}

fs::path temporary_folder() {
  return os_call([] { return fs::temp_directory_path(); });
}

fs::path private_temporary_folder() {
  const fs::path folder = temporary_folder() / "OLVA-ZUD";
  os_call([&] { fs::create_directories(folder); });
  return folder;
}

bool stderr_is_terminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

std::optional<std::string> environment_variable(const std::string& name) {
  const std::wstring wide = to_wide(name, "Environment variable name");
  SetLastError(ERROR_SUCCESS);
  const DWORD size = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(size, L'\0');
  const DWORD used = GetEnvironmentVariableW(wide.c_str(), value.data(), size);
  if (used >= size) return std::nullopt;  // changed between the two calls
  value.resize(used);
  return from_wide(value);
}

fs::path executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD used = GetModuleFileNameW(nullptr, buffer.data(), size);
    if (used == 0) throw_last_error();
    if (used < size) {
      buffer.resize(used);
      return fs::path(buffer);
    }
    // Truncated: the full path is longer than the buffer.
    if (buffer.size() >= 32768) throw_code(ERROR_INSUFFICIENT_BUFFER);
    buffer.resize(buffer.size() * 2);
  }
}

std::unique_ptr<ProgramArguments> program_arguments(int, char**) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) throw_last_error();
  std::vector<std::string> texts;
  try {
    for (int index = 0; index < count; ++index) {
      texts.push_back(from_wide(wide[index], std::wcslen(wide[index]), true));
    }
  } catch (...) {
    LocalFree(wide);
    throw;
  }
  LocalFree(wide);
  // What the programs print is UTF-8; a console shows it as such only in
  // that code page. Redirected output takes the bytes as they are.
  SetConsoleOutputCP(CP_UTF8);
  return std::make_unique<ProgramArguments>(std::move(texts));
}

// ---- Volumes and file metadata ------------------------------------------------

VolumeSpace volume_space(const fs::path& path) {
  fs::path folder = path;
  ULARGE_INTEGER available{};
  ULARGE_INTEGER total{};
  ULARGE_INTEGER free_total{};
  while (!GetDiskFreeSpaceExW(folder.c_str(), &available, &total, &free_total)) {
    const DWORD error = GetLastError();
    // The call wants a folder; a file's volume is its folder's.
    if (error == ERROR_DIRECTORY && folder.has_parent_path() && folder.parent_path() != folder) {
      folder = folder.parent_path();
      continue;
    }
    throw_code(error, files::path_text(path));
  }
  VolumeSpace space;
  space.free_bytes = available.QuadPart;
  space.total_bytes = total.QuadPart;
  return space;
}

std::optional<std::uint32_t> file_attributes(const fs::path& path) {
  const fs::path system = files::system_path(path);
  const DWORD attributes = GetFileAttributesW(system.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) throw_last_error(files::path_text(path));
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return attributes;
  // A link: report what it leads to. Opening for attributes only neither
  // reads nor locks the file.
  Handle file(CreateFileW(system.c_str(), FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) throw_last_error(files::path_text(path));
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(file.get(), &information)) {
    throw_last_error(files::path_text(path));
  }
  return information.dwFileAttributes;
}

std::optional<std::int64_t> probe_delete_access(const fs::path& path) {
  try {
    if (!files::is_file(path)) return std::nullopt;
    // DELETE access, every sharing mode, no delete-on-close: the probe only
    // asks whether a replacement could take the file away.
    HANDLE file = CreateFileW(files::system_path(path).c_str(), DELETE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return static_cast<std::int64_t>(GetLastError());
    CloseHandle(file);
    return 0;
  } catch (...) {
    return std::nullopt;
  }
}

// ---- Description of the system ----------------------------------------------

namespace {

// The real version: GetVersionExW answers what the manifest claims instead.
std::optional<RTL_OSVERSIONINFOW> system_version() {
  using RtlGetVersion = LONG(WINAPI*)(RTL_OSVERSIONINFOW*);
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return std::nullopt;
  const FARPROC address = GetProcAddress(ntdll, "RtlGetVersion");
  if (address == nullptr) return std::nullopt;
  // Through the generic function type, so compilers accept the conversion.
  const auto get_version = reinterpret_cast<RtlGetVersion>(reinterpret_cast<void (*)()>(address));
  RTL_OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  if (get_version(&info) != 0) return std::nullopt;
  return info;
}

std::string release_name(const RTL_OSVERSIONINFOW& info) {
  const DWORD major = info.dwMajorVersion;
  const DWORD minor = info.dwMinorVersion;
  if (major == 10 && minor == 0) return info.dwBuildNumber >= 22000 ? "11" : "10";
  if (major == 6 && minor == 3) return "8.1";
  if (major == 6 && minor == 2) return "8";
  if (major == 6 && minor == 1) return "7";
  return std::to_string(major) + "." + std::to_string(minor);
}

}  // namespace

std::string os_description() {
  const std::optional<RTL_OSVERSIONINFOW> info = system_version();
  if (!info) return "Windows";
  std::string text = "Windows " + release_name(*info) + " " + std::to_string(info->dwMajorVersion) +
                     "." + std::to_string(info->dwMinorVersion) + "." +
                     std::to_string(info->dwBuildNumber);
  const std::size_t pack = wcsnlen(info->szCSDVersion, 128);
  if (pack != 0) text += " " + from_wide(info->szCSDVersion, pack);
  return text;
}

std::string runtime_description() {
  return detail::compiler_description();
}

std::string architecture() {
  SYSTEM_INFO info{};
  GetNativeSystemInfo(&info);
  switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      return "AMD64";
    case PROCESSOR_ARCHITECTURE_ARM64:
      return "ARM64";
    case PROCESSOR_ARCHITECTURE_INTEL:
      return "x86";
    case PROCESSOR_ARCHITECTURE_ARM:
      return "ARM";
    case PROCESSOR_ARCHITECTURE_IA64:
      return "IA64";
    default:
      return "unknown (" + std::to_string(info.wProcessorArchitecture) + ")";
  }
}

}  // namespace olva::platform
