// The POSIX backend apart from the registry: lock files, /proc, the XDG
// folders, statvfs and uname.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>
#if __has_include(<gnu/libc-version.h>)
#include <gnu/libc-version.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "base/errors.h"
#include "base/files.h"
#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace olva::platform {
namespace {

// An empty variable counts as unset here, so a caller falls through to its next source.
// environment_variable() below keeps the two cases apart.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// HOME wins over the user database, so a caller can redirect the folder through the environment.
std::optional<fs::path> home_folder() {
  if (auto home = environment("HOME")) return files::path_from_text(*home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf() gives -1 when the system states no limit; 16384 bytes serve then. The strings that
  // `entry` points to live in this buffer, so it must outlast the use of pw_dir.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry is no error to getpwuid_r: it returns 0 and leaves `found` null, hence
  // both tests.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  return files::path_from_text(found->pw_dir);
}

// Owns the descriptor and with it the lock. Copying is deleted because a second owner would close
// the same descriptor number again, which by then may belong to another file.
class FolderLock final : public NamedLock {
 public:
  explicit FolderLock(int fd) : fd_(fd) {}
  // Closing the only descriptor of the open folder releases the lock.
  ~FolderLock() override { ::close(fd_); }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

// At most `limit` bytes of a file, or nothing when it cannot be read.
std::optional<std::string> read_prefix(const std::string& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data(limit, '\0');
  std::size_t used = 0;
  bool failed = false;
  // One read() may deliver less than was asked for, so reading goes on until the limit, the end of
  // the file or an error. An interrupted call matches none of the branches and is simply repeated.
  while (used < limit) {
    const ssize_t n = ::read(fd, data.data() + used, limit - used);
    if (n > 0) {
      used += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      failed = true;
      break;
    }
  }
  ::close(fd);
  if (failed) return std::nullopt;
  // The buffer was made `limit` bytes long; cut it to what arrived, or callers would see trailing
  // NULs.
  data.resize(used);
  return data;
}

std::string trimmed(std::string_view text) {
  constexpr std::string_view space = " \t\r\n";
  const std::size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  // For " bash\n" first is 1 and the last kept character is at 4, so 4 - 1 + 1 = 4 characters
  // remain.
  return std::string(text.substr(first, text.find_last_not_of(space) - first + 1));
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

// ---- Named target lock -----------------------------------------------------

std::unique_ptr<NamedLock> try_lock(const std::string&, const fs::path& folder) {
  // The lock is on the folder itself and the name is ignored, so two different names with the same
  // folder compete for one lock. The folder must already exist.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_errno(errno, files::path_text(folder));
  // Takes ownership before the first attempt, so the descriptor is closed on the busy and error
  // exits too.
  auto lock = std::make_unique<FolderLock>(fd);
  for (;;) {
    // flock() locks belong to the open file description, so a second try_lock() on the folder is
    // refused even within this process. LOCK_NB makes a held lock return at once, reported as
    // null.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno == EWOULDBLOCK) return nullptr;
    if (errno != EINTR) throw_errno(errno, files::path_text(folder));
  }
}

// ---- Processes ------------------------------------------------------------

namespace detail {

std::vector<std::string> system_process_names() {
  const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
  if (!proc) throw OsError("Installation requires Windows");
  std::vector<std::string> names;
  for (;;) {
    // readdir() returns null both at the end and on failure; only errno tells them apart. It is
    // cleared on each round because the file reads below may leave a value behind.
    errno = 0;
    const dirent* entry = ::readdir(proc.get());
    if (entry == nullptr) break;
    const std::string_view pid = entry->d_name;
    if (!all_digits(pid)) continue;
    const std::string base = "/proc/" + std::string(pid);
    // A process that ends during the walk, or whose files we may not read,
    // simply drops out of the list.
    std::string comm;
    // The kernel cuts comm to 15 characters, so a longer program name is whole only in the command
    // line read below.
    if (auto text = read_prefix(base + "/comm", 256)) comm = trimmed(*text);
    if (!comm.empty()) names.push_back(comm);
    // The first argument ends at its NUL; a path up to PATH_MAX fits.
    if (auto command = read_prefix(base + "/cmdline", 8192)) {
      // c_str() ends the view at the first NUL, which drops the other arguments. Both slashes
      // separate, so "C:\tools\app.exe" gives "app.exe". An empty command line, as kernel threads
      // have, adds nothing.
      const std::string_view first(command->c_str());
      const std::size_t slash = first.find_last_of("/\\");
      std::string name(slash == std::string_view::npos ? first : first.substr(slash + 1));
      // One process can add two names, when comm and the command line differ.
      if (!name.empty() && name != comm) names.push_back(std::move(name));
    }
  }
  if (errno != 0) throw OsError("Installation requires Windows");
  return names;
}

}  // namespace detail

// ---- Elevation --------------------------------------------------------------

// There is no administrator shell to be part of here.
std::optional<bool> is_elevated() {
  return false;
}

// ---- Folders ------------------------------------------------------------------

std::optional<fs::path> app_data_folder() {
  // LOCALAPPDATA comes first even here, and the registry file's default place follows from this
  // result.
  if (auto local = local_app_data()) return local;
  if (auto data = environment("XDG_DATA_HOME")) return files::path_from_text(*data);
  if (auto home = home_folder()) return *home / ".local" / "share";
  return std::nullopt;
}

fs::path documents_folder() {
  if (auto documents = environment("XDG_DOCUMENTS_DIR")) return files::path_from_text(*documents);
  if (auto home = home_folder()) return *home / "Documents";
  throw OsError("The Documents folder cannot be found: there is no home folder");
}

std::optional<fs::path> profile_folder() {
  if (auto profile = environment("USERPROFILE")) return files::path_from_text(*profile);
  return home_folder();
}

fs::path temporary_folder() {
  return os_call([] { return fs::temp_directory_path(); });
}

// The user id in the name keeps users of a shared temporary folder apart, e.g. "OLVA-ZUD-1000". An
// existing entry is accepted only after the checks below.
fs::path private_temporary_folder() {
  const uid_t user = ::geteuid();
  const fs::path folder = temporary_folder() / ("OLVA-ZUD-" + std::to_string(user));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw_errno(errno, files::path_text(folder));
  }
  struct stat info {};
  // lstat() does not follow a symbolic link, so a link by this name fails the directory test
  // whatever it points to.
  if (::lstat(folder.c_str(), &info) != 0) throw_errno(errno, files::path_text(folder));
  if (!S_ISDIR(info.st_mode) || info.st_uid != user) {
    throw OsError("The temporary folder " + files::path_text(folder) + " is not this user's own");
  }
  // Ours, but perhaps made under a looser umask: closed now.
  if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    throw_errno(errno, files::path_text(folder));
  }
  return folder;
}

bool stderr_is_terminal() {
  return ::isatty(STDERR_FILENO) == 1;
}

// A variable set to nothing comes back as an empty string, not as nullopt; callers that treat it
// as unset test for that themselves.
std::optional<std::string> environment_variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

fs::path executable_path() {
  return os_call([] { return fs::read_symlink("/proc/self/exe"); });
}

std::unique_ptr<ProgramArguments> program_arguments(int argc, char** argv) {
  return std::make_unique<ProgramArguments>(std::vector<std::string>(argv, argv + argc));
}

// ---- Volumes and file metadata ------------------------------------------------

VolumeSpace volume_space(const fs::path& path) {
  struct statvfs info {};
  while (::statvfs(path.c_str(), &info) != 0) {
    if (errno != EINTR) throw_errno(errno, files::path_text(path));
  }
  VolumeSpace space;
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
  // 4096 bytes are 4096000. Widening first keeps the product from overflowing where the fields
  // have 32 bits.
  space.free_bytes = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
  space.total_bytes = static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize;
  return space;
}

std::optional<std::uint32_t> file_attributes(const fs::path&) {
  return std::nullopt;
}

std::optional<std::int64_t> probe_delete_access(const fs::path&) {
  return std::nullopt;
}

// ---- Description of the system ----------------------------------------------

namespace {

utsname system_name() {
  utsname name{};
  if (::uname(&name) != 0) throw_errno(errno);
  return name;
}

}  // namespace

std::string os_description() {
  const utsname name = system_name();
  // The leading std::string makes each + a concatenation; the fields are plain char arrays.
  return std::string(name.sysname) + " " + name.release + " " + name.version;
}

std::string runtime_description() {
#if __has_include(<gnu/libc-version.h>)
  // The glibc version is asked of the library loaded at run time, while the compiler text was
  // fixed at build time.
  return detail::compiler_description() + " glibc " + ::gnu_get_libc_version();
#else
  return detail::compiler_description();
#endif
}

std::string architecture() {
  return system_name().machine;
}

}  // namespace olva::platform
