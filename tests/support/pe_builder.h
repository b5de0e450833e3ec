// Writes small 32- and 64-bit PE images with a resource section, for tests.
//
// The builder lays an image out the way linkers do (DOS header, PE header,
// optional header with 16 data directories, a .text and a .rsrc section) and
// returns the bytes together with the positions of the fields a test may
// want to break: every header field is reachable through those positions and
// the set_u16 / set_u32 patchers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace olva::test {

// A number (ID entry) or a text (named entry); the same type as the
// reader's resource identifier.
using ResourceId = std::variant<std::uint32_t, std::string>;

enum class PeBits { pe32, pe32_plus };
inline void PrintTo(PeBits bits, std::ostream* out) {
  *out << (bits == PeBits::pe32 ? "PE32" : "PE32+");
}

struct PeLeaf {
  ResourceId type;
  ResourceId name;
  ResourceId language;
  std::uint32_t codepage = 0;
  std::string data;
};

struct PeImage {
  struct Directory {
    std::vector<ResourceId> path;  // names from the root; empty for the root
    std::uint32_t offset = 0;      // relative to the resource section
    std::size_t pos = 0;           // in the file
    std::size_t entries = 0;       // number of entries
  };
  struct NameString {
    ResourceId name;
    std::size_t pos = 0;  // of the unit count; the units follow
  };

  std::string bytes;
  std::size_t pe_header = 0;          // "PE\0\0"; the u32 at 60 points here
  std::size_t optional_header = 0;    // its magic
  std::size_t resource_table = 0;     // RVA and size of the resource data directory
  std::size_t security_table = 0;     // file offset and size of the certificate table
  std::vector<std::size_t> sections;  // each 40-byte section table entry
  std::size_t resource_base = 0;      // file position of the resource section
  std::uint32_t resource_rva = 0;
  std::uint32_t resource_size = 0;
  std::vector<Directory> directories;     // root first, then level by level
  std::vector<std::size_t> data_entries;  // 16-byte data entries, in leaf order
  std::vector<NameString> names;          // stored strings of named entries

  // The directory reached by `path`; throws std::out_of_range when absent.
  const Directory& directory(const std::vector<ResourceId>& path) const;
  // The file position of entry `index` of the directory at `path`.
  std::size_t entry(const std::vector<ResourceId>& path, std::size_t index) const;

  std::uint16_t u16(std::size_t pos) const;
  std::uint32_t u32(std::size_t pos) const;
  void set_u16(std::size_t pos, std::uint16_t value);
  void set_u32(std::size_t pos, std::uint32_t value);
};

class PeBuilder {
 public:
  explicit PeBuilder(PeBits bits = PeBits::pe32_plus) : bits_(bits) {}

  // Leaves are stored in the order added: types in order of first
  // appearance, within a type its names likewise, then languages. Named and
  // ID entries are not sorted, so a test controls the stored order.
  PeBuilder& leaf(ResourceId type, ResourceId name, ResourceId language, std::string data,
                  std::uint32_t codepage = 0);
  // A version resource (type 16, name 1) with the given file version.
  PeBuilder& version(std::string_view file_version, std::uint32_t language = 1033,
                     std::string_view key = "VS_VERSION_INFO");
  // A string table block (type 6) of up to 16 strings.
  PeBuilder& string_table(std::uint32_t block, const std::vector<std::string>& strings,
                          std::uint32_t language = 1033);

  // A section after .rsrc holding `data`, as .reloc follows .rsrc in linked
  // DLLs. Sections are added in order, each contiguous with the one before.
  PeBuilder& section_after_resources(std::string name, std::string data,
                                     std::uint32_t characteristics = 0x42000040);

  // At least `bytes` of zero room after the section table, within
  // SizeOfHeaders (which grows to hold it), where a tool can add a section.
  PeBuilder& header_room(std::size_t bytes);

  // Without leaves the image has no .rsrc section and a zero resource table.
  PeImage build() const;

 private:
  struct ExtraSection {
    std::string name;
    std::string data;
    std::uint32_t characteristics;
  };
  PeBits bits_;
  std::vector<PeLeaf> leaves_;
  std::vector<ExtraSection> after_resources_;
  std::size_t header_room_ = 0;
};

// UTF-8 text as UTF-16LE bytes, without a terminator.
std::string utf16le(std::string_view utf8);
// A VS_VERSIONINFO record holding only the fixed file information. The file
// version is four dotted numbers; the product version is 1.0.0.0.
std::string version_record(std::string_view file_version, std::string_view key = "VS_VERSION_INFO",
                           std::uint32_t signature = 0xFEEF04BD);
// A string table block: 16 length-prefixed UTF-16 strings, missing ones empty.
std::string string_table_block(const std::vector<std::string>& strings);

}  // namespace olva::test
