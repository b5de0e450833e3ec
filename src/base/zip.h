// ZIP archives over libarchive: a reader that lists the central directory as
// it is (duplicates included) and reads members without trusting their
// declared sizes, and a writer for the archives the system produces.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace olva::zip {

namespace fs = std::filesystem;

// ZIP compression methods.
inline constexpr int STORED = 0;
inline constexpr int DEFLATE = 8;
inline constexpr int BZIP2 = 12;
inline constexpr int LZMA = 14;

// The central directory is read whole; the archives here (packs, reports,
// source collections) list at most tens of thousands of members, a few
// megabytes of directory.
inline constexpr std::uint64_t MAX_CENTRAL_DIRECTORY_BYTES = 16 << 20;

// Whether members stored with `method` can be read.
bool readable_method(int method);

struct Member {
  std::string name;                   // exactly as stored, forward slashes
  std::uint64_t size = 0;             // declared uncompressed size
  std::uint64_t compressed_size = 0;  // declared compressed size
  bool folder = false;
  bool encrypted = false;
  int method = STORED;
};

// A seekable ZIP file. Opening lists every member in central-directory order.
// Failures: OsError when the file cannot be opened, DamagedArchiveError when
// it is not a ZIP archive or its directory is broken.
class Reader {
 public:
  explicit Reader(const fs::path& path);
  // The same over an archive held in memory, which must outlive the reader:
  // nothing is written anywhere to read it.
  static Reader in_memory(std::string_view bytes);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  const std::vector<Member>& members() const;
  // The first member with exactly this name, or nullptr.
  const Member* find(std::string_view name) const;

  // The bytes of a member of members(), decompressed and checked against its
  // CRC-32. At most size + 1 bytes are ever produced, so memory is bounded by
  // the declared size. DamagedArchiveError when the member is encrypted, uses
  // a method other than stored, deflate, bzip2 or LZMA, does not hold exactly
  // its declared size, or fails its CRC-32.
  std::string read(const Member& member);

 private:
  struct Impl;
  explicit Reader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

enum class Compression { stored, deflate };

// Deflate levels as zlib counts them, 1 (fastest) to 9 (smallest). The
// default compresses a language folder about a quarter faster than zlib's 6
// for an archive about 1 % larger.
inline constexpr int DEFAULT_LEVEL = 5;
inline constexpr int FASTEST_LEVEL = 1;

// A new ZIP file, created exclusively (an existing file is an OsError).
// Members are written as they are added (deflate at `level`); finish()
// completes the archive. A constructor that fails leaves no file; a writer
// destroyed before finish() closes its file and leaves what was written for
// the caller to remove.
class Writer {
 public:
  using Time = std::chrono::system_clock::time_point;

  explicit Writer(const fs::path& path, int level = DEFAULT_LEVEL);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void add(std::string_view name, std::string_view bytes, Time modified,
           Compression compression = Compression::deflate);
  // Called with the member's content piece by piece, in order, as it goes
  // into the archive: the pieces together are exactly the member's bytes.
  using Observer = std::function<void(std::string_view)>;

  // Streams the file at `source` into a member without holding it whole in
  // memory. The member's size is the file's size when it is opened; a file
  // that changes meanwhile gives a member that differs from it, which the
  // caller detects by hashing the file again. `observer`, when given, sees
  // the bytes stored, so that they can be hashed without reading them twice.
  void add_file(std::string_view name, const fs::path& source, Time modified,
                Compression compression = Compression::deflate, const Observer& observer = {});
  void finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace olva::zip
