#include "pe/pe_resources.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <utility>

#include "base/errors.h"
#include "base/files.h"
#include "base/hashing.h"
#include "base/per_thread.h"
#include "base/text.h"

namespace olva::pe {
namespace {

constexpr std::uint32_t kHighBit = 0x80000000u;
constexpr std::uint32_t kFixedFileInfoSignature = 0xFEEF04BDu;
constexpr std::uint16_t kMagicPe32 = 0x10B;
constexpr std::uint16_t kMagicPe32Plus = 0x20B;

// Restores the cursor unless the operation completed, so that a failure in
// the middle of a multi-step read consumes nothing.
class PositionGuard {
 public:
  explicit PositionGuard(Reader& reader) : reader_(reader), start_(reader.pos) {}
  ~PositionGuard() {
    if (!done_) reader_.pos = start_;
  }
  PositionGuard(const PositionGuard&) = delete;
  PositionGuard& operator=(const PositionGuard&) = delete;
  void done() { done_ = true; }

 private:
  Reader& reader_;
  std::size_t start_;
  bool done_ = false;
};

[[noreturn]] void truncated(std::size_t pos, std::int64_t size) {
  throw ValidationError("Truncated resource at byte " + std::to_string(pos) + ", requested " +
                        std::to_string(size));
}

std::uint64_t little_endian(std::string_view bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) {
    value = value << 8 | static_cast<unsigned char>(bytes[i]);
  }
  return value;
}

std::string hex(std::uint64_t value) {
  char buffer[17];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, 16);
  return "0x" + std::string(buffer, result.ptr);
}

// Thrown when a walk over part of a file needs bytes that were not read.
struct NotLoaded {};

// The bytes of a PE file: all of them, or only some ranges of a file on
// disk at their offsets. Every bound is checked against the size of the
// whole file, so a walk over a part fails just as it would over the whole,
// or stops with NotLoaded, after which the whole file is read.
struct Image {
  struct Piece {
    std::uint64_t offset;
    std::string_view bytes;
  };
  std::uint64_t size;
  std::vector<Piece> pieces;

  explicit Image(std::string_view whole) : size(whole.size()), pieces{{0, whole}} {}
  Image(std::uint64_t size, std::vector<Piece> pieces) : size(size), pieces(std::move(pieces)) {}

  // `length` bytes at `offset`, a range that the caller has checked
  // against `size`.
  std::string_view at(std::uint64_t offset, std::uint64_t length) const {
    for (const Piece& piece : pieces) {
      if (offset >= piece.offset && offset - piece.offset <= piece.bytes.size() &&
          length <= piece.bytes.size() - (offset - piece.offset)) {
        return piece.bytes.substr(offset - piece.offset, length);
      }
    }
    throw NotLoaded{};
  }
};

// Header and directory fields sit at computed positions anywhere in the
// file; one that does not fit is a structural fault, not a bad value.
std::uint64_t field_at(const Image& file, std::uint64_t offset, std::size_t width) {
  if (offset > file.size || width > file.size - offset) {
    throw StructureError("PE field of " + std::to_string(width) + " bytes at byte " +
                         std::to_string(offset) + " lies past the end of the file (" +
                         std::to_string(file.size) + " bytes)");
  }
  return little_endian(file.at(offset, width));
}
std::uint16_t u16_at(const Image& file, std::uint64_t offset) {
  return static_cast<std::uint16_t>(field_at(file, offset, 2));
}
std::uint32_t u32_at(const Image& file, std::uint64_t offset) {
  return static_cast<std::uint32_t>(field_at(file, offset, 4));
}

struct Section {
  std::uint32_t virtual_size;
  std::uint32_t virtual_address;
  std::uint32_t raw_size;
  std::uint32_t raw_pointer;
};

// The file position of `length` bytes at `rva`. The first section whose
// virtual span holds the RVA decides, even when its raw data falls short.
std::uint64_t map_rva(const std::vector<Section>& sections, std::uint64_t rva, std::uint64_t length,
                      std::uint64_t file_size) {
  for (const Section& section : sections) {
    if (rva < section.virtual_address) continue;
    const std::uint64_t delta = rva - section.virtual_address;
    if (delta >= std::max(section.virtual_size, section.raw_size)) continue;
    if (delta + length > section.raw_size ||
        std::uint64_t{section.raw_pointer} + delta + length > file_size) {
      throw ValidationError("Resource points outside file data");
    }
    return section.raw_pointer + delta;
  }
  throw ValidationError("Unmapped resource RVA " + hex(rva));
}

// Directories may be shared between paths and each path is walked, so the
// work a crafted file can cause grows with the product of directory sizes.
// A walk of a genuine image visits each stored entry once and hands out
// each leaf's bytes once (to be copied, hashed or parsed); these budgets
// leave ample room for that and stop the blow-up of shared subtrees before
// it exhausts time or memory.
constexpr std::uint64_t kEntryBytes = 8;
constexpr std::uint64_t kCopyFactor = 4;
constexpr std::uint64_t kCopyAllowance = 16u << 20;

class DirectoryWalk {
 public:
  DirectoryWalk(const Image& file, std::uint64_t base, std::uint64_t size,
                const std::vector<Section>& sections)
      : file_(file),
        base_(base),
        size_(size),
        sections_(sections),
        visits_left_(file.size / kEntryBytes),
        copy_left_(kCopyFactor * file.size + kCopyAllowance) {}

  std::vector<ResourceLeafView> run() {
    walk(0);
    return std::move(leaves_);
  }

 private:
  void walk(std::uint64_t rel) {
    if (std::find(ancestors_.begin(), ancestors_.end(), rel) != ancestors_.end() ||
        path_.size() > 3 || rel + 16 > size_) {
      throw ValidationError("Invalid resource directory");
    }
    const std::uint64_t named = u16_at(file_, base_ + rel + 12);
    const std::uint64_t ids = u16_at(file_, base_ + rel + 14);
    const std::uint64_t count = named + ids;
    if (rel + 16 + 8 * count > size_) throw ValidationError("Resource directory exceeds bounds");

    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t entry = base_ + rel + 16 + 8 * i;
      const std::uint32_t name_field = u32_at(file_, entry);
      const std::uint32_t offset_field = u32_at(file_, entry + 4);
      if (visits_left_ == 0) throw ValidationError("Invalid resource directory");
      --visits_left_;

      ResourceId name = entry_name(name_field);
      if (offset_field & kHighBit) {
        path_.push_back(std::move(name));
        ancestors_.push_back(rel);
        walk(offset_field & ~kHighBit);
        ancestors_.pop_back();
        path_.pop_back();
      } else {
        add_leaf(std::move(name), offset_field);
      }
    }
  }

  ResourceId entry_name(std::uint32_t name_field) const {
    if (!(name_field & kHighBit)) return name_field;
    // A count of UTF-16 units and the units, bounded by the file, not by
    // the declared size.
    const std::uint64_t pos = base_ + (name_field & ~kHighBit);
    if (pos > file_.size || file_.size - pos < 2) truncated(pos, 2);
    const std::uint64_t length = 2 * little_endian(file_.at(pos, 2));
    if (length > file_.size - pos - 2) truncated(pos + 2, static_cast<std::int64_t>(length));
    return text::utf16_bytes_to_utf8(file_.at(pos + 2, length));
  }

  void add_leaf(ResourceId language, std::uint32_t offset) {
    if (path_.size() != 2 || std::uint64_t{offset} + 16 > size_) {
      throw ValidationError("Invalid resource leaf");
    }
    const std::uint64_t entry = base_ + offset;
    const std::uint32_t rva = u32_at(file_, entry);
    const std::uint32_t length = u32_at(file_, entry + 4);
    const std::uint32_t codepage = u32_at(file_, entry + 8);
    const std::uint64_t position = map_rva(sections_, rva, length, file_.size);
    if (length > copy_left_) throw ValidationError("Invalid resource directory");
    copy_left_ -= length;
    leaves_.emplace_back(path_[0], path_[1], std::move(language), codepage,
                         file_.at(position, length));
  }

  const Image& file_;
  std::uint64_t base_;
  std::uint64_t size_;
  const std::vector<Section>& sections_;
  std::uint64_t visits_left_;
  std::uint64_t copy_left_;
  std::vector<ResourceId> path_;
  std::vector<std::uint64_t> ancestors_;
  std::vector<ResourceLeafView> leaves_;
};

}  // namespace

std::string sha256(const std::filesystem::path& path) {
  return sha256_file(path);
}

Json resource_id_json(const ResourceId& id) {
  return std::visit([](const auto& value) { return Json(value); }, id);
}

LeafSummary leaf_summary(const ResourceLeafView& leaf) {
  return {leaf.type, leaf.name, leaf.language, leaf.codepage, leaf.data.size(),
          sha256_hex(leaf.data)};
}

void to_json(Json& record, const LeafSummary& leaf) {
  record = Json::object();
  record["type"] = resource_id_json(leaf.type);
  record["name"] = resource_id_json(leaf.name);
  record["language"] = resource_id_json(leaf.language);
  record["codepage"] = leaf.codepage;
  record["bytes"] = leaf.bytes;
  record["sha256"] = leaf.sha256;
}

Json leaf_record(const ResourceLeafView& leaf) {
  return leaf_summary(leaf);
}

std::string_view Reader::read(std::int64_t size) {
  if (size < 0 || pos > data.size() || static_cast<std::uint64_t>(size) > data.size() - pos) {
    truncated(pos, size);
  }
  const std::string_view bytes = data.substr(pos, static_cast<std::size_t>(size));
  pos += static_cast<std::size_t>(size);
  return bytes;
}

namespace {

// Calls `visit(code, width, repeat)` for each field of an unpack format.
template <class Visit>
void for_each_field(std::string_view format, Visit visit) {
  for (std::size_t i = 0; i < format.size();) {
    std::uint64_t repeat = 1;
    if (format[i] >= '0' && format[i] <= '9') {
      const auto [end, error] =
          std::from_chars(format.data() + i, format.data() + format.size(), repeat);
      // Far beyond any buffer; refusing it keeps the size arithmetic exact.
      if (error != std::errc() || repeat > (std::uint64_t{1} << 40)) {
        throw std::invalid_argument("Bad repeat count in unpack format: " + std::string(format));
      }
      i = static_cast<std::size_t>(end - format.data());
      if (i == format.size()) {
        throw std::invalid_argument("Unpack format ends with a count: " + std::string(format));
      }
    }
    std::uint64_t width = 0;
    switch (format[i]) {
      case 'B':
        width = 1;
        break;
      case 'H':
      case 'h':
        width = 2;
        break;
      case 'I':
        width = 4;
        break;
      default:
        throw std::invalid_argument("Unknown unpack code '" + std::string(1, format[i]) + "' in " +
                                    std::string(format));
    }
    visit(format[i], width, repeat);
    ++i;
  }
}

}  // namespace

std::vector<std::int64_t> Reader::unpack(std::string_view format) {
  std::uint64_t total = 0;
  std::uint64_t count = 0;
  for_each_field(format, [&](char, std::uint64_t width, std::uint64_t repeat) {
    total += width * repeat;
    count += repeat;
  });

  std::string_view bytes = read(static_cast<std::int64_t>(total));
  std::vector<std::int64_t> values;
  values.reserve(count);
  for_each_field(format, [&](char code, std::uint64_t width, std::uint64_t repeat) {
    for (std::uint64_t k = 0; k < repeat; ++k) {
      const std::uint64_t value = little_endian(bytes.substr(0, width));
      values.push_back(code == 'h' ? static_cast<std::int16_t>(value)
                                   : static_cast<std::int64_t>(value));
      bytes.remove_prefix(width);
    }
  });
  return values;
}

std::uint16_t Reader::word() {
  return static_cast<std::uint16_t>(little_endian(read(2)));
}

void Reader::align(std::size_t boundary) {
  if (boundary == 0) throw std::invalid_argument("Alignment boundary must be positive");
  read(static_cast<std::int64_t>((boundary - pos % boundary) % boundary));
}

std::string Reader::text() {
  PositionGuard guard(*this);
  const std::size_t start = pos;
  while (word() != 0) {
  }
  std::string result = text::utf16_bytes_to_utf8(data.substr(start, pos - 2 - start));
  guard.done();
  return result;
}

ResourceId Reader::name() {
  PositionGuard guard(*this);
  ResourceId result;
  const std::uint16_t first = word();
  if (first == 0xFFFF) {
    result = std::uint32_t{word()};
  } else if (first == 0) {
    result = std::string();
  } else {
    pos -= 2;
    result = text();
  }
  guard.done();
  return result;
}

void Reader::finish() const {
  if (pos >= data.size()) return;
  if (data.find_first_not_of('\0', pos) != std::string_view::npos) {
    throw ValidationError("Unparsed nonzero resource data at byte " + std::to_string(pos));
  }
}

namespace {

// What the headers say of the resource table.
struct Headers {
  std::vector<Section> sections;
  std::uint32_t resource_rva = 0;
  std::uint32_t resource_size = 0;
};

Headers headers_of(const Image& file) {
  if (file.size < 2 || file.at(0, 2) != "MZ") throw ValidationError("Not a PE file");
  const std::uint64_t pe = u32_at(file, 60);
  if (pe > file.size || file.size - pe < 4 || file.at(pe, 4) != std::string_view("PE\0\0", 4)) {
    throw ValidationError("Invalid PE signature");
  }
  const std::uint16_t section_count = u16_at(file, pe + 6);
  const std::uint16_t optional_size = u16_at(file, pe + 20);
  const std::uint64_t optional = pe + 24;

  std::uint64_t directories = 0;
  switch (u16_at(file, optional)) {
    case kMagicPe32:
      directories = optional + 96;
      break;
    case kMagicPe32Plus:
      directories = optional + 112;
      break;
    default:
      throw ValidationError("Unsupported PE optional header");
  }
  Headers headers;
  headers.resource_rva = u32_at(file, directories + 16);
  headers.resource_size = u32_at(file, directories + 20);
  if (headers.resource_rva == 0 || headers.resource_size == 0) return headers;

  const std::uint64_t table = optional + optional_size;
  for (std::uint64_t i = 0; i < section_count; ++i) {
    const std::uint64_t fields = table + 40 * i + 8;
    headers.sections.push_back(Section{u32_at(file, fields), u32_at(file, fields + 4),
                                       u32_at(file, fields + 8), u32_at(file, fields + 12)});
  }
  return headers;
}

std::vector<ResourceLeafView> leaves_of(const Image& file, const Headers& headers) {
  if (headers.resource_rva == 0 || headers.resource_size == 0) return {};
  const std::uint64_t base = map_rva(headers.sections, headers.resource_rva, 1, file.size);
  return DirectoryWalk(file, base, headers.resource_size, headers.sections).run();
}

// What a language DLL's leaves are read from: the headers (the first pages)
// and the raw data of the section that holds the resource table.
constexpr std::size_t kHeadBytes = 4096;

// The buffers of the last ResourceFile of this thread, kept for the next;
// one that grew beyond this size is let go.
struct SpareBuffers {
  files::ReadBuffer head;
  files::ReadBuffer section;
};
SpareBuffers& spare_buffers() { return per_thread<SpareBuffers>(); }
constexpr std::size_t kKeptBufferBytes = 64u << 20;

void keep_spare(files::ReadBuffer& spare, files::ReadBuffer& buffer) {
  if (spare.capacity() == 0 && buffer.capacity() <= kKeptBufferBytes) spare = std::move(buffer);
}

// `size` bytes at `offset`, or fewer where the file ends.
std::string_view read_piece(files::InputFile& input, std::uint64_t offset, std::uint64_t size,
                            files::ReadBuffer& buffer) {
  char* room = buffer.room(size);
  return {room, input.read_at(offset, room, size)};
}

std::vector<ResourceLeafView> resource_leaves_in_part(files::InputFile& input,
                                                      files::ReadBuffer& head,
                                                      files::ReadBuffer& section) {
  const std::uint64_t size = input.size();
  Image file(size, {{0, read_piece(input, 0, std::min<std::uint64_t>(size, kHeadBytes), head)}});
  const Headers headers = headers_of(file);
  if (headers.resource_rva == 0 || headers.resource_size == 0) return {};
  // The raw data of a section that holds the table's first byte; map_rva
  // refuses a table that lies out of bounds.
  const std::uint64_t base = map_rva(headers.sections, headers.resource_rva, 1, size);
  for (const Section& candidate : headers.sections) {
    if (base >= candidate.raw_pointer && base - candidate.raw_pointer < candidate.raw_size) {
      const std::uint64_t length =
          std::min<std::uint64_t>(candidate.raw_size, size - candidate.raw_pointer);
      file.pieces.push_back(
          {candidate.raw_pointer, read_piece(input, candidate.raw_pointer, length, section)});
      break;
    }
  }
  return leaves_of(file, headers);
}

}  // namespace

std::vector<ResourceLeafView> resource_leaves(std::string_view file_bytes) {
  const Image file(file_bytes);
  return leaves_of(file, headers_of(file));
}

ResourceFile::ResourceFile(const std::filesystem::path& path)
    : head_(std::exchange(spare_buffers().head, {})),
      section_(std::exchange(spare_buffers().section, {})) {
  files::InputFile input(path);
  try {
    leaves_ = resource_leaves_in_part(input, head_, section_);
  } catch (const NotLoaded&) {
    whole_ = files::read_bytes(path);
    leaves_ = resource_leaves(whole_);
  }
}

ResourceFile::~ResourceFile() {
  SpareBuffers& spare = spare_buffers();
  keep_spare(spare.head, head_);
  keep_spare(spare.section, section_);
}

std::vector<ResourceLeaf> pe_resources(std::string_view file_bytes) {
  std::vector<ResourceLeaf> leaves;
  for (ResourceLeafView& leaf : resource_leaves(file_bytes)) {
    leaves.push_back(ResourceLeaf{std::move(leaf.type), std::move(leaf.name),
                                  std::move(leaf.language), leaf.codepage, std::string(leaf.data)});
  }
  return leaves;
}

std::optional<std::string> file_version_of(std::string_view file_bytes) {
  for (const ResourceLeafView& leaf : resource_leaves(file_bytes)) {
    const auto* type = std::get_if<std::uint32_t>(&leaf.type);
    if (type == nullptr || *type != 16) continue;
    Reader reader(leaf.data);
    reader.unpack("3H");  // length, value length and type are not trusted
    if (reader.text() != "VS_VERSION_INFO") continue;
    reader.align(4);
    const auto fixed = reader.unpack("13I");
    if (fixed[0] != kFixedFileInfoSignature) throw ValidationError("Invalid version resource");
    const auto ms = static_cast<std::uint32_t>(fixed[2]);
    const auto ls = static_cast<std::uint32_t>(fixed[3]);
    return std::to_string(ms >> 16) + "." + std::to_string(ms & 0xFFFF) + "." +
           std::to_string(ls >> 16) + "." + std::to_string(ls & 0xFFFF);
  }
  return std::nullopt;
}

std::optional<std::string> file_version(const std::filesystem::path& path) {
  return file_version_of(files::read_bytes(path));
}

}  // namespace olva::pe
