#include "base/zip.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <streambuf>
#include <system_error>

#include "base/errors.h"
#include "base/files.h"

namespace olva::zip {
namespace {

constexpr std::size_t CHUNK = 1 << 16;
// Reads of a file streamed into a member.
constexpr std::size_t READ_SIZE = 1 << 20;
// The most that reading a member sets aside before its bytes arrive.
constexpr std::uint64_t RESERVE_LIMIT = 64 << 20;

std::uint16_t u16(const char* p) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) |
                                    static_cast<unsigned char>(p[1]) << 8);
}
std::uint32_t u32(const char* p) {
  return static_cast<std::uint32_t>(u16(p)) | static_cast<std::uint32_t>(u16(p + 2)) << 16;
}
std::uint64_t u64(const char* p) {
  return static_cast<std::uint64_t>(u32(p)) | static_cast<std::uint64_t>(u32(p + 4)) << 32;
}

std::string archive_message(archive* handle, const char* fallback) {
  const char* text = archive_error_string(handle);
  std::string message = text ? text : "";
  // Some of libarchive's messages end with a line break.
  while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back()))) {
    message.pop_back();
  }
  return message.empty() ? fallback : message;
}

// Bytes held in memory as a read-only stream buffer that can seek.
class MemoryBuffer : public std::streambuf {
 public:
  explicit MemoryBuffer(std::string_view bytes) {
    // The get area is only ever read from.
    char* begin = const_cast<char*>(bytes.data());
    setg(begin, begin, begin + bytes.size());
  }

 protected:
  pos_type seekoff(off_type offset, std::ios::seekdir way, std::ios::openmode which) override {
    const off_type size = egptr() - eback();
    const off_type base = way == std::ios::beg ? 0 : way == std::ios::cur ? gptr() - eback() : size;
    if (!(which & std::ios::in) || offset < -base || offset > size - base) {
      return pos_type(off_type(-1));
    }
    setg(eback(), eback() + base + offset, egptr());
    return pos_type(base + offset);
  }
  pos_type seekpos(pos_type position, std::ios::openmode which) override {
    return seekoff(off_type(position), std::ios::beg, which);
  }
};

// The archive's bytes (a file or memory), shared by libarchive's callbacks
// and the directory walk (never both at once: each libarchive session
// starts by rewinding).
class Source {
 public:
  explicit Source(const fs::path& path) : name_(files::path_text(path)) {
    std::error_code ignored;
    if (fs::is_directory(path, ignored)) throw_errno(EISDIR, name_);
    auto file = std::make_unique<std::filebuf>();
    errno = 0;
    if (!file->open(path, std::ios::in | std::ios::binary)) {
      const int error = errno;
      // The stream keeps no error code; opening again names the real one.
      files::InputFile probe(path);
      throw_errno(error ? error : EIO, name_);
    }
    const auto end = file->pubseekoff(0, std::ios::end, std::ios::in);
    if (end < 0) throw_errno(EIO, name_);
    size_ = static_cast<std::uint64_t>(end);
    stream_ = std::move(file);
  }

  explicit Source(std::string_view bytes)
      : stream_(std::make_unique<MemoryBuffer>(bytes)), size_(bytes.size()) {}

  std::uint64_t size() const { return size_; }

  // Exactly `count` bytes at `offset`; false past the end of the archive.
  bool read_at(std::uint64_t offset, std::size_t count, std::string& out) {
    if (offset > size_ || count > size_ - offset) return false;
    out.resize(count);
    if (stream_->pubseekpos(static_cast<std::streamoff>(offset), std::ios::in) < 0) return false;
    return stream_->sgetn(out.data(), static_cast<std::streamsize>(count)) ==
           static_cast<std::streamsize>(count);
  }

  static int open_callback(archive*, void* self) {
    auto& source = *static_cast<Source*>(self);
    return source.stream_->pubseekpos(0, std::ios::in) < 0 ? ARCHIVE_FATAL : ARCHIVE_OK;
  }
  static la_ssize_t read_callback(archive*, void* self, const void** buffer) {
    auto& source = *static_cast<Source*>(self);
    *buffer = source.buffer_.data();
    return static_cast<la_ssize_t>(
        source.stream_->sgetn(source.buffer_.data(), static_cast<std::streamsize>(CHUNK)));
  }
  static la_int64_t seek_callback(archive*, void* self, la_int64_t offset, int whence) {
    auto& source = *static_cast<Source*>(self);
    const auto way = whence == SEEK_SET   ? std::ios::beg
                     : whence == SEEK_CUR ? std::ios::cur
                                          : std::ios::end;
    const auto position = source.stream_->pubseekoff(offset, way, std::ios::in);
    return position < 0 ? ARCHIVE_FATAL : static_cast<la_int64_t>(position);
  }

 private:
  std::string name_;
  std::unique_ptr<std::streambuf> stream_;
  std::uint64_t size_ = 0;
  std::array<char, CHUNK> buffer_{};
};

struct ArchiveFree {
  void operator()(archive* handle) const { archive_read_free(handle); }
};
using ReadHandle = std::unique_ptr<archive, ArchiveFree>;

ReadHandle open_archive(Source& source) {
  ReadHandle handle(archive_read_new());
  if (!handle) throw std::bad_alloc();
  archive* a = handle.get();
  archive_read_support_format_zip_seekable(a);
  archive_read_set_open_callback(a, &Source::open_callback);
  archive_read_set_read_callback(a, &Source::read_callback);
  archive_read_set_seek_callback(a, &Source::seek_callback);
  archive_read_set_callback_data(a, &source);
  if (archive_read_open1(a) != ARCHIVE_OK) {
    throw DamagedArchiveError(archive_message(a, "Not a ZIP archive"));
  }
  return handle;
}

// What libarchive itself makes of each member, in the order it reads them
// (by position of the local header).
struct Seen {
  bool size_set = false;
  std::uint64_t size = 0;
  bool folder = false;
};

std::vector<Seen> list_with_libarchive(Source& source) {
  ReadHandle handle = open_archive(source);
  std::vector<Seen> seen;
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(handle.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // Warnings are kept: one is a name that the current locale cannot show,
    // and names come from the directory walk anyway. Size disagreements
    // between the two headers surface in the cross-check.
    if (status < ARCHIVE_WARN) {
      throw DamagedArchiveError(archive_message(handle.get(), "Damaged ZIP archive"));
    }
    seen.push_back({archive_entry_size_is_set(entry) != 0,
                    static_cast<std::uint64_t>(archive_entry_size(entry)),
                    archive_entry_filetype(entry) == AE_IFDIR});
  }
  return seen;
}

// One central-directory record, as far as libarchive does not expose it.
struct Record {
  Member member;
  std::uint64_t local_offset = 0;
};

[[noreturn]] void broken_directory(const std::string& detail) {
  throw DamagedArchiveError("Damaged ZIP central directory: " + detail);
}

// Walks the central directory for what libarchive keeps to itself: the
// compression method, the flags and the compressed size of every record.
std::vector<Record> walk_central_directory(Source& source) {
  const std::uint64_t size = source.size();
  constexpr std::uint64_t EOCD = 22;
  constexpr std::uint64_t MAX_COMMENT = 0xFFFF;
  if (size < EOCD) broken_directory("no end record");
  const std::uint64_t tail_start = size > EOCD + MAX_COMMENT ? size - EOCD - MAX_COMMENT : 0;
  std::string tail;
  if (!source.read_at(tail_start, static_cast<std::size_t>(size - tail_start), tail)) {
    broken_directory("unreadable end record");
  }
  // The last end record wins, as a stored ZIP member may contain another.
  std::size_t at = tail.size() - EOCD;
  while (tail.compare(at, 4, "PK\x05\x06") != 0) {
    if (at == 0) broken_directory("no end record");
    --at;
  }
  const char* end = tail.data() + at;
  const std::uint64_t end_offset = tail_start + at;
  std::uint64_t directory_size = u32(end + 12);
  std::uint64_t directory_start = 0;
  // A ZIP64 locator right before the end record points to the real values.
  std::string locator;
  if (end_offset >= 20 && source.read_at(end_offset - 20, 20, locator) &&
      locator.compare(0, 4, "PK\x06\x07") == 0) {
    std::string record;
    if (!source.read_at(u64(locator.data() + 8), 56, record) ||
        record.compare(0, 4, "PK\x06\x06") != 0) {
      broken_directory("bad ZIP64 end record");
    }
    directory_size = u64(record.data() + 40);
    directory_start = u64(record.data() + 48);
    if (directory_start > end_offset || directory_size > end_offset - directory_start) {
      broken_directory("ZIP64 directory outside the archive");
    }
  } else {
    // Counted back from the end record, so data prepended to the archive
    // does not move the directory.
    if (directory_size > end_offset) broken_directory("directory larger than the archive");
    directory_start = end_offset - directory_size;
  }

  if (directory_size > MAX_CENTRAL_DIRECTORY_BYTES) broken_directory("larger than 16 MiB");
  std::string directory;
  if (!source.read_at(directory_start, static_cast<std::size_t>(directory_size), directory)) {
    broken_directory("unreadable directory");
  }
  std::vector<Record> records;
  constexpr std::size_t FIXED = 46;
  std::size_t pos = 0;
  while (pos + 4 <= directory.size() && directory.compare(pos, 4, "PK\x01\x02") == 0) {
    if (directory.size() - pos < FIXED) broken_directory("truncated record");
    const char* p = directory.data() + pos;
    const std::size_t name_length = u16(p + 28);
    const std::size_t extra_length = u16(p + 30);
    const std::size_t comment_length = u16(p + 32);
    if (directory.size() - pos - FIXED < name_length + extra_length + comment_length) {
      broken_directory("truncated record");
    }
    Record record;
    Member& member = record.member;
    member.name.assign(p + FIXED, name_length);
    member.encrypted = (u16(p + 8) & 1) != 0;
    member.method = u16(p + 10);
    member.compressed_size = u32(p + 20);
    member.size = u32(p + 24);
    record.local_offset = u32(p + 42);

    // ZIP64 extra field: 64-bit values for exactly the fields saturated above.
    const char* extra = p + FIXED + name_length;
    for (std::size_t e = 0; e + 4 <= extra_length;) {
      const std::size_t id = u16(extra + e);
      const std::size_t length = u16(extra + e + 2);
      if (extra_length - e - 4 < length) broken_directory("truncated extra field");
      if (id == 0x0001) {
        const char* value = extra + e + 4;
        std::size_t left = length;
        auto widen = [&](std::uint64_t& field) {
          if (field != 0xFFFFFFFF) return;
          if (left < 8) broken_directory("truncated ZIP64 field");
          field = u64(value);
          value += 8;
          left -= 8;
        };
        widen(member.size);
        widen(member.compressed_size);
        widen(record.local_offset);
      }
      e += 4 + length;
    }
    records.push_back(std::move(record));
    pos += FIXED + name_length + extra_length + comment_length;
  }
  return records;
}

}  // namespace

bool readable_method(int method) {
  return method == STORED || method == DEFLATE || method == BZIP2 || method == LZMA;
}

struct Reader::Impl {
  explicit Impl(const fs::path& path) : source(path) {}
  explicit Impl(std::string_view bytes) : source(bytes) {}

  Source source;
  std::vector<Member> members;
  // Position of each member (central-directory order) in libarchive's order.
  std::vector<std::size_t> rank;
  // The libarchive session used for reading, and the rank of the member its
  // next header will be.
  ReadHandle reading;
  std::size_t next_rank = 0;
};

Reader::Reader(const fs::path& path) : Reader(std::make_unique<Impl>(path)) {}

Reader Reader::in_memory(std::string_view bytes) {
  return Reader(std::make_unique<Impl>(bytes));
}

Reader::Reader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  const std::vector<Seen> seen = list_with_libarchive(impl_->source);
  std::vector<Record> records = walk_central_directory(impl_->source);

  // libarchive reads members by local-header position and silently drops a
  // record that shares its header with another; the two views must agree
  // before the walk's methods and flags can stand for libarchive's members.
  std::vector<std::size_t> order(records.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return records[a].local_offset < records[b].local_offset;
  });
  if (records.size() != seen.size()) {
    throw DamagedArchiveError("Damaged ZIP archive: the central directory lists " +
                              std::to_string(records.size()) + " members, " +
                              std::to_string(seen.size()) + " can be read");
  }
  impl_->rank.resize(records.size());
  for (std::size_t r = 0; r < order.size(); ++r) {
    Record& record = records[order[r]];
    if (r > 0 && records[order[r - 1]].local_offset == record.local_offset) {
      throw DamagedArchiveError("Damaged ZIP archive: members share a local header");
    }
    if (seen[r].size_set && seen[r].size != record.member.size) {
      throw DamagedArchiveError(
          "Damaged ZIP archive: local and central sizes of a member differ: " + record.member.name);
    }
    record.member.folder = seen[r].folder;
    impl_->rank[order[r]] = r;
  }
  impl_->members.reserve(records.size());
  for (Record& record : records) impl_->members.push_back(std::move(record.member));
}

Reader::~Reader() = default;

const std::vector<Member>& Reader::members() const {
  return impl_->members;
}

const Member* Reader::find(std::string_view name) const {
  for (const Member& member : impl_->members) {
    if (member.name == name) return &member;
  }
  return nullptr;
}

std::string Reader::read(const Member& member) {
  Impl& impl = *impl_;
  const std::less<const Member*> before;
  if (before(&member, impl.members.data()) ||
      !before(&member, impl.members.data() + impl.members.size())) {
    throw std::invalid_argument("zip::Reader::read: not a member of this archive");
  }
  const std::size_t index = static_cast<std::size_t>(&member - impl.members.data());
  if (member.encrypted) throw DamagedArchiveError("Encrypted ZIP member: " + member.name);
  if (!readable_method(member.method)) {
    throw DamagedArchiveError("Unsupported ZIP compression method " +
                              std::to_string(member.method) + ": " + member.name);
  }

  // A failed session cannot go on, and libarchive only moves forward: start
  // again unless the member still lies ahead.
  const std::size_t target = impl.rank[index];
  if (!impl.reading || impl.next_rank > target) {
    impl.reading.reset();
    impl.reading = open_archive(impl.source);
    impl.next_rank = 0;
  }
  archive* a = impl.reading.get();
  auto fail = [&](const std::string& message) {
    impl.reading.reset();
    return DamagedArchiveError(message);
  };
  while (impl.next_rank <= target) {
    archive_entry* entry = nullptr;
    if (archive_read_next_header(a, &entry) < ARCHIVE_WARN) {
      throw fail(archive_message(a, "Damaged ZIP archive"));
    }
    ++impl.next_rank;
  }

  // One byte beyond the declared size is enough to know it was a lie.
  const std::uint64_t limit =
      member.size == std::numeric_limits<std::uint64_t>::max() ? member.size : member.size + 1;
  // The bytes go straight into the string. Room for the declared size saves
  // growing it; the size is only the archive's claim, so a larger member
  // grows it as it is read, up to the limit.
  std::string out(static_cast<std::size_t>(std::min<std::uint64_t>(limit, RESERVE_LIMIT)), '\0');
  std::size_t filled = 0;
  while (filled < limit) {
    if (filled == out.size()) {
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, out.size() * 2 + CHUNK)));
    }
    const la_ssize_t got = archive_read_data(a, out.data() + filled, out.size() - filled);
    if (got < 0) throw fail(archive_message(a, "Damaged ZIP member") + ": " + member.name);
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  out.resize(filled);
  if (out.size() > member.size) {
    throw fail("ZIP member is larger than its declared size: " + member.name);
  }
  if (out.size() < member.size) {
    throw fail("ZIP member is smaller than its declared size: " + member.name);
  }
  return out;
}

// ---------------------------------------------------------------------------

struct Writer::Impl {
  std::string name;
  std::filebuf file;
  int write_errno = 0;
  bool discard = false;  // set when abandoned, so closing writes nothing more
  bool finished = false;
  archive* handle = nullptr;
  std::vector<char> buffer;  // add_file's reads

  ~Impl() {
    if (!finished) discard = true;
    if (handle) archive_write_free(handle);
  }

  static la_ssize_t write_callback(archive*, void* self, const void* buffer, size_t length) {
    auto& impl = *static_cast<Impl*>(self);
    if (impl.discard) return static_cast<la_ssize_t>(length);
    errno = 0;
    const auto written =
        impl.file.sputn(static_cast<const char*>(buffer), static_cast<std::streamsize>(length));
    if (written != static_cast<std::streamsize>(length)) {
      impl.write_errno = errno ? errno : EIO;
      return -1;
    }
    return static_cast<la_ssize_t>(length);
  }

  [[noreturn]] void fail() {
    if (write_errno) throw_errno(write_errno, name);
    throw DamagedArchiveError(archive_message(handle, "ZIP archive could not be written"));
  }
};

Writer::Writer(const fs::path& path, int level) : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  impl.name = files::path_text(path);
  // Claims the name exclusively first: the stream below cannot.
  files::write_new_durable(path, {});
  try {
    errno = 0;
    if (!impl.file.open(path, std::ios::out | std::ios::binary | std::ios::trunc)) {
      throw_errno(errno ? errno : EIO, impl.name);
    }
    impl.handle = archive_write_new();
    if (!impl.handle) throw std::bad_alloc();
    archive_write_set_format_zip(impl.handle);
    // Non-ASCII names are written as UTF-8 and flagged so, whatever the locale.
    archive_write_set_options(impl.handle, "zip:hdrcharset=UTF-8");
    const std::string level_option = "zip:compression-level=" + std::to_string(level);
    if (archive_write_set_options(impl.handle, level_option.c_str()) != ARCHIVE_OK) {
      throw std::invalid_argument("zip::Writer: no deflate level " + std::to_string(level));
    }
    // No block padding after the end record.
    archive_write_set_bytes_per_block(impl.handle, 0);
    if (archive_write_open(impl.handle, &impl, nullptr, &Impl::write_callback, nullptr) !=
        ARCHIVE_OK) {
      impl.fail();
    }
  } catch (...) {
    // Without a writer the caller has nothing to clean up after: the file
    // this constructor created goes with it.
    impl_.reset();
    std::error_code ignored;
    fs::remove(path, ignored);
    throw;
  }
}

Writer::~Writer() = default;

namespace {

using EntryPtr = std::unique_ptr<archive_entry, decltype(&archive_entry_free)>;

EntryPtr file_entry(std::string_view name, std::uint64_t size, Writer::Time modified) {
  EntryPtr entry(archive_entry_new(), &archive_entry_free);
  if (!entry) throw std::bad_alloc();
  archive_entry_set_pathname_utf8(entry.get(), std::string(name).c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0644);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
  const auto since_epoch = modified.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  archive_entry_set_mtime(
      entry.get(), static_cast<time_t>(seconds.count()),
      static_cast<long>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count()));
  return entry;
}

}  // namespace

void Writer::add_file(std::string_view name, const fs::path& source, Time modified,
                      Compression compression, const Observer& observer) {
  Impl& impl = *impl_;
  if (impl.finished) throw std::logic_error("zip::Writer::add_file after finish");
  archive* a = impl.handle;
  files::InputFile input(source);
  const std::uint64_t size = os_call([&] { return fs::file_size(source); });
  if (compression == Compression::deflate) {
    archive_write_zip_set_compression_deflate(a);
  } else {
    archive_write_zip_set_compression_store(a);
  }
  const EntryPtr entry = file_entry(name, size, modified);
  if (archive_write_header(a, entry.get()) < ARCHIVE_WARN) impl.fail();
  // One buffer for all members: a fresh one per file costs a page fault
  // per page, and collections add thousands of small files.
  std::vector<char>& buffer = impl.buffer;
  if (buffer.empty()) buffer.resize(READ_SIZE);
  std::uint64_t remaining = size;
  while (remaining > 0) {
    const std::size_t got = input.read(buffer.data(), buffer.size());
    if (got == 0) break;
    // Bytes past the size declared in the header would be dropped anyway.
    std::string_view piece(buffer.data(),
                           static_cast<std::size_t>(std::min<std::uint64_t>(got, remaining)));
    remaining -= piece.size();
    if (observer) observer(piece);
    while (!piece.empty()) {
      const la_ssize_t written = archive_write_data(a, piece.data(), piece.size());
      if (written <= 0) impl.fail();
      piece.remove_prefix(static_cast<std::size_t>(written));
    }
  }
  if (archive_write_finish_entry(a) < ARCHIVE_WARN) impl.fail();
}

void Writer::add(std::string_view name, std::string_view bytes, Time modified,
                 Compression compression) {
  Impl& impl = *impl_;
  if (impl.finished) throw std::logic_error("zip::Writer::add after finish");
  archive* a = impl.handle;
  if (compression == Compression::deflate) {
    archive_write_zip_set_compression_deflate(a);
  } else {
    archive_write_zip_set_compression_store(a);
  }
  const EntryPtr entry = file_entry(name, bytes.size(), modified);
  if (archive_write_header(a, entry.get()) < ARCHIVE_WARN) impl.fail();
  while (!bytes.empty()) {
    const la_ssize_t written = archive_write_data(a, bytes.data(), bytes.size());
    if (written <= 0) impl.fail();
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  if (archive_write_finish_entry(a) < ARCHIVE_WARN) impl.fail();
}

void Writer::finish() {
  Impl& impl = *impl_;
  if (impl.finished) return;
  if (archive_write_close(impl.handle) != ARCHIVE_OK) impl.fail();
  impl.finished = true;
  errno = 0;
  if (impl.file.pubsync() != 0 || !impl.file.close()) throw_errno(errno ? errno : EIO, impl.name);
}

}  // namespace olva::zip
