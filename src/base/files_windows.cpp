// Windows implementation of the durable file helpers.
#include <windows.h>

#include "base/errors.h"
#include "base/files.h"

namespace olva::files {
namespace {

// The system's message for `code` as UTF-8, without its closing full stop and line break: "Access
// is denied.\r\n" becomes "Access is denied", ready for a file name to follow.
std::string system_text(DWORD code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through the buffer
  // argument, hence the cast and the LocalFree. IGNORE_INSERTS is needed because no arguments are
  // given for placeholders such as %1 in a message.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring message = n ? std::wstring(buffer, n) : std::wstring(L"Unknown error");
  LocalFree(buffer);
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' ||
                              message.back() == L' ' || message.back() == L'.')) {
    message.pop_back();
  }
  // The system's converter: this file needs nothing beyond Win32.
  const int length = static_cast<int>(message.size());
  // The first call only measures. The length is passed explicitly, so no terminator is counted or
  // written.
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, message.data(), length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) {
    WideCharToMultiByte(CP_UTF8, 0, message.data(), length, out.data(), size, nullptr, nullptr);
  }
  return out;
}

[[noreturn]] void throw_error(DWORD code, const fs::path& name, const fs::path& name2 = {}) {
  // The names are those the caller used, not the extended-length form given to the system.
  throw_winerror(code, system_text(code), path_text(name), name2.empty() ? "" : path_text(name2));
}

// Must come before any other system call that could replace the thread's last error; where a
// handle has to be closed first, callers save the code and put it back with SetLastError.
[[noreturn]] void throw_last_error(const fs::path& name, const fs::path& name2 = {}) {
  throw_error(GetLastError(), name, name2);
}

// Nothing of that name, or a folder on the way missing.
bool is_absence(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

std::wstring full_path_name(const fs::path& path) {
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    // On success the count leaves out the terminator, so it is below the buffer's size. A path of
    // 300 characters first answers 301 for the 260 offered, and the second turn, with room for
    // 301, answers 300.
    const DWORD n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(),
                                     nullptr);
    if (n == 0) throw_last_error(path);
    // Too small a buffer gets the size it needs, its terminator counted.
    if (n < full.size()) {
      full.resize(n);
      return full;
    }
    full.resize(n);
  }
}

}  // namespace
}  // namespace olva::files

namespace olva {

// std::system_category() holds GetLastError() codes here.
void throw_system_code(int code, const std::string& filename, const std::string& filename2,
                       std::source_location where) {
  // The system's text is looked up here because std::system_category() hands over just the number.
  throw_winerror(code, files::system_text(static_cast<DWORD>(code)), filename, filename2, where);
}

}  // namespace olva

namespace olva::files {

const char* platform_line_end() { return "\r\n"; }

// Renames are made with MOVEFILE_WRITE_THROUGH and files flushed before
// they are relied on: the folder's entries need nothing more.
void sync_folder(const fs::path&) {}

fs::path system_path(const fs::path& path) {
  static constexpr std::wstring_view extended = LR"(\\?\)", device = LR"(\\.\)";
  const std::wstring& given = path.native();
  // Paths already in either form are passed through, so applying this function twice changes
  // nothing.
  if (given.empty() || given.starts_with(extended) || given.starts_with(device)) return path;
  // The extended form is taken as it stands, so the system's own reading
  // (absolute, backslashes, "." and ".." gone) is applied first.
  const std::wstring full = full_path_name(path);
  if (full.starts_with(extended) || full.starts_with(device)) return full;  // NUL, CON and such
  // A network path loses its two leading backslashes and gains the UNC prefix: \\server\share\a
  // becomes \\?\UNC\server\share\a, while C:\a becomes \\?\C:\a below.
  if (full.starts_with(LR"(\\)")) return LR"(\\?\UNC\)" + full.substr(2);
  return std::wstring(extended) + full;
}

// Links are left as they are: the standard library never resolved them
// here, and the paths the callers compare were all read the same way.
fs::path resolved(const fs::path& path) { return full_path_name(path); }

// The attributes first read are those of the name itself, link or not. They settle the answer
// unless the entry is a reparse point; then either the tag is looked at (links not followed) or
// the target is opened and its attributes replace them.
EntryKind entry_kind(const fs::path& path, bool follow_links) {
  const fs::path system = system_path(path);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(system.c_str(), GetFileExInfoStandard, &data)) {
    const DWORD code = GetLastError();
    if (is_absence(code)) return EntryKind::none;
    throw_error(code, path);
  }
  DWORD attributes = data.dwFileAttributes;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    if (!follow_links) {
      // Only a link (a name surrogate: symbolic link, junction) stands for
      // something else; other reparse points, such as a file kept in the
      // cloud, are the file itself.
      WIN32_FIND_DATAW found{};
      HANDLE search = FindFirstFileExW(system.c_str(), FindExInfoBasic, &found,
                                       FindExSearchNameMatch, nullptr, 0);
      if (search == INVALID_HANDLE_VALUE) throw_last_error(path);
      FindClose(search);
      // For a reparse point the search result carries the tag in dwReserved0; the attributes alone
      // do not tell a link from a cloud file.
      if (IsReparseTagNameSurrogate(found.dwReserved0)) return EntryKind::other;
    } else {
      // Opened without FILE_FLAG_OPEN_REPARSE_POINT, so the system follows the link to its end.
      // The backup semantics flag is what lets a folder be opened.
      HANDLE handle = CreateFileW(system.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
      if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (is_absence(code)) return EntryKind::none;  // a link to nothing
        throw_error(code, path);
      }
      BY_HANDLE_FILE_INFORMATION information{};
      const BOOL known = GetFileInformationByHandle(handle, &information);
      // Taken before CloseHandle, which may replace it; it has a meaning only when `known` is
      // false.
      const DWORD code = GetLastError();
      CloseHandle(handle);
      if (!known) throw_error(code, path);
      attributes = information.dwFileAttributes;
    }
  }
  // The folder test comes first, so whatever carries the directory attribute counts as a folder.
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::folder;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return EntryKind::other;
  return EntryKind::file;
}

void remove_if_exists(const fs::path& path) {
  const fs::path system = system_path(path);
  const DWORD attributes = GetFileAttributesW(system.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    if (is_absence(code)) return;
    throw_error(code, path);
  }
  // A link to a folder is removed as a folder: the link goes, not what it names.
  const BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(system.c_str())
                                                               : DeleteFileW(system.c_str());
  if (!removed) {
    const DWORD code = GetLastError();
    // Someone else may have removed it since the attributes were read; the wanted state is reached
    // all the same.
    if (!is_absence(code)) throw_error(code, path);
  }
}

// Lists this folder's entries first, then those below each subfolder in turn. An error anywhere
// discards the whole list, so a returned list is complete as far as the system reported it.
std::vector<fs::path> folder_entries(const fs::path& folder, bool recursive) {
  std::vector<fs::path> entries;
  std::vector<fs::path> inner;  // entered after the search of this folder is closed
  // Only the search uses the extended form, for example \\?\C:\data\* for C:\data; the entries are
  // built from `folder` as given.
  std::wstring pattern = system_path(folder).native();
  if (!pattern.ends_with(L'\\')) pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) {
    // A drive's root that holds nothing has not even "." and "..".
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return entries;
    throw_last_error(folder);
  }
  do {
    const std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    entries.push_back(folder / name);
    // A folder that is a reparse point, such as a junction, is listed but not entered, so a
    // junction to one of its own parents cannot make the walk endless.
    if (recursive && (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
        !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      inner.push_back(entries.back());
    }
  } while (FindNextFileW(search, &found));
  // The loop ends both at the last entry and on an error; only this code tells them apart, and it
  // is read before FindClose can change it.
  const DWORD code = GetLastError();
  FindClose(search);
  if (code != ERROR_NO_MORE_FILES) throw_error(code, folder);
  for (const fs::path& below : inner) {
    for (fs::path& entry : folder_entries(below, true)) entries.push_back(std::move(entry));
  }
  return entries;
}

bool create_folder(const fs::path& folder) {
  if (CreateDirectoryW(system_path(folder).c_str(), nullptr)) return true;
  const DWORD code = GetLastError();
  // The same code is given when a file has the name, so the kind is asked for; a file there is an
  // error, while a link to a folder counts as the folder.
  if (code == ERROR_ALREADY_EXISTS && entry_kind(folder) == EntryKind::folder) return false;
  throw_error(code, folder);
}

namespace {

// Runs `call` on the file or folder opened for its attributes alone (a
// folder opens only with the backup semantics flag); a failure of either is
// the path's error.
template <class Call>
void on_attributes(const fs::path& path, DWORD access, Call call) {
  HANDLE handle = CreateFileW(system_path(path).c_str(), access,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw_last_error(path);
  const BOOL done = call(handle);
  // CloseHandle may replace the last error, so it is saved here and restored for throw_last_error.
  const DWORD error = GetLastError();
  CloseHandle(handle);
  if (!done) {
    SetLastError(error);
    throw_last_error(path);
  }
}

}  // namespace

void copy_modified_time(const fs::path& from, const fs::path& to) {
  FILETIME written{};
  // The source is read and closed before the target is opened; if reading fails, `to` is
  // untouched. The null arguments leave the creation and access times out of both calls.
  on_attributes(from, FILE_READ_ATTRIBUTES,
                [&](HANDLE file) { return GetFileTime(file, nullptr, nullptr, &written); });
  on_attributes(to, FILE_WRITE_ATTRIBUTES,
                [&](HANDLE file) { return SetFileTime(file, nullptr, nullptr, &written); });
}

bool same_name(const fs::path& a, const fs::path& b) {
  const auto& x = a.native();
  const auto& y = b.native();
  // An ordinal comparison, with TRUE for ignoring case: it does not depend on the user's language,
  // as file names do not either.
  return CompareStringOrdinal(x.c_str(), static_cast<int>(x.size()), y.c_str(),
                              static_cast<int>(y.size()), TRUE) == CSTR_EQUAL;
}

InputFile::InputFile(const fs::path& path) : name_(path_text(path)) {
  // Files that another handle is still writing (the running session's log) must stay readable.
  HANDLE file = CreateFileW(system_path(path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw_last_error(path);
  // The header keeps the handle as an integer so that one class serves both platforms; each use
  // casts it back.
  handle_ = reinterpret_cast<std::intptr_t>(file);
}

InputFile::~InputFile() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

std::size_t InputFile::read(char* buffer, std::size_t size) {
  DWORD n = 0;
  // ReadFile counts in 32 bits, so one call asks for at most 0x40000000 bytes (1 GiB). A larger
  // request can therefore come back short before the end of the file, and callers repeat until 0.
  const DWORD wanted = static_cast<DWORD>(size > 0x40000000 ? 0x40000000 : size);
  if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, wanted, &n, nullptr)) {
    throw_last_error(path_from_text(name_));
  }
  return n;
}

std::size_t InputFile::read_at(std::uint64_t offset, char* buffer, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    OVERLAPPED at{};
    // The 64-bit position is split into two halves: 0x100000010 gives Offset 0x10 and OffsetHigh
    // 1. Unlike pread, this read also moves the handle's own position, so read() goes on after it.
    at.Offset = static_cast<DWORD>((offset + got) & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>((offset + got) >> 32);
    const std::size_t rest = size - got;
    DWORD n = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buffer + got,
                  static_cast<DWORD>(rest > 0x40000000 ? 0x40000000 : rest), &n, &at)) {
      // A read that starts at or beyond the end fails with this code when a position is given,
      // where a plain read succeeds with 0 bytes.
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      throw_last_error(path_from_text(name_));
    }
    if (n == 0) break;
    got += n;
  }
  return got;
}

std::uint64_t InputFile::size() {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(reinterpret_cast<HANDLE>(handle_), &size)) {
    throw_last_error(path_from_text(name_));
  }
  return static_cast<std::uint64_t>(size.QuadPart);
}

OutputFile::OutputFile(const fs::path& path) : name_(path_text(path)) {
  // CREATE_NEW refuses an existing name in the same step that creates the file. The share mode of
  // 0 keeps others from opening it until it is closed.
  HANDLE file = CreateFileW(system_path(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw_last_error(path);
  handle_ = reinterpret_cast<std::intptr_t>(file);
}

OutputFile::~OutputFile() {
  if (open_) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

void OutputFile::write(std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    DWORD n = 0;
    const std::size_t rest = bytes.size() - written;
    if (!WriteFile(reinterpret_cast<HANDLE>(handle_), bytes.data() + written,
                   static_cast<DWORD>(rest > 0x40000000 ? 0x40000000 : rest), &n, nullptr)) {
      throw_last_error(path_from_text(name_));
    }
    // Moves on by what was written, so data above 1 GiB goes out in several calls.
    written += n;
  }
}

void OutputFile::finish() {
  // A second call does nothing, even after a first that failed; the handle is gone by then, so
  // nothing may be written after finish().
  if (!open_) return;
  DWORD error = 0;
  if (!FlushFileBuffers(reinterpret_cast<HANDLE>(handle_))) error = GetLastError();
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
  // Cleared before the error is thrown, or the destructor would close the handle a second time.
  open_ = false;
  if (error != 0) {
    SetLastError(error);
    throw_last_error(path_from_text(name_));
  }
}

namespace {

// After the file is created, failures are only noted in `error`, so that the handle is closed and
// the partial file removed before anything is thrown.
void write_new_file(const fs::path& path, std::string_view bytes, bool durable) {
  HANDLE file = CreateFileW(system_path(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw_last_error(path);
  DWORD error = 0;
  std::size_t written = 0;
  while (written < bytes.size() && error == 0) {
    DWORD n = 0;
    const std::size_t rest = bytes.size() - written;
    if (!WriteFile(file, bytes.data() + written,
                   static_cast<DWORD>(rest > 0x40000000 ? 0x40000000 : rest), &n, nullptr)) {
      error = GetLastError();
    }
    written += n;
  }
  if (durable && error == 0 && !FlushFileBuffers(file)) error = GetLastError();
  CloseHandle(file);
  if (error != 0) {
    // Possible only after CloseHandle, since the file was opened without sharing. Its own result
    // is ignored: the error reported is the one that stopped the write, restored on the next line.
    DeleteFileW(system_path(path).c_str());
    SetLastError(error);
    throw_last_error(path);
  }
}

}  // namespace

void write_new_durable(const fs::path& path, std::string_view bytes) {
  write_new_file(path, bytes, true);
}

void write_new(const fs::path& path, std::string_view bytes) { write_new_file(path, bytes, false); }

// The file must no longer be open for writing elsewhere: this handle does not share write access,
// so the opening would fail with a sharing violation.
void sync_file(const fs::path& path) {
  // Flushing needs a handle with write access; others may go on reading.
  HANDLE file = CreateFileW(system_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw_last_error(path);
  const bool flushed = FlushFileBuffers(file);
  const DWORD error = flushed ? 0 : GetLastError();
  CloseHandle(file);
  if (!flushed) {
    SetLastError(error);
    throw_last_error(path);
  }
}

namespace {

// MOVEFILE_COPY_ALLOWED is in neither caller's flags, so a move to another volume fails instead of
// turning into a copy and a delete, which would not be one rename.
void move_file(const fs::path& from, const fs::path& to, DWORD flags) {
  if (!MoveFileExW(system_path(from).c_str(), system_path(to).c_str(), flags)) {
    throw_last_error(from, to);
  }
}

}  // namespace

void replace(const fs::path& from, const fs::path& to) {
  move_file(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

void rename_new(const fs::path& from, const fs::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING the system itself refuses an existing `to`, so no separate
  // check, with a gap before the move, is needed.
  move_file(from, to, MOVEFILE_WRITE_THROUGH);
}

}  // namespace olva::files
