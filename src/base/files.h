// Durable file helpers: exclusive creation, writes forced to disk, temporary
// siblings and atomic replacement. Errors are OsErrors naming the file.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace olva::files {

namespace fs = std::filesystem;

// A file opened for reading bytes, closed on every path.
class InputFile {
 public:
  explicit InputFile(const fs::path& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  // Up to `size` bytes; 0 only at the end of the file.
  std::size_t read(char* buffer, std::size_t size);
  // Up to `size` bytes from `offset` on, fewer only where the file ends.
  // Where read() goes on afterwards differs by platform.
  std::size_t read_at(std::uint64_t offset, char* buffer, std::size_t size);
  std::uint64_t size();

 private:
  std::intptr_t handle_;
  std::string name_;
};

// Room to read parts of files into, kept by its owner from one read to the
// next. It grows in whole steps of 2 MiB, aligned to them, and on Linux
// asks the kernel to back them with huge pages: the first read into fresh
// memory then costs one page fault per 2 MiB instead of one per 4 KiB,
// which was most of the time of reading a large resource section once.
class ReadBuffer {
 public:
  ReadBuffer() = default;
  ~ReadBuffer();
  ReadBuffer(ReadBuffer&& other) noexcept;
  ReadBuffer& operator=(ReadBuffer&& other) noexcept;
  // At least `size` bytes; what the buffer held is not kept when it grows.
  char* room(std::size_t size);
  std::size_t capacity() const { return capacity_; }

 private:
  char* bytes_ = nullptr;
  std::size_t capacity_ = 0;
};

// A file created exclusively (fails when anything of that name exists) and
// written piece by piece; finish() forces it to disk and closes it. The file
// is closed on every path but never removed: that is the creator's call.
class OutputFile {
 public:
  explicit OutputFile(const fs::path& path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  void write(std::string_view bytes);
  void finish();

 private:
  std::intptr_t handle_;
  bool open_ = true;
  std::string name_;
};

// The whole file as bytes.
std::string read_bytes(const fs::path& path);
// At most the first `count` bytes of the file. To refuse a file larger than
// a limit, read limit + 1 bytes and look at the size: a file that grows
// after its size was checked is then still never held whole.
std::string read_prefix(const fs::path& path, std::uint64_t count);

// Creates `path` exclusively (fails when anything of that name exists),
// writes `bytes`, flushes and forces them to disk, and closes the file.
void write_new_durable(const fs::path& path, std::string_view bytes);

// The same without waiting for the disk: a batch of files is written first
// and then made durable, each with sync_file, before anything may rely on
// them. The bytes are already on their way when the syncs begin.
void write_new(const fs::path& path, std::string_view bytes);
// Forces a file's written bytes to disk.
void sync_file(const fs::path& path);

// "<file name>.<32 lowercase hex>.<suffix>" beside `path`, with a fresh
// random UUID; suffix "tmp" for replacements, "part" for downloads.
fs::path temporary_sibling(const fs::path& path, std::string_view suffix = "tmp");

// Moves `from` over `to` in one rename, replacing an existing file, and
// makes the rename itself durable (on POSIX by syncing the parent folder).
void replace(const fs::path& from, const fs::path& to);

// Moves `from` to `to` in one rename that fails (EEXIST / Windows code 80
// or 183) when `to` already exists, and makes the rename durable.
void rename_new(const fs::path& from, const fs::path& to);

// Writes `bytes` to a temporary sibling of `path` (forced to disk) and
// replaces `path` with it. The temporary file is removed whatever happens;
// a failure of that removal goes to `on_cleanup_failure` (when given) and
// never hides the outcome of the write.
void write_atomic(const fs::path& path, std::string_view bytes,
                  const std::function<void(const std::exception&)>& on_cleanup_failure = {});

// The form of `path` that the system's file calls take at any length. On
// Windows that is the extended-length form (\\?\C:\..., \\?\UNC\server\...)
// of the absolute path: the store's folders add about 90 characters to each
// managed file, and a deep installation would otherwise pass the 260 that
// plain paths are held to, half-way through a transaction. Elsewhere it is
// the path itself. The helpers of this file make the form themselves, and
// their errors name the path as the caller gave it.
fs::path system_path(const fs::path& path);

// The absolute form of `path` with "." and ".." taken away, and its links
// resolved as far as it exists on POSIX (std::filesystem::weakly_canonical);
// on Windows, as the system itself reads a path, without resolving links.
fs::path resolved(const fs::path& path);

enum class EntryKind { none, file, folder, other };

// What `path` names: with links followed, or the link itself when
// `follow_links` is false. Only absence (nothing of that name, or a
// component on the way that is no folder) answers none; a path that cannot
// be examined (access denied, a link loop, an I/O error) is an OsError,
// never taken for absence.
EntryKind entry_kind(const fs::path& path, bool follow_links = true);

// Whether `path`, links followed, is a regular file (see entry_kind).
bool is_file(const fs::path& path);

// Removes a file, an empty folder or a link when it exists; errors other
// than "absent" are thrown.
void remove_if_exists(const fs::path& path);

// The entries of `folder`, or all below it when `recursive`; links to
// folders are listed, not entered. The paths begin with `folder` as given.
std::vector<fs::path> folder_entries(const fs::path& folder, bool recursive = false);

// Creates one folder; false when a folder of that name exists already.
bool create_folder(const fs::path& folder);

// Creates `folder` and its missing parents. Returns the folders that gained
// an entry (the parent of each folder created), outermost first, so that
// the caller can make the new entries durable with sync_folder.
std::vector<fs::path> create_folders(const fs::path& folder);

// Forces the entries of a folder (files created, renamed or removed in it)
// to disk. POSIX needs this beside the files' own sync; on Windows the
// write-through renames and flushed files suffice and it does nothing.
void sync_folder(const fs::path& folder);

// Gives `to` the modification time of `from`. Either may be a folder, whose
// time the standard library cannot set on Windows.
void copy_modified_time(const fs::path& from, const fs::path& to);

// Whether two path names are the same as the platform compares them:
// case-insensitively on Windows, exactly elsewhere.
bool same_name(const fs::path& a, const fs::path& b);

// Whether `inner` lies strictly below `outer`, comparing component by
// component as the platform does. Both should be resolved already.
bool strictly_inside(const fs::path& inner, const fs::path& outer);

// "\r\n" on Windows, "\n" elsewhere.
const char* platform_line_end();

// The path as UTF-8 text with the platform's separators.
std::string path_text(const fs::path& path);
// A path from UTF-8 text.
fs::path path_from_text(std::string_view text);

}  // namespace olva::files
