#include "pe/resource_writer.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>

#include "base/errors.h"
#include "base/text.h"

namespace olva::pe {
namespace {

constexpr std::uint32_t kHighBit = 0x80000000u;
constexpr std::uint64_t kSectionHeaderBytes = 40;
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kImageLimit = 0xFFFFFFFFu;
constexpr std::uint64_t kPageSize = 0x1000;
constexpr std::uint32_t kMaxFileAlignment = 0x10000;
constexpr std::size_t kDirectorySlots = 16;
constexpr std::size_t kResourceSlot = 2;
constexpr std::size_t kSecuritySlot = 4;  // a file offset, not an RVA
// Initialised data, readable: what linkers give .rsrc.
constexpr std::uint32_t kResourceCharacteristics = 0x40000040;

std::uint64_t align_up(std::uint64_t value, std::uint64_t boundary) {
  return (value + boundary - 1) / boundary * boundary;
}

// Header fields sit at computed positions; one that does not fit is a
// structural fault, as it is for the reader.
void check_field(std::string_view bytes, std::uint64_t pos, std::size_t width) {
  if (pos > bytes.size() || width > bytes.size() - pos) {
    throw StructureError("PE field of " + std::to_string(width) + " bytes at byte " +
                         std::to_string(pos) + " lies past the end of the file (" +
                         std::to_string(bytes.size()) + " bytes)");
  }
}
std::uint64_t field_at(std::string_view bytes, std::uint64_t pos, std::size_t width) {
  check_field(bytes, pos, width);
  std::uint64_t value = 0;
  for (std::size_t i = width; i-- > 0;) {
    value = value << 8 | static_cast<unsigned char>(bytes[pos + i]);
  }
  return value;
}
std::uint16_t u16_at(std::string_view bytes, std::uint64_t pos) {
  return static_cast<std::uint16_t>(field_at(bytes, pos, 2));
}
std::uint32_t u32_at(std::string_view bytes, std::uint64_t pos) {
  return static_cast<std::uint32_t>(field_at(bytes, pos, 4));
}

// Positions are within `bytes`: every field written was read or laid out first.
void put(std::string& bytes, std::uint64_t pos, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) {
    bytes[pos + i] = static_cast<char>(value >> (8 * i));
  }
}
void put16(std::string& bytes, std::uint64_t pos, std::uint64_t value) {
  put(bytes, pos, value, 2);
}
void put32(std::string& bytes, std::uint64_t pos, std::uint64_t value) {
  put(bytes, pos, value, 4);
}

// ---------------------------------------------------------------------------
// The new section's contents.

// A directory entry's name as the loader orders it.
struct Key {
  bool named = false;
  std::uint32_t id = 0;
  std::u16string units;  // a name as stored
  std::u16string upper;  // the same upper-cased unit by unit, as Windows compares names
};

Key key_of(const ResourceId& id) {
  if (const auto* number = std::get_if<std::uint32_t>(&id)) {
    // The high bit of an entry's name field marks a named entry.
    if (*number & kHighBit) {
      throw ValidationError("Resource ID " + std::to_string(*number) +
                            " does not fit a resource directory entry");
    }
    return Key{false, *number, {}, {}};
  }
  Key key{true, 0, text::utf8_to_utf16(std::get<std::string>(id)), {}};
  if (key.units.size() > 0xFFFF) {
    throw ValidationError("Resource name of " + std::to_string(key.units.size()) +
                          " UTF-16 units is too long for a resource directory");
  }
  // Each code unit on its own, surrogates included, as the loader does it.
  key.upper.reserve(key.units.size());
  for (const char16_t unit : key.units) {
    const UChar32 upper = u_toupper(unit);
    key.upper.push_back(upper <= 0xFFFF ? static_cast<char16_t>(upper) : unit);
  }
  return key;
}

// The loader binary-searches each directory: named entries first, by their
// upper-cased units (a prefix before the longer name), then IDs ascending.
// Names equal but for case cannot both be found by it; the stored units
// decide between them so that the order is still total.
bool before(const Key& a, const Key& b) {
  if (a.named != b.named) return a.named;
  if (!a.named) return a.id < b.id;
  return std::tie(a.upper, a.units) < std::tie(b.upper, b.units);
}
bool same(const Key& a, const Key& b) {
  return a.named == b.named && a.id == b.id && a.units == b.units;
}

std::string id_text(const ResourceId& id) {
  if (const auto* number = std::get_if<std::uint32_t>(&id)) return std::to_string(*number);
  return '"' + std::get<std::string>(id) + '"';
}

struct Item {
  Key type;
  Key name;
  Key language;
  const ResourceLeafView* leaf;
};

// The leaves in the order the section stores them, which is the order the
// reader finds them in.
std::vector<Item> ordered_items(const std::vector<ResourceLeafView>& leaves) {
  std::vector<Item> items;
  items.reserve(leaves.size());
  for (const ResourceLeafView& leaf : leaves) {
    items.push_back(Item{key_of(leaf.type), key_of(leaf.name), key_of(leaf.language), &leaf});
  }
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (!same(a.type, b.type)) return before(a.type, b.type);
    if (!same(a.name, b.name)) return before(a.name, b.name);
    return before(a.language, b.language);
  });
  for (std::size_t i = 1; i < items.size(); ++i) {
    const Item& a = items[i - 1];
    const Item& b = items[i];
    if (same(a.type, b.type) && same(a.name, b.name) && same(a.language, b.language)) {
      throw ValidationError("Duplicate resource leaf: type " + id_text(b.leaf->type) + ", name " +
                            id_text(b.leaf->name) + ", language " + id_text(b.leaf->language));
    }
  }
  return items;
}

// Offsets of the high-bit fields have 31 bits; far beyond any DLL.
constexpr std::uint64_t kSectionLimit = 0x7FFFFFFF;

// The section laid out as linkers lay it out: every directory, level by
// level, then the data entries in leaf order, the name strings, and the
// leaves' data, each at a multiple of 8.
class SectionLayout {
 public:
  SectionLayout(const std::vector<Item>& items, std::string_view root_header)
      : items_(items), root_header_(root_header) {
    directories_.emplace_back();
    // The second level: one directory per type.
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i == 0 || !same(items[i - 1].type, items[i].type)) {
        directories_[0].push_back({&items[i].type, directories_.size()});
        directories_.emplace_back();
      }
    }
    // The third level: one per type and name, holding the leaves.
    first_leaf_directory_ = directories_.size();
    std::size_t type_directory = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const bool new_type = i == 0 || !same(items[i - 1].type, items[i].type);
      if (new_type) ++type_directory;
      if (new_type || !same(items[i - 1].name, items[i].name)) {
        directories_[type_directory].push_back({&items[i].name, directories_.size()});
        directories_.emplace_back();
      }
      directories_.back().push_back({&items[i].language, i});
    }

    std::uint64_t next = 0;
    for (const Directory& directory : directories_) {
      directory_offsets_.push_back(next);
      next += 16 + 8 * directory.size();
    }
    data_entries_ = next;
    next += 16 * items.size();
    for (const Directory& directory : directories_) {
      for (const Entry& entry : directory) {
        if (!entry.key->named) continue;
        name_offsets_.push_back(next);
        next += 2 + 2 * entry.key->units.size();
      }
    }
    for (const Item& item : items) {
      next = align_up(next, 8);
      data_offsets_.push_back(next);
      next += item.leaf->data.size();
      if (next > kSectionLimit) break;
    }
    size_ = next;
    if (size_ > kSectionLimit) throw ValidationError("The resources are too large for a PE image");
  }

  std::uint64_t size() const { return size_; }

  // The section's bytes when it is mapped at `rva`.
  std::string bytes(std::uint32_t rva) const {
    std::string out(size_, '\0');
    std::size_t name = 0;
    for (std::size_t d = 0; d < directories_.size(); ++d) {
      const Directory& directory = directories_[d];
      const std::uint64_t pos = directory_offsets_[d];
      if (d == 0) out.replace(0, root_header_.size(), root_header_);
      const auto named = std::count_if(directory.begin(), directory.end(),
                                       [](const Entry& entry) { return entry.key->named; });
      put16(out, pos + 12, static_cast<std::uint64_t>(named));
      put16(out, pos + 14, directory.size() - static_cast<std::uint64_t>(named));
      for (std::size_t e = 0; e < directory.size(); ++e) {
        const Entry& entry = directory[e];
        const std::uint64_t entry_pos = pos + 16 + 8 * e;
        if (entry.key->named) {
          const std::uint64_t string_pos = name_offsets_[name++];
          put32(out, entry_pos, kHighBit | string_pos);
          put16(out, string_pos, entry.key->units.size());
          for (std::size_t u = 0; u < entry.key->units.size(); ++u) {
            put16(out, string_pos + 2 + 2 * u, entry.key->units[u]);
          }
        } else {
          put32(out, entry_pos, entry.key->id);
        }
        put32(out, entry_pos + 4,
              d >= first_leaf_directory_ ? data_entries_ + 16 * entry.target
                                         : kHighBit | directory_offsets_[entry.target]);
      }
    }
    for (std::size_t i = 0; i < items_.size(); ++i) {
      const ResourceLeafView& leaf = *items_[i].leaf;
      const std::uint64_t entry = data_entries_ + 16 * i;
      put32(out, entry, rva + data_offsets_[i]);
      put32(out, entry + 4, leaf.data.size());
      put32(out, entry + 8, leaf.codepage);
      out.replace(data_offsets_[i], leaf.data.size(), leaf.data);
    }
    return out;
  }

 private:
  struct Entry {
    const Key* key;
    std::size_t target;  // a directory, or in a leaf directory an item
  };
  using Directory = std::vector<Entry>;

  const std::vector<Item>& items_;
  std::string_view root_header_;
  std::vector<Directory> directories_;
  std::size_t first_leaf_directory_ = 0;
  std::vector<std::uint64_t> directory_offsets_;
  std::uint64_t data_entries_ = 0;
  std::vector<std::uint64_t> name_offsets_;
  std::vector<std::uint64_t> data_offsets_;
  std::uint64_t size_ = 0;
};

// ---------------------------------------------------------------------------
// The image around it.

struct Section {
  std::uint64_t header;  // its 40-byte entry in the section table
  std::uint32_t virtual_size;
  std::uint32_t virtual_address;
  std::uint32_t raw_size;
  std::uint32_t raw_pointer;
  std::uint32_t characteristics;

  // What the loader maps: the virtual size, or the raw size when that is zero.
  std::uint64_t mapped_size() const { return virtual_size != 0 ? virtual_size : raw_size; }
  std::uint64_t raw_end() const { return std::uint64_t{raw_pointer} + raw_size; }
};

struct Headers {
  std::uint64_t file_header = 0;  // after "PE\0\0"
  std::uint64_t optional = 0;
  std::uint64_t optional_end = 0;
  std::uint64_t directories = 0;
  std::uint32_t section_alignment = 0;
  std::uint32_t file_alignment = 0;
  std::uint32_t size_of_headers = 0;
  std::uint64_t section_table = 0;
  std::vector<Section> sections;

  std::uint64_t section_count_field() const { return file_header + 2; }
  std::uint64_t size_of_image_field() const { return optional + 56; }
  std::uint64_t checksum_field() const { return optional + 64; }
  std::uint64_t table_end() const { return section_table + kSectionHeaderBytes * sections.size(); }
  // A data directory entry, when the optional header holds it; beyond that
  // lies the section table.
  std::optional<std::uint64_t> slot(std::size_t index) const {
    const std::uint64_t pos = directories + 8 * index;
    if (pos + 8 > optional_end) return std::nullopt;
    return pos;
  }
  // Where the sections' raw data ends; anything after it is overlay.
  std::uint64_t data_end() const {
    std::uint64_t end = 0;
    for (const Section& section : sections) {
      if (section.raw_size != 0) end = std::max(end, section.raw_end());
    }
    return end;
  }
};

Headers headers_of(std::string_view image) {
  Headers headers;
  const std::uint64_t pe = u32_at(image, 60);
  headers.file_header = pe + 4;
  const std::uint16_t section_count = u16_at(image, pe + 6);
  headers.optional = pe + 24;
  headers.optional_end = headers.optional + u16_at(image, pe + 20);
  switch (u16_at(image, headers.optional)) {
    case 0x10B:
      headers.directories = headers.optional + 96;
      break;
    case 0x20B:
      headers.directories = headers.optional + 112;
      break;
    default:
      throw ValidationError("Unsupported PE optional header");
  }
  headers.section_alignment = u32_at(image, headers.optional + 32);
  headers.file_alignment = u32_at(image, headers.optional + 36);
  headers.size_of_headers = u32_at(image, headers.optional + 60);
  // The bounds the format sets; they also bound the padding a rewrite adds.
  const auto power_of_two = [](std::uint32_t value) {
    return value != 0 && (value & (value - 1)) == 0;
  };
  if (!power_of_two(headers.file_alignment) || headers.file_alignment > kMaxFileAlignment ||
      !power_of_two(headers.section_alignment) ||
      headers.section_alignment < headers.file_alignment) {
    throw ValidationError("The PE image declares an invalid section or file alignment");
  }
  headers.section_table = headers.optional_end;
  for (std::uint64_t i = 0; i < section_count; ++i) {
    const std::uint64_t entry = headers.section_table + kSectionHeaderBytes * i;
    headers.sections.push_back(Section{entry, u32_at(image, entry + 8), u32_at(image, entry + 12),
                                       u32_at(image, entry + 16), u32_at(image, entry + 20),
                                       u32_at(image, entry + 36)});
  }
  return headers;
}

// The section the reader finds an RVA in: the first in table order whose
// span holds it.
std::optional<std::size_t> section_holding(const Headers& headers, std::uint64_t rva) {
  for (std::size_t i = 0; i < headers.sections.size(); ++i) {
    const Section& section = headers.sections[i];
    if (rva >= section.virtual_address &&
        rva - section.virtual_address <
            std::max<std::uint64_t>(section.virtual_size, section.raw_size)) {
      return i;
    }
  }
  return std::nullopt;
}

// Whether a data directory other than the resource table points into the
// section, which then holds more than the table and must not be overwritten.
bool holds_other_data(std::string_view image, const Headers& headers, const Section& section) {
  for (std::size_t index = 0; index < kDirectorySlots; ++index) {
    if (index == kResourceSlot || index == kSecuritySlot) continue;
    const auto slot = headers.slot(index);
    if (!slot) break;
    const std::uint64_t rva = u32_at(image, *slot);
    const std::uint64_t size = u32_at(image, *slot + 4);
    if (rva == 0 || size == 0) continue;
    if (rva < section.virtual_address + section.mapped_size() &&
        section.virtual_address < rva + size) {
      return true;
    }
  }
  return false;
}

// The PE checksum: the 16-bit little-endian words of the file added with
// end-around carry, the checksum field counting as zero, plus the file's
// length. An odd last byte is a word of its own.
std::uint32_t pe_checksum(std::string_view bytes, std::uint64_t checksum_field) {
  std::uint64_t sum = 0;
  const std::size_t size = bytes.size();
  for (std::size_t i = 0; i < size; i += 2) {
    std::uint64_t word = static_cast<unsigned char>(bytes[i]);
    if (i + 1 < size) word |= std::uint64_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    sum += word;
  }
  // The checksum field's own words are taken back out; a ones' complement
  // sum does not depend on the order its terms are added in.
  for (std::uint64_t i = checksum_field; i < checksum_field + 4; ++i) {
    const std::uint64_t byte = static_cast<unsigned char>(bytes[i]);
    sum -= (i % 2 == 0) ? byte : byte << 8;
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint32_t>(sum + size);
}

// Where the certificate table lies, when the security directory names one.
struct Certificate {
  std::uint64_t slot;
  std::uint64_t offset;
};

std::optional<Certificate> certificate_of(std::string_view image, const Headers& headers) {
  const auto slot = headers.slot(kSecuritySlot);
  if (!slot) return std::nullopt;
  const std::uint64_t offset = u32_at(image, *slot);
  const std::uint64_t size = u32_at(image, *slot + 4);
  if (offset == 0 && size == 0) return std::nullopt;
  // Signing tools append the table to the finished image; one anywhere else
  // cannot be removed without moving what follows it.
  if (offset + size != image.size() || offset < std::max(headers.data_end(), headers.table_end())) {
    throw ValidationError("The certificate table of the PE image does not end the file");
  }
  return Certificate{*slot, offset};
}

// Where the new section goes.
struct Placement {
  std::uint64_t rva = 0;
  std::uint64_t raw = 0;     // file position of its raw data
  std::uint64_t header = 0;  // its section table entry
  std::uint64_t size_of_image = 0;
  bool moved = false;
};

// The old section's place, when the old section starts with the table,
// nothing else lives in it, and the new one fits before whatever follows
// it in memory and in the file (overlay included: only a section at the
// very end of the file may grow). `out` is the image without its
// certificate table, and is prepared for the section's bytes.
std::optional<Placement> place_in_old_section(std::string_view image, const Headers& headers,
                                              const Section& old, std::uint64_t table_rva,
                                              std::uint64_t content, std::string& out) {
  if (old.virtual_address != table_rva || holds_other_data(image, headers, old))
    return std::nullopt;
  const std::uint64_t raw_size = align_up(content, headers.file_alignment);
  std::uint64_t next_rva = kNoLimit;
  std::uint64_t next_raw = kNoLimit;
  for (const Section& other : headers.sections) {
    if (other.virtual_address > old.virtual_address) {
      next_rva = std::min<std::uint64_t>(next_rva, other.virtual_address);
    }
    if (other.raw_size != 0 && other.raw_pointer > old.raw_pointer) {
      next_raw = std::min<std::uint64_t>(next_raw, other.raw_pointer);
    }
  }
  if (next_raw == kNoLimit && out.size() > headers.data_end()) next_raw = headers.data_end();
  const std::uint64_t virtual_room = next_rva - old.virtual_address;
  const std::uint64_t file_room = next_raw - old.raw_pointer;
  if (content > virtual_room || raw_size > virtual_room || raw_size > file_room ||
      old.virtual_address + align_up(content, headers.section_alignment) > kImageLimit ||
      old.raw_pointer + raw_size > kImageLimit) {
    return std::nullopt;
  }

  const std::uint64_t start = old.raw_pointer;
  const std::uint64_t end = start + raw_size;
  if (next_raw == kNoLimit) {
    out.resize(end, '\0');  // the file ends with this section
  } else {
    // The rest of the old raw data is cleared, not left as stale bytes.
    const std::uint64_t clear_end =
        std::min({std::max(end, old.raw_end()), next_raw, std::uint64_t{out.size()}});
    if (out.size() < end) out.resize(end, '\0');
    if (clear_end > start) out.replace(start, clear_end - start, clear_end - start, '\0');
  }
  Placement placement{old.virtual_address, start, old.header,
                      u32_at(image, headers.size_of_image_field()), false};
  if (next_rva == kNoLimit) {
    placement.size_of_image = align_up(old.virtual_address + content, headers.section_alignment);
  }
  return placement;
}

// A new last section: contiguous with the others in memory, as the loader
// demands, and after everything in the file. Its table entry is written
// but for the sizes.
Placement place_at_end(const Headers& headers, std::uint32_t characteristics, std::uint64_t content,
                       std::string& out) {
  const std::uint64_t raw_size = align_up(content, headers.file_alignment);
  std::uint64_t memory_end = headers.size_of_headers;
  std::uint64_t first_raw = headers.size_of_headers;
  for (const Section& section : headers.sections) {
    memory_end = std::max(memory_end, section.virtual_address + section.mapped_size());
    if (section.raw_size != 0) first_raw = std::min<std::uint64_t>(first_raw, section.raw_pointer);
  }
  Placement placement;
  placement.moved = true;
  placement.rva = align_up(memory_end, headers.section_alignment);
  placement.raw =
      align_up(std::max(std::uint64_t{out.size()}, headers.data_end()), headers.file_alignment);
  if (headers.section_alignment < kPageSize) {
    // Below a page, Windows maps the file as it lies: offsets equal RVAs,
    // so the file is padded up to the section's address. Padding beyond the
    // size of the image itself would come of a damaged address.
    if (placement.raw > placement.rva || placement.rva - placement.raw > out.size()) {
      throw ValidationError(
          "The resource section cannot be placed: the image is mapped as its file lies, and "
          "its file does not reach the end of the image in memory");
    }
    placement.raw = placement.rva;
  }
  const std::uint64_t virtual_end = placement.rva + align_up(content, headers.section_alignment);
  if (virtual_end > kImageLimit || placement.raw + raw_size > kImageLimit) {
    throw ValidationError("The resource section does not fit in a PE image");
  }
  placement.size_of_image = virtual_end;

  placement.header = headers.table_end();
  const std::uint64_t header_end = placement.header + kSectionHeaderBytes;
  if (headers.sections.size() >= 0xFFFF || header_end > first_raw || header_end > out.size() ||
      out.find_first_not_of('\0', placement.header) < header_end) {
    throw ValidationError(
        "The resource section must move to the end of the image, but the "
        "PE headers have no free room for another section header");
  }
  out.replace(placement.header, 8, std::string_view(".rsrc\0\0\0", 8));
  put32(out, placement.header + 12, placement.rva);
  put32(out, placement.header + 20, placement.raw);
  put32(out, placement.header + 36, characteristics);
  put16(out, headers.section_count_field(), headers.sections.size() + 1);
  out.resize(placement.raw + raw_size, '\0');
  return placement;
}

}  // namespace

ResourceRewrite replace_resources(std::string_view image,
                                  const std::vector<ResourceLeafView>& leaves) {
  resource_leaves(image);  // refuses a malformed image as the reader does
  const Headers headers = headers_of(image);
  const auto resource_slot = headers.slot(kResourceSlot);
  if (!resource_slot) {
    throw ValidationError("The PE optional header has no entry for the resource table");
  }
  const std::uint64_t old_rva = u32_at(image, *resource_slot);
  const std::uint64_t old_size = u32_at(image, *resource_slot + 4);
  const Section* old = nullptr;
  std::string root_header(12, '\0');  // characteristics, time stamp, version
  if (old_rva != 0 && old_size != 0) {
    const auto index = section_holding(headers, old_rva);
    if (!index) throw ValidationError("Unmapped resource RVA");  // the reader has mapped it
    old = &headers.sections[*index];
    const std::uint64_t root = old->raw_pointer + (old_rva - old->virtual_address);
    check_field(image, root, 12);
    root_header = image.substr(root, 12);
  }

  const std::vector<Item> items = ordered_items(leaves);
  const SectionLayout layout(items, root_header);
  const std::uint64_t content = layout.size();

  ResourceRewrite result;
  const std::optional<Certificate> certificate = certificate_of(image, headers);
  result.signature_removed = certificate.has_value();
  std::string& out = result.image;
  out.assign(certificate ? image.substr(0, certificate->offset) : image);
  // New raw data goes after the old; a section that claims data beyond the
  // end of the file would put it at an offset the file never reaches.
  if (headers.data_end() > out.size()) {
    throw ValidationError(
        "The raw data of a section of the PE image lies past the end of the file");
  }

  std::optional<Placement> placement;
  if (old) placement = place_in_old_section(image, headers, *old, old_rva, content, out);
  if (!placement) {
    placement =
        place_at_end(headers, old ? old->characteristics : kResourceCharacteristics, content, out);
  }
  result.section_moved = placement->moved;

  const std::string bytes = layout.bytes(static_cast<std::uint32_t>(placement->rva));
  out.replace(placement->raw, bytes.size(), bytes);
  put32(out, placement->header + 8, content);
  put32(out, placement->header + 16, align_up(content, headers.file_alignment));
  put32(out, headers.size_of_image_field(), placement->size_of_image);
  put32(out, *resource_slot, placement->rva);
  put32(out, *resource_slot + 4, content);
  if (certificate) put(out, certificate->slot, 0, 8);
  put32(out, headers.checksum_field(), pe_checksum(out, headers.checksum_field()));

  // What the reader finds must be what was asked for: a layout fault here
  // would otherwise reach a user as a DLL that Windows cannot use.
  const std::vector<ResourceLeafView> written = resource_leaves(out);
  const bool faithful = written.size() == items.size() &&
                        std::equal(written.begin(), written.end(), items.begin(),
                                   [](const ResourceLeafView& got, const Item& item) {
                                     const ResourceLeafView& want = *item.leaf;
                                     return got.type == want.type && got.name == want.name &&
                                            got.language == want.language &&
                                            got.codepage == want.codepage && got.data == want.data;
                                   });
  if (!faithful) {
    throw ValidationError("The rewritten resource section does not read back as written");
  }
  return result;
}

}  // namespace olva::pe
