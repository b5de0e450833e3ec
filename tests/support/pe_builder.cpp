/*
 * Builds small PE images in memory and lets tests find and patch their fields. PeBuilder's setters
 * only collect resources, extra sections and header room. build() lays out the resource section,
 * computes sizes and addresses, then writes headers and sections front to back. It notes in
 * PeImage where the structures landed; resource positions start relative to their section and
 * become file positions at the end. Tests look up directories and entries there and read or change
 * fields through the u16 and u32 accessors.
 */
#include "support/pe_builder.h"

#include <algorithm>
#include <stdexcept>

#include "base/text.h"

namespace olva::test {
namespace {

constexpr std::uint32_t kSectionAlignment = 0x1000;
constexpr std::uint32_t kFileAlignment = 0x200;
// Leaves room for the 64-byte DOS header, whose last field points here.
constexpr std::uint32_t kHeaderPosition = 0x80;
constexpr std::uint32_t kTextRva = 0x1000;
// In a resource directory entry this bit marks an offset: to a name string in the first field, to
// a subdirectory in the second. Without it they are a numeric id and the offset of a data entry.
constexpr std::uint32_t kHighBit = 0x80000000u;

// Rounds up to a multiple: with boundary 0x200, 0x201 becomes 0x400, while 0x200 and 0 stay.
std::size_t align_up(std::size_t value, std::size_t boundary) {
  return (value + boundary - 1) / boundary * boundary;
}

// Appends little-endian fields.
struct Writer {
  std::string out;

  void u8(std::uint8_t value) { out += static_cast<char>(value); }
  void u16(std::uint16_t value) {
    u8(static_cast<std::uint8_t>(value));
    u8(static_cast<std::uint8_t>(value >> 8));
  }
  void u32(std::uint32_t value) {
    u16(static_cast<std::uint16_t>(value));
    u16(static_cast<std::uint16_t>(value >> 16));
  }
  void u64(std::uint64_t value) {
    u32(static_cast<std::uint32_t>(value));
    u32(static_cast<std::uint32_t>(value >> 32));
  }
  void raw(std::string_view bytes) { out += bytes; }
  // Never shortens: a size already passed leaves the output as it is.
  void pad_to(std::size_t size) { out.resize(std::max(out.size(), size), '\0'); }
  void align(std::size_t boundary) { pad_to(align_up(out.size(), boundary)); }
};

// Overwrites bytes that must already exist, as operator[] does not check the position.
void put_u16(std::string& bytes, std::size_t pos, std::uint16_t value) {
  for (int i = 0; i < 2; ++i) bytes[pos + i] = static_cast<char>(value >> (8 * i));
}
void put_u32(std::string& bytes, std::size_t pos, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[pos + i] = static_cast<char>(value >> (8 * i));
}

std::vector<std::uint16_t> version_numbers(std::string_view text) {
  std::vector<std::uint16_t> numbers;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    numbers.push_back(
        static_cast<std::uint16_t>(std::stoul(std::string(text.substr(start, dot - start)))));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (numbers.size() != 4) throw std::invalid_argument("A version has four numbers");
  return numbers;
}

// The resource section, laid out as compilers do: all directories level by
// level, then the data entries, the name strings and the aligned data.
struct ResourceSection {
  std::string bytes;
  std::vector<PeImage::Directory> directories;  // positions relative to the section
  std::vector<std::size_t> data_entries;
  std::vector<PeImage::NameString> names;
};

// One directory entry while the tree is planned. `target` is first an index into the plans in
// creation order, and is set anew once they are sorted.
struct Entry {
  ResourceId id;
  std::size_t target = 0;  // a directory index, or a leaf index at the third level
  const PeLeaf* leaf = nullptr;
};
// A directory before it has a position. `path` holds the ids leading to it: none for the root, the
// type at the second level, type and name at the third, whose entries are leaves.
struct Plan {
  std::vector<ResourceId> path;
  std::vector<Entry> entries;
};

// The directory below `parent` named `id`, added in order of first use.
std::size_t child(std::vector<Plan>& plans, std::size_t parent, const ResourceId& id) {
  for (const Entry& entry : plans[parent].entries) {
    if (entry.id == id) return entry.target;
  }
  // Copied, and the parent reached by index again below, because push_back may move the plans and
  // leave references dangling.
  std::vector<ResourceId> path = plans[parent].path;
  path.push_back(id);
  plans.push_back(Plan{std::move(path), {}});
  plans[parent].entries.push_back({id, plans.size() - 1, nullptr});
  return plans.size() - 1;
}

// Works in passes, since tables point forward to things placed later: plan the tree, fix the
// positions of directories and data entries, append names and data, then fill in the directory
// fields.
ResourceSection lay_out_resources(const std::vector<PeLeaf>& leaves, std::uint32_t rva) {
  std::vector<Plan> plans(1);
  for (const PeLeaf& leaf : leaves) {
    const std::size_t type = child(plans, 0, leaf.type);
    const std::size_t name = child(plans, type, leaf.name);
    // Types and names are merged through child(), but leaves are not: the same language twice
    // gives two entries.
    plans[name].entries.push_back({leaf.language, 0, &leaf});
  }
  // Directories level by level; leaves depth first, the order they are read in.
  std::stable_sort(plans.begin() + 1, plans.end(),
                   [](const Plan& a, const Plan& b) { return a.path.size() < b.path.size(); });
  for (Plan& plan : plans) {
    for (Entry& entry : plan.entries) {
      // Third-level entries are leaves and have no directory to look up.
      if (plan.path.size() == 2) continue;
      std::vector<ResourceId> path = plan.path;
      path.push_back(entry.id);
      entry.target = static_cast<std::size_t>(
          std::find_if(plans.begin(), plans.end(), [&](const Plan& p) { return p.path == path; }) -
          plans.begin());
    }
  }
  std::vector<const PeLeaf*> order;
  // Takes itself as a parameter, as a lambda cannot otherwise recurse. Leaves added as (type 6,
  // name 1), (16, 1), (6, 2) are numbered (6, 1), (6, 2), (16, 1).
  auto collect = [&](auto& self, std::size_t index) -> void {
    for (Entry& entry : plans[index].entries) {
      if (plans[index].path.size() == 2) {
        entry.target = order.size();
        order.push_back(entry.leaf);
      } else {
        self(self, entry.target);
      }
    }
  };
  collect(collect, 0);

  ResourceSection section;
  std::size_t next = 0;
  for (const Plan& plan : plans) {
    section.directories.push_back(
        {plan.path, static_cast<std::uint32_t>(next), next, plan.entries.size()});
    // A directory is a 16-byte header plus 8 bytes per entry. A single leaf gives directories at
    // 0, 24 and 48 and its data entry at 72, so names and data start at 88.
    next += 16 + 8 * plan.entries.size();
  }
  for (std::size_t i = 0; i < order.size(); ++i) section.data_entries.push_back(next + 16 * i);
  next += 16 * order.size();

  Writer w;
  // Reserves the tables as zeros; their fields are patched once names and data have positions.
  w.pad_to(next);
  // The first field of each entry, indexed like `plans` and its entries.
  std::vector<std::vector<std::uint32_t>> name_fields;
  for (const Plan& plan : plans) {
    name_fields.emplace_back();
    for (const Entry& entry : plan.entries) {
      if (const auto* number = std::get_if<std::uint32_t>(&entry.id)) {
        name_fields.back().push_back(*number);
        continue;
      }
      const std::string units = utf16le(std::get<std::string>(entry.id));
      section.names.push_back({entry.id, w.out.size()});
      name_fields.back().push_back(kHighBit | static_cast<std::uint32_t>(w.out.size()));
      // The length counts UTF-16 units, not bytes, and no terminator follows.
      w.u16(static_cast<std::uint16_t>(units.size() / 2));
      w.raw(units);
    }
  }
  for (std::size_t i = 0; i < order.size(); ++i) {
    // Must come before the size is read below, which is where the data will start.
    w.align(8);
    const std::size_t pos = section.data_entries[i];
    // Data entries hold an RVA, hence the added `rva`; directory and name offsets are relative to
    // the section. The fourth field is reserved and stays zero.
    put_u32(w.out, pos, rva + static_cast<std::uint32_t>(w.out.size()));
    put_u32(w.out, pos + 4, static_cast<std::uint32_t>(order[i]->data.size()));
    put_u32(w.out, pos + 8, order[i]->codepage);
    w.raw(order[i]->data);
  }
  for (std::size_t d = 0; d < plans.size(); ++d) {
    const Plan& plan = plans[d];
    // Skips characteristics, time stamp and version, which stay zero, to reach the two counts.
    std::size_t pos = section.directories[d].pos + 12;
    const auto named = std::count_if(plan.entries.begin(), plan.entries.end(), [](const Entry& e) {
      return std::holds_alternative<std::string>(e.id);
    });
    // Named entries are counted first. The entries keep the order they were added in, so named ids
    // must be added before numbered ones for the counts to describe the list.
    put_u16(w.out, pos, static_cast<std::uint16_t>(named));
    put_u16(w.out, pos + 2, static_cast<std::uint16_t>(plan.entries.size() - named));
    pos += 4;
    for (std::size_t i = 0; i < plan.entries.size(); ++i, pos += 8) {
      const std::size_t target = plan.entries[i].target;
      put_u32(w.out, pos, name_fields[d][i]);
      // At the third level `target` indexes the data entries; above it, the directories, marked by
      // the high bit.
      put_u32(w.out, pos + 4,
              plan.path.size() == 2 ? static_cast<std::uint32_t>(section.data_entries[target])
                                    : kHighBit | section.directories[target].offset);
    }
  }
  section.bytes = std::move(w.out);
  return section;
}

}  // namespace

// Adds neither a byte order mark nor a terminator; callers write lengths or zeros themselves.
std::string utf16le(std::string_view utf8) {
  Writer w;
  for (char16_t unit : text::utf8_to_utf16(utf8)) w.u16(unit);
  return w.out;
}

std::string version_record(std::string_view file_version, std::string_view key,
                           std::uint32_t signature) {
  const auto v = version_numbers(file_version);
  const std::uint32_t ms = static_cast<std::uint32_t>(v[0]) << 16 | v[1];
  const std::uint32_t ls = static_cast<std::uint32_t>(v[2]) << 16 | v[3];
  Writer w;
  w.u16(0);   // length, set below
  // The size of the 13 32-bit values written below.
  w.u16(52);  // the fixed file information
  w.u16(0);   // binary
  w.raw(utf16le(key));
  w.u16(0);
  // The fixed information must start on a 4-byte boundary: with the key VS_VERSION_INFO, header,
  // key and terminator take 38 bytes, padded to 40.
  w.align(4);
  // Product version 1.0.0.0, so that it cannot pass for the file version.
  for (std::uint32_t value :
       {signature, 0x00010000u, ms, ls, 0x00010000u, 0u, 0x3Fu, 0u, 0x40004u, 2u, 0u, 0u, 0u}) {
    w.u32(value);
  }
  // The total length is known only now; it goes into the first two bytes, low byte first.
  w.out[0] = static_cast<char>(w.out.size());
  w.out[1] = static_cast<char>(w.out.size() >> 8);
  return w.out;
}

std::string string_table_block(const std::vector<std::string>& strings) {
  if (strings.size() > 16) throw std::invalid_argument("A string table block holds 16 strings");
  Writer w;
  // A string's id follows from its place, so all 16 slots are written, unused ones as length 0.
  // {"", "File"} takes 2 + 10 + 14 * 2 = 40 bytes.
  for (std::size_t i = 0; i < 16; ++i) {
    const std::string units = i < strings.size() ? utf16le(strings[i]) : std::string();
    w.u16(static_cast<std::uint16_t>(units.size() / 2));
    w.raw(units);
  }
  return w.out;
}

// Call order matters: directories and their entries follow the first use of each id.
PeBuilder& PeBuilder::leaf(ResourceId type, ResourceId name, ResourceId language, std::string data,
                           std::uint32_t codepage) {
  leaves_.push_back(
      {std::move(type), std::move(name), std::move(language), codepage, std::move(data)});
  return *this;
}

PeBuilder& PeBuilder::version(std::string_view file_version, std::uint32_t language,
                              std::string_view key) {
  // 16 is the resource type RT_VERSION, and 1 is the name version information is stored under.
  return leaf(16u, 1u, language, version_record(file_version, key));
}

PeBuilder& PeBuilder::string_table(std::uint32_t block, const std::vector<std::string>& strings,
                                   std::uint32_t language) {
  // 6 is RT_STRING. The block number is the resource name: block 1 holds ids 0 to 15, block 2 ids
  // 16 to 31.
  return leaf(6u, block, language, string_table_block(strings));
}

PeBuilder& PeBuilder::section_after_resources(std::string name, std::string data,
                                              std::uint32_t characteristics) {
  after_resources_.push_back({std::move(name), std::move(data), characteristics});
  return *this;
}

// Leaves zero bytes behind the section table, for instance for more 40-byte section headers;
// larger values push the sections back in steps of the file alignment.
PeBuilder& PeBuilder::header_room(std::size_t bytes) {
  header_room_ = bytes;
  return *this;
}

PeImage PeBuilder::build() const {
  const bool wide = bits_ == PeBits::pe32_plus;
  // Both sizes include 16 data directories of 8 bytes: 112 + 128 and 96 + 128.
  const std::uint16_t optional_size = wide ? 240 : 224;
  const std::uint16_t section_count =
      static_cast<std::uint16_t>((leaves_.empty() ? 1 : 2) + after_resources_.size());
  const std::uint32_t rsrc_rva = kTextRva + kSectionAlignment;
  const ResourceSection rsrc =
      leaves_.empty() ? ResourceSection{} : lay_out_resources(leaves_, rsrc_rva);

  // 24 is the signature plus the file header, and each section header takes 40. PE32+ with two
  // sections ends at 128 + 24 + 240 + 80 = 472, so the headers fill 0x200 bytes.
  const std::size_t headers_end =
      kHeaderPosition + 24 + optional_size + 40 * section_count + header_room_;
  const std::uint32_t headers_size =
      static_cast<std::uint32_t>(align_up(headers_end, kFileAlignment));
  const std::uint32_t text_raw = headers_size;
  const std::uint32_t rsrc_raw = text_raw + kFileAlignment;
  const std::uint32_t rsrc_raw_size =
      static_cast<std::uint32_t>(align_up(rsrc.bytes.size(), kFileAlignment));
  const std::uint32_t rsrc_size = static_cast<std::uint32_t>(rsrc.bytes.size());

  // The sections after .rsrc: RVA and raw position of each.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> after;
  // Without resources the first extra section takes the place of .rsrc.
  std::uint32_t next_rva = static_cast<std::uint32_t>(
      leaves_.empty() ? rsrc_rva : align_up(rsrc_rva + rsrc_size, kSectionAlignment));
  std::uint32_t next_raw = rsrc_raw + rsrc_raw_size;
  for (const ExtraSection& extra : after_resources_) {
    after.emplace_back(next_rva, next_raw);
    // Memory and file positions advance by different alignments: 0x201 bytes of data move the RVA
    // by 0x1000 but the file position by 0x400.
    next_rva += static_cast<std::uint32_t>(align_up(extra.data.size(), kSectionAlignment));
    next_raw += static_cast<std::uint32_t>(align_up(extra.data.size(), kFileAlignment));
  }
  const std::uint32_t image_size = next_rva;

  PeImage image;
  Writer w;
  w.raw("MZ");
  // Offset 60 of the DOS header holds the position of the PE header.
  w.pad_to(60);
  w.u32(kHeaderPosition);
  w.pad_to(kHeaderPosition);

  image.pe_header = w.out.size();
  // The explicit length keeps the two zero bytes.
  w.raw(std::string_view("PE\0\0", 4));
  w.u16(wide ? 0x8664 : 0x14C);  // machine
  w.u16(section_count);
  w.u32(0);  // time stamp
  w.u32(0);  // symbol table
  w.u32(0);  // symbols
  w.u16(optional_size);
  w.u16(wide ? 0x2022 : 0x2102);  // an executable DLL

  image.optional_header = w.out.size();
  w.u16(wide ? 0x20B : 0x10B);
  w.u8(2);  // linker version
  w.u8(40);
  w.u32(kFileAlignment);  // size of code
  w.u32(rsrc_raw_size);   // size of initialised data
  w.u32(0);
  w.u32(0);  // no entry point: a resource-only DLL
  w.u32(kTextRva);
  // PE32+ has no base of data but an 8-byte image base, so the fields after this start at the same
  // offset in both formats.
  if (wide) {
    w.u64(0x180000000);
  } else {
    w.u32(rsrc_rva);  // base of data
    w.u32(0x10000000);
  }
  w.u32(kSectionAlignment);
  w.u32(kFileAlignment);
  for (std::uint16_t v : {4, 0, 0, 0, 5, 2}) w.u16(v);  // OS, image and subsystem versions
  w.u32(0);
  w.u32(image_size);
  w.u32(headers_size);
  w.u32(0);  // checksum
  w.u16(2);  // Windows GUI
  w.u16(0);  // DLL characteristics
  // Stack reserve and commit, then heap reserve and commit; 8 bytes each in PE32+, which accounts
  // for the 16 bytes between the two header sizes.
  for (std::uint64_t v : {0x200000, 0x1000, 0x100000, 0x1000}) {
    wide ? w.u64(v) : w.u32(static_cast<std::uint32_t>(v));
  }
  w.u32(0);   // loader flags
  w.u32(16);  // data directories
  const std::size_t data_directories = w.out.size();
  w.pad_to(data_directories + 16 * 8);
  // The resource table is directory 2 and the security table directory 4, at 8 bytes each. The
  // latter stays zero: the image is unsigned.
  image.resource_table = data_directories + 16;
  image.security_table = data_directories + 32;
  if (!leaves_.empty()) {
    put_u32(w.out, image.resource_table, rsrc_rva);
    put_u32(w.out, image.resource_table + 4, rsrc_size);
  }

  auto section = [&](std::string_view name, std::uint32_t virtual_size, std::uint32_t rva,
                     std::uint32_t raw_size, std::uint32_t raw, std::uint32_t flags) {
    image.sections.push_back(w.out.size());
    w.raw(name);
    // Fills the name field with zeros but cannot cut it, so a name must fit in 8 bytes or the
    // fields after it shift.
    w.pad_to(image.sections.back() + 8);
    for (std::uint32_t v : {virtual_size, rva, raw_size, raw, 0u, 0u}) w.u32(v);
    w.u32(0);  // relocation and line number counts
    w.u32(flags);
  };
  // The flags mark .text as code to read and execute, .rsrc as initialised data to read.
  section(".text", 16, kTextRva, kFileAlignment, text_raw, 0x60000020);
  if (!leaves_.empty()) section(".rsrc", rsrc_size, rsrc_rva, rsrc_raw_size, rsrc_raw, 0x40000040);
  for (std::size_t i = 0; i < after_resources_.size(); ++i) {
    const ExtraSection& extra = after_resources_[i];
    const auto size = static_cast<std::uint32_t>(extra.data.size());
    section(extra.name, size, after[i].first,
            static_cast<std::uint32_t>(align_up(size, kFileAlignment)), after[i].second,
            extra.characteristics);
  }

  // Also covers the header room with zeros.
  w.pad_to(text_raw);
  // 0xC3 is the x86 return instruction; 16 matches the virtual size in the section header.
  w.raw(std::string(16, '\xC3'));
  w.pad_to(rsrc_raw);
  if (!leaves_.empty()) {
    w.raw(rsrc.bytes);
    // Padding each section brings the output to the file position computed for the next one.
    w.align(kFileAlignment);
  }
  for (const ExtraSection& extra : after_resources_) {
    w.raw(extra.data);
    w.align(kFileAlignment);
  }

  image.bytes = std::move(w.out);
  // An RVA in a data entry becomes a file position by subtracting resource_rva and adding
  // resource_base.
  image.resource_base = leaves_.empty() ? 0 : rsrc_raw;
  image.resource_rva = leaves_.empty() ? 0 : rsrc_rva;
  image.resource_size = leaves_.empty() ? 0 : rsrc_size;
  for (PeImage::Directory dir : rsrc.directories) {
    // Only `pos` moves; `offset` stays relative to the section, as directory entries store it.
    dir.pos += rsrc_raw;
    image.directories.push_back(std::move(dir));
  }
  for (std::size_t pos : rsrc.data_entries) image.data_entries.push_back(rsrc_raw + pos);
  for (PeImage::NameString name : rsrc.names) {
    name.pos += rsrc_raw;
    image.names.push_back(std::move(name));
  }
  return image;
}

// An empty path finds the root; {6u, 1u} finds the languages of string block 1.
const PeImage::Directory& PeImage::directory(const std::vector<ResourceId>& path) const {
  for (const Directory& dir : directories) {
    if (dir.path == path) return dir;
  }
  throw std::out_of_range("No resource directory at that path");
}

std::size_t PeImage::entry(const std::vector<ResourceId>& path, std::size_t index) const {
  const Directory& dir = directory(path);
  if (index >= dir.entries) throw std::out_of_range("No such resource directory entry");
  // Points at the entry's id field; its target field is 4 bytes further.
  return dir.pos + 16 + 8 * index;
}

std::uint16_t PeImage::u16(std::size_t pos) const {
  // The unsigned casts stop a byte such as 0x80 from being sign-extended into the upper bits; at()
  // throws past the end.
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes.at(pos)) |
                                    static_cast<unsigned char>(bytes.at(pos + 1)) << 8);
}

std::uint32_t PeImage::u32(std::size_t pos) const {
  return u16(pos) | static_cast<std::uint32_t>(u16(pos + 2)) << 16;
}

// Never grows the image: a position past the end throws.
void PeImage::set_u16(std::size_t pos, std::uint16_t value) {
  bytes.at(pos) = static_cast<char>(value);
  bytes.at(pos + 1) = static_cast<char>(value >> 8);
}

void PeImage::set_u32(std::size_t pos, std::uint32_t value) {
  set_u16(pos, static_cast<std::uint16_t>(value));
  set_u16(pos + 2, static_cast<std::uint16_t>(value >> 16));
}

}  // namespace olva::test
