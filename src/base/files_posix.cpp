// POSIX implementation of the durable file helpers.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/errors.h"
#include "base/files.h"

namespace olva {

// std::system_category() holds errno values here.
void throw_system_code(int code, const std::string& filename, const std::string& filename2,
                       std::source_location where) {
  // `where` is handed on, so the error names the place the caller gave and not this line.
  throw_errno(code, filename, filename2, where);
}

}  // namespace olva

namespace olva::files {

const char* platform_line_end() {
  return "\n";
}

void sync_folder(const fs::path& folder) {
  // The parent of a bare name such as "a.txt" is the empty path, which open() refuses; the entry
  // then lies in the current folder.
  const fs::path target = folder.empty() ? fs::path(".") : folder;
  const int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_errno(errno, path_text(target));
  // Some file systems cannot sync a folder; what was done in it is done all the same.
  if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
    // close() may overwrite errno, so the code of the failed sync is kept before it.
    const int error = errno;
    ::close(fd);
    throw_errno(error, path_text(target));
  }
  ::close(fd);
}

void copy_modified_time(const fs::path& from, const fs::path& to) {
  os_call([&] { fs::last_write_time(to, fs::last_write_time(from)); });
}

bool same_name(const fs::path& a, const fs::path& b) { return a.native() == b.native(); }

fs::path system_path(const fs::path& path) { return path; }

fs::path resolved(const fs::path& path) {
  // Made absolute first, because weakly_canonical may leave a relative path relative when its
  // first component does not exist.
  return os_call([&] { return fs::weakly_canonical(fs::absolute(path)); });
}

EntryKind entry_kind(const fs::path& path, bool follow_links) {
  // The throwing overloads report absence as file_type::not_found and any
  // other failure as an error.
  const fs::file_status status =
      os_call([&] { return follow_links ? fs::status(path) : fs::symlink_status(path); });
  switch (status.type()) {
    case fs::file_type::not_found: return EntryKind::none;
    case fs::file_type::regular: return EntryKind::file;
    case fs::file_type::directory: return EntryKind::folder;
    // Devices, sockets and pipes, and a symbolic link itself when `follow_links` is false.
    default: return EntryKind::other;
  }
}

void remove_if_exists(const fs::path& path) {
  // fs::remove reports an absent path by returning false, not by an error, so the dropped result
  // is just that case. A link is removed itself, and a folder that still has entries is an error.
  os_call([&] { fs::remove(path); });
}

std::vector<fs::path> folder_entries(const fs::path& folder, bool recursive) {
  std::vector<fs::path> entries;
  os_call([&] {
    if (recursive) {
      // The default options do not enter links to folders, and a folder that may not be read ends
      // the walk with an error, so a returned list is never silently short.
      for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        entries.push_back(entry.path());
      }
    } else {
      for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry.path());
    }
  });
  return entries;
}

bool create_folder(const fs::path& folder) {
  return os_call([&] { return fs::create_directory(folder); });
}

InputFile::InputFile(const fs::path& path) : name_(path_text(path)) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A throw from the constructor means the destructor does not run, so the unset `handle_` is
  // never closed.
  if (fd < 0) throw_errno(errno, name_);
  handle_ = fd;
}

InputFile::~InputFile() { ::close(static_cast<int>(handle_)); }

// One successful read, which may give fewer bytes than asked before the end of the file; callers
// go on until 0. A `size` of 0 also gives 0, so it must not be used to test for the end.
std::size_t InputFile::read(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw_errno(errno, name_);
  }
}

std::size_t InputFile::read_at(std::uint64_t offset, char* buffer, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    // pread leaves the descriptor's own position alone, so read() goes on where it was. After a
    // short read both the target and the offset move by `got`: 100 bytes wanted at 4096 with 60
    // received asks next for 40 at 4156.
    const ssize_t n = ::pread(static_cast<int>(handle_), buffer + got, size - got,
                              static_cast<off_t>(offset + got));
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      throw_errno(errno, name_);
    }
  }
  return got;
}

std::uint64_t InputFile::size() {
  struct stat status {};
  if (::fstat(static_cast<int>(handle_), &status) != 0) throw_errno(errno, name_);
  return static_cast<std::uint64_t>(status.st_size);
}

OutputFile::OutputFile(const fs::path& path) : name_(path_text(path)) {
  // O_EXCL makes the check for an existing name and the creation one step, so two creators cannot
  // both succeed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw_errno(errno, name_);
  handle_ = fd;
}

OutputFile::~OutputFile() {
  if (open_) ::close(static_cast<int>(handle_));
}

void OutputFile::write(std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n =
        ::write(static_cast<int>(handle_), bytes.data() + written, bytes.size() - written);
    if (n >= 0) {
      // A write may take only part of the bytes; the next turn sends the rest. An interrupted call
      // (EINTR) wrote nothing and is repeated.
      written += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      throw_errno(errno, name_);
    }
  }
}

void OutputFile::finish() {
  if (!open_) return;
  int error = 0;
  if (::fsync(static_cast<int>(handle_)) != 0) error = errno;
  // close() can report a late write error too, but the sync's error came first and is the one
  // kept.
  if (::close(static_cast<int>(handle_)) != 0 && error == 0) error = errno;
  // Cleared before the throw, so the destructor does not close the same descriptor number again,
  // which may by then belong to another file.
  open_ = false;
  if (error != 0) throw_errno(error, name_);
}

namespace {

// Errors are collected in `error` instead of thrown at once, so that every failure after the
// opening reaches the close and the unlink below.
void write_new_file(const fs::path& path, std::string_view bytes, bool durable) {
  const std::string name = path_text(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw_errno(errno, name);
  int error = 0;
  std::size_t written = 0;
  while (written < bytes.size() && error == 0) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n >= 0) {
      written += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      error = errno;
    }
  }
  if (durable) {
    if (error == 0 && ::fsync(fd) != 0) error = errno;
  } else {
#ifdef __linux__
    // The bytes start on their way to the disk now, so that the sync that
    // follows the batch has little left to wait for. Only a hint.
    if (error == 0) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    // The file is ours (created exclusively above): never leave it half written.
    ::unlink(path.c_str());
    throw_errno(error, name);
  }
}

}  // namespace

void write_new_durable(const fs::path& path, std::string_view bytes) {
  write_new_file(path, bytes, true);
}

void write_new(const fs::path& path, std::string_view bytes) { write_new_file(path, bytes, false); }

void sync_file(const fs::path& path) {
  // A descriptor opened for reading is enough: fsync forces out the file's data whichever
  // descriptor wrote it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno(errno, path_text(path));
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    throw_errno(error, path_text(path));
  }
  ::close(fd);
}

void replace(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw_errno(errno, path_text(from), path_text(to));
  // A failure here comes after the rename has taken effect: `to` already names the new file.
  sync_folder(to.parent_path());
}

void rename_new(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) throw_errno(errno, path_text(from), path_text(to));
    // A file system without the flag: a hard link refuses an existing name
    // just the same, and the old name goes afterwards.
    if (::link(from.c_str(), to.c_str()) != 0) throw_errno(errno, path_text(from), path_text(to));
    // Between the two calls the file has both names. If this one fails they both stay, and the
    // error is thrown although `to` exists.
    if (::unlink(from.c_str()) != 0) throw_errno(errno, path_text(from));
  }
  sync_folder(to.parent_path());
}

}  // namespace olva::files
