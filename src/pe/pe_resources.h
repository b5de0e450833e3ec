// PE resource reader and build identity.
//
// PE files are read as data only: nothing is loaded or executed and no
// operating-system resource or version call is used, so the same code runs
// on every platform and over files of the other architecture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/files.h"
#include "base/json.h"

namespace olva::pe {

// The SHA-256 of a file's bytes as 64 lowercase hexadecimal digits; the file
// is streamed, never held whole. Fails with OsError.
std::string sha256(const std::filesystem::path& path);

// A resource identifier: the number of an ID entry or the text of a named
// entry. A number and a text never compare equal, so a type stored as the
// text "16" is not the version resource.
using ResourceId = std::variant<std::uint32_t, std::string>;

// A number as a JSON integer, a text as a JSON string.
Json resource_id_json(const ResourceId& id);

struct ResourceLeaf {
  ResourceId type;
  ResourceId name;
  ResourceId language;
  std::uint32_t codepage = 0;
  std::string data;  // a copy of exactly the stored bytes
  bool operator==(const ResourceLeaf&) const = default;
};

// A leaf whose data views bytes it does not own: the file image it was
// found in, or an owned leaf. Those bytes must outlive it.
struct ResourceLeafView {
  ResourceLeafView(ResourceId type, ResourceId name, ResourceId language, std::uint32_t codepage,
                   std::string_view data)
      : type(std::move(type)),
        name(std::move(name)),
        language(std::move(language)),
        codepage(codepage),
        data(data) {}
  ResourceLeafView(const ResourceLeaf& leaf)  // NOLINT: an owned leaf is read as its view
      : ResourceLeafView(leaf.type, leaf.name, leaf.language, leaf.codepage, leaf.data) {}

  ResourceId type;
  ResourceId name;
  ResourceId language;
  std::uint32_t codepage = 0;
  std::string_view data;
};

// What the resource listings say of a leaf: type, name, language,
// codepage, bytes and sha256. Kept as values, as a DLL has thousands of
// leaves and their JSON records cost more than finding them.
struct LeafSummary {
  ResourceId type;
  ResourceId name;
  ResourceId language;
  std::uint32_t codepage = 0;
  std::size_t bytes = 0;
  std::string sha256;
};
LeafSummary leaf_summary(const ResourceLeafView& leaf);
void to_json(Json& record, const LeafSummary& leaf);
// The record of a leaf, as the resource listings write it.
Json leaf_record(const ResourceLeafView& leaf);

// A little-endian forward cursor over bytes it does not own. Reading past
// the end throws ValidationError "Truncated resource at byte {pos},
// requested {size}"; a failed operation leaves `pos` where it was.
class Reader {
 public:
  explicit Reader(std::string_view data, std::size_t pos = 0) : data(data), pos(pos) {}
  // The reader keeps a view: a temporary string would be gone before it is read.
  explicit Reader(std::string&& data, std::size_t pos = 0) = delete;

  std::string_view data;
  std::size_t pos;

  // The next `size` bytes, as a view into `data`. A negative size or one
  // that runs past the end consumes nothing.
  std::string_view read(std::int64_t size);
  // Consecutive fields of a format made of B (u8), H (u16), h (i16) and
  // I (u32), each optionally preceded by a decimal repeat count ("13I").
  // The whole size is taken with one read, so a short buffer consumes
  // nothing. A malformed format is a programming error: std::invalid_argument.
  std::vector<std::int64_t> unpack(std::string_view format);
  std::uint16_t word();
  // Skips padding up to the next multiple of `boundary`, counted from the
  // start of `data`.
  void align(std::size_t boundary = 4);
  // UTF-16LE up to a zero word, which is consumed; decoded strictly, so an
  // unpaired surrogate fails with DecodingError. Without a terminator the
  // truncation names the position of the word that is missing.
  std::string text();
  // The name-or-ordinal field of resource templates: 0xFFFF and a number,
  // 0 for no name (an empty text), or a zero-terminated text.
  ResourceId name();
  // Accepts trailing zero padding only: ValidationError "Unparsed nonzero
  // resource data at byte {pos}" otherwise. Does not move `pos`.
  void finish() const;
};

// Every leaf of the resource section of a 32- or 64-bit PE image, depth
// first in stored order; empty when the image has no resource table.
// Malformed images fail with ValidationError; a fixed header or directory
// field past the end of the file fails with StructureError.
std::vector<ResourceLeaf> pe_resources(std::string_view file_bytes);
// The same leaves, each viewing its bytes inside `file_bytes`, copying none.
std::vector<ResourceLeafView> resource_leaves(std::string_view file_bytes);

// The resource leaves of a PE file on disk, found as resource_leaves()
// finds them in the whole file, with the same failures (and OsError). Of a
// language DLL only the headers and the raw data of the section holding the
// resource table are read: the rest (code, data) can be most of the file
// and is never looked at. A file whose resources reach beyond those parts
// is read whole. The leaves view bytes that this object holds.
//
// Its buffers are handed on to the next ResourceFile of the same thread:
// mapping the pages of fresh buffers for every file of a folder costs more
// than reading the bytes into them.
class ResourceFile {
 public:
  explicit ResourceFile(const std::filesystem::path& path);
  ~ResourceFile();
  ResourceFile(const ResourceFile&) = delete;
  ResourceFile& operator=(const ResourceFile&) = delete;
  const std::vector<ResourceLeafView>& leaves() const { return leaves_; }

 private:
  files::ReadBuffer head_;
  files::ReadBuffer section_;
  std::string whole_;
  std::vector<ResourceLeafView> leaves_;
};

// The fixed file version of the first version resource keyed
// "VS_VERSION_INFO" ("32.5.0.48"), or nothing when there is none.
std::optional<std::string> file_version(const std::filesystem::path& path);
// The same over a file already held in memory.
std::optional<std::string> file_version_of(std::string_view file_bytes);

}  // namespace olva::pe
