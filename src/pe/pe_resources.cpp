#include "pe/pe_resources.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "base/errors.h"
#include "base/files.h"
#include "base/hashing.h"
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

// Header and directory fields sit at computed positions anywhere in the
// file; one that does not fit is a structural fault, not a bad value.
std::uint64_t field_at(std::string_view file, std::uint64_t offset, std::size_t width) {
  if (offset > file.size() || width > file.size() - offset) {
    throw StructureError("PE field of " + std::to_string(width) + " bytes at byte " +
                         std::to_string(offset) + " lies past the end of the file (" +
                         std::to_string(file.size()) + " bytes)");
  }
  return little_endian(file.substr(offset, width));
}
std::uint16_t u16_at(std::string_view file, std::uint64_t offset) {
  return static_cast<std::uint16_t>(field_at(file, offset, 2));
}
std::uint32_t u32_at(std::string_view file, std::uint64_t offset) {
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
// A walk of a genuine image visits each stored entry once and copies each
// leaf's bytes once; these budgets leave ample room for that and stop the
// blow-up of shared subtrees before it exhausts time or memory.
constexpr std::uint64_t kEntryBytes = 8;
constexpr std::uint64_t kCopyFactor = 4;
constexpr std::uint64_t kCopyAllowance = 16u << 20;

class DirectoryWalk {
 public:
  DirectoryWalk(std::string_view file, std::uint64_t base, std::uint64_t size,
                const std::vector<Section>& sections)
      : file_(file),
        base_(base),
        size_(size),
        sections_(sections),
        visits_left_(file.size() / kEntryBytes),
        copy_left_(kCopyFactor * file.size() + kCopyAllowance) {}

  std::vector<ResourceLeaf> run() {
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
    // Bounded by the file, not by the declared size.
    Reader reader(file_, base_ + (name_field & ~kHighBit));
    const std::uint16_t units = reader.word();
    return text::utf16_bytes_to_utf8(reader.read(2 * std::int64_t{units}));
  }

  void add_leaf(ResourceId language, std::uint32_t offset) {
    if (path_.size() != 2 || std::uint64_t{offset} + 16 > size_) {
      throw ValidationError("Invalid resource leaf");
    }
    const std::uint64_t entry = base_ + offset;
    const std::uint32_t rva = u32_at(file_, entry);
    const std::uint32_t length = u32_at(file_, entry + 4);
    const std::uint32_t codepage = u32_at(file_, entry + 8);
    const std::uint64_t position = map_rva(sections_, rva, length, file_.size());
    if (length > copy_left_) throw ValidationError("Invalid resource directory");
    copy_left_ -= length;
    leaves_.push_back(ResourceLeaf{path_[0], path_[1], std::move(language), codepage,
                                   std::string(file_.substr(position, length))});
  }

  std::string_view file_;
  std::uint64_t base_;
  std::uint64_t size_;
  const std::vector<Section>& sections_;
  std::uint64_t visits_left_;
  std::uint64_t copy_left_;
  std::vector<ResourceId> path_;
  std::vector<std::uint64_t> ancestors_;
  std::vector<ResourceLeaf> leaves_;
};

}  // namespace

std::string sha256(const std::filesystem::path& path) {
  return sha256_file(path);
}

Json resource_id_json(const ResourceId& id) {
  return std::visit([](const auto& value) { return Json(value); }, id);
}

Json leaf_record(const ResourceLeaf& leaf) {
  Json record = Json::object();
  record["type"] = resource_id_json(leaf.type);
  record["name"] = resource_id_json(leaf.name);
  record["language"] = resource_id_json(leaf.language);
  record["codepage"] = leaf.codepage;
  record["bytes"] = leaf.data.size();
  record["sha256"] = sha256_hex(leaf.data);
  return record;
}

std::string_view Reader::read(std::int64_t size) {
  if (size < 0 || pos > data.size() || static_cast<std::uint64_t>(size) > data.size() - pos) {
    truncated(pos, size);
  }
  const std::string_view bytes = data.substr(pos, static_cast<std::size_t>(size));
  pos += static_cast<std::size_t>(size);
  return bytes;
}

std::vector<std::int64_t> Reader::unpack(std::string_view format) {
  struct Field {
    char code;
    std::uint64_t repeat;
  };
  std::vector<Field> fields;
  std::uint64_t total = 0;
  std::uint64_t count = 0;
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
    fields.push_back({format[i], repeat});
    total += width * repeat;
    count += repeat;
    ++i;
  }

  std::string_view bytes = read(static_cast<std::int64_t>(total));
  std::vector<std::int64_t> values;
  values.reserve(count);
  for (const Field& field : fields) {
    for (std::uint64_t k = 0; k < field.repeat; ++k) {
      switch (field.code) {
        case 'B':
          values.push_back(little_endian(bytes.substr(0, 1)));
          bytes.remove_prefix(1);
          break;
        case 'H':
          values.push_back(little_endian(bytes.substr(0, 2)));
          bytes.remove_prefix(2);
          break;
        case 'h':
          values.push_back(static_cast<std::int16_t>(little_endian(bytes.substr(0, 2))));
          bytes.remove_prefix(2);
          break;
        default:
          values.push_back(little_endian(bytes.substr(0, 4)));
          bytes.remove_prefix(4);
          break;
      }
    }
  }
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

std::vector<ResourceLeaf> pe_resources(std::string_view file) {
  if (!file.starts_with("MZ")) throw ValidationError("Not a PE file");
  const std::uint64_t pe = u32_at(file, 60);
  if (pe > file.size() || file.size() - pe < 4 ||
      file.substr(pe, 4) != std::string_view("PE\0\0", 4)) {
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
  const std::uint32_t resource_rva = u32_at(file, directories + 16);
  const std::uint32_t resource_size = u32_at(file, directories + 20);
  if (resource_rva == 0 || resource_size == 0) return {};

  std::vector<Section> sections;
  const std::uint64_t table = optional + optional_size;
  for (std::uint64_t i = 0; i < section_count; ++i) {
    const std::uint64_t fields = table + 40 * i + 8;
    sections.push_back(Section{u32_at(file, fields), u32_at(file, fields + 4),
                               u32_at(file, fields + 8), u32_at(file, fields + 12)});
  }
  const std::uint64_t base = map_rva(sections, resource_rva, 1, file.size());
  return DirectoryWalk(file, base, resource_size, sections).run();
}

std::optional<std::string> file_version_of(std::string_view file_bytes) {
  for (const ResourceLeaf& leaf : pe_resources(file_bytes)) {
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
