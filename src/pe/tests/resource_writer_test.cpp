// The resource section writer. Every rewrite is read back by our reader and
// by pefile, an independent one, and every byte the rewrite has no business
// with is compared with the original image.
#include "pe/resource_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "sample_image.h"
#include "support/expect_error.h"
#include "support/pe_builder.h"
#include "support/temp_folder.h"

namespace olva::pe {
namespace {

namespace fs = std::filesystem;
using test::PeBits;
using test::PeBuilder;
using test::PeImage;

// at() makes a short image throw std::out_of_range instead of being read past its end. Going
// through unsigned char keeps a byte such as 0x80 from being sign-extended over the other half.
std::uint16_t u16(std::string_view bytes, std::size_t pos) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes.at(pos)) |
                                    static_cast<unsigned char>(bytes.at(pos + 1)) << 8);
}
std::uint32_t u32(std::string_view bytes, std::size_t pos) {
  return u16(bytes, pos) | static_cast<std::uint32_t>(u16(bytes, pos + 2)) << 16;
}
// Works for any nonzero boundary, power of two or not: align_up(3000, 512) is 3511 / 512 * 512 =
// 3072, and a multiple stays as it is.
std::uint64_t align_up(std::uint64_t value, std::uint64_t boundary) {
  return (value + boundary - 1) / boundary * boundary;
}

// Where an image keeps what a rewrite may change, found without the writer.
struct Layout {
  struct Section {
    std::size_t header;
    std::uint32_t virtual_size;
    std::uint32_t virtual_address;
    std::uint32_t raw_size;
    std::uint32_t raw;
  };
  std::size_t pe = 0;
  std::size_t optional = 0;
  std::size_t directories = 0;
  std::size_t table = 0;
  std::uint32_t file_alignment = 0;
  std::uint32_t section_alignment = 0;
  std::uint32_t size_of_headers = 0;
  std::vector<Section> sections;

  std::size_t size_of_image() const { return optional + 56; }
  std::size_t checksum() const { return optional + 64; }
  // Directory entries are 8 bytes, an address and a size: resources are entry 2, certificates
  // entry 4, relocations entry 5.
  std::size_t resource_slot() const { return directories + 16; }
  // The address in this entry is a file offset, not an RVA, so expect_rest_unchanged can use it as
  // the end of the unsigned image.
  std::size_t security_slot() const { return directories + 32; }
  std::size_t relocation_slot() const { return directories + 40; }
  std::size_t table_end() const { return table + 40 * sections.size(); }

  // The section whose span holds `rva`; npos for none.
  std::size_t holding(std::uint32_t rva) const {
    for (std::size_t i = 0; i < sections.size(); ++i) {
      const Section& s = sections[i];
      // The first test keeps the unsigned subtraction from wrapping. The larger of the two sizes
      // counts: a section at 0x1000 with virtual size 0x10 and raw size 0x200 holds 0x11FF but not
      // 0x1200.
      if (rva >= s.virtual_address &&
          rva - s.virtual_address < std::max(s.virtual_size, s.raw_size)) {
        return i;
      }
    }
    return std::string::npos;
  }
  std::size_t data_end() const {
    std::size_t end = 0;
    for (const Section& s : sections) {
      // A section without raw data takes no room in the file, so its offset must not count. What
      // follows the result is the overlay or the certificate table.
      if (s.raw_size != 0) end = std::max<std::size_t>(end, s.raw + s.raw_size);
    }
    return end;
  }
};

Layout layout_of(std::string_view image) {
  // Walks the headers by fixed offsets and checks no signature, so it is meant for images known to
  // be well formed; a truncated one throws from u16.
  Layout layout;
  layout.pe = u32(image, 60);
  layout.optional = layout.pe + 24;
  // 0x20B marks PE32+, whose wider fields push the data directories from offset 96 of the optional
  // header to 112.
  layout.directories = layout.optional + (u16(image, layout.optional) == 0x20B ? 112 : 96);
  layout.table = layout.optional + u16(image, layout.pe + 20);
  layout.section_alignment = u32(image, layout.optional + 32);
  layout.file_alignment = u32(image, layout.optional + 36);
  layout.size_of_headers = u32(image, layout.optional + 60);
  for (std::size_t i = 0; i < u16(image, layout.pe + 6); ++i) {
    const std::size_t header = layout.table + 40 * i;
    layout.sections.push_back({header, u32(image, header + 8), u32(image, header + 12),
                               u32(image, header + 16), u32(image, header + 20)});
  }
  return layout;
}

// Puts two lists of leaves in one order so they can be compared whatever order they came in. This
// is the order of ResourceId's own operator<, not the one a directory stores.
std::vector<ResourceLeaf> sorted(std::vector<ResourceLeaf> leaves) {
  std::sort(leaves.begin(), leaves.end(), [](const ResourceLeaf& a, const ResourceLeaf& b) {
    return std::tie(a.type, a.name, a.language) < std::tie(b.type, b.name, b.language);
  });
  return leaves;
}

// Finds the first leaf of the type and returns a reference into the vector, good until the vector
// reallocates. The throw makes a fixture without such a leaf fail the test instead of editing
// nothing.
ResourceLeaf& leaf_of(std::vector<ResourceLeaf>& leaves, const ResourceId& type) {
  const auto found = std::find_if(leaves.begin(), leaves.end(),
                                  [&](const ResourceLeaf& leaf) { return leaf.type == type; });
  if (found == leaves.end()) throw std::out_of_range("no leaf of that type");
  return *found;
}

// Where bytes [from, to) of two images first differ, if they do.
::testing::AssertionResult same_range(std::string_view before, std::string_view after,
                                      std::size_t from, std::size_t to, std::string_view what) {
  if (to > before.size() || to > after.size()) {
    return ::testing::AssertionFailure()
           << what << ": range [" << from << ", " << to << ") lies past the end of an image";
  }
  for (std::size_t i = from; i < to; ++i) {
    if (before[i] != after[i]) {
      return ::testing::AssertionFailure() << what << " changed at byte " << i;
    }
  }
  return ::testing::AssertionSuccess();
}

// What pefile reads in an image: {"checksum_ok", "leaves"}. A failure to run
// it (python3-pefile missing included) fails the test.
Json pefile_report(std::string_view image) {
  test::TempFolder folder;
  const fs::path path = folder / "image.dll";
  files::write_new(path, image);
  // 2>&1 mixes stderr into the output, so a Python traceback ends up in the exception below. It
  // also means that on success nothing but JSON may be printed on either stream.
  const std::string command = std::string(OLVA_PEFILE_PYTHON) + " '" + OLVA_PEFILE_SCRIPT + "' '" +
                              path.string() + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot start " + command);
  std::string output;
  char buffer[4096];
  // Drains the pipe to its end before pclose, so a report longer than the pipe's buffer cannot
  // leave the script blocked on writing.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    output.append(buffer, n);
  if (pclose(pipe) != 0) {
    throw std::runtime_error(
        "pefile could not read the image (python3-pefile comes with "
        "scripts/install-deps): " +
        output);
  }
  return json::parse(output);
}

// pefile finds the same leaves in the same stored order, the data of each
// at an RVA that is a multiple of 8, and a correct checksum.
void expect_pefile_agrees(std::string_view image) {
  const Json report = pefile_report(image);
  EXPECT_EQ(report.at("checksum_ok"), true) << "pefile finds a wrong checksum";
  Json theirs = report.at("leaves");
  // The RVA is checked here and then dropped, since the records from leaf_record carry no such
  // field and the arrays are compared whole.
  for (Json& leaf : theirs) {
    EXPECT_EQ(leaf.at("rva").get<std::uint64_t>() % 8, 0u) << leaf.dump();
    leaf.erase("rva");
  }
  // Neither list is sorted, so the comparison covers the stored order as well as the content.
  Json ours = Json::array();
  for (const ResourceLeafView& leaf : resource_leaves(image)) ours.push_back(leaf_record(leaf));
  EXPECT_EQ(theirs, ours);
}

// Every byte a rewrite has no business with is as it was: the headers but
// for the fields that place the resource section and the checksum, the raw
// data of every other section (and of the old resource section when it was
// left behind), and the overlay.
void expect_rest_unchanged(const std::string& before, const ResourceRewrite& result) {
  const std::string& after = result.image;
  const Layout old = layout_of(before);
  const Layout now = layout_of(after);
  // Copies in which the fields that may change are zeroed on both sides, so the header comparison
  // at the end needs no exceptions. Raw data is compared in the untouched originals.
  std::string a = before;
  std::string b = after;
  // Old offsets serve both images because these fields must stay where they were; if a rewrite
  // shifted them, the header comparison would fail. A position past the end of a copy is skipped.
  auto blank = [&](std::size_t pos, std::size_t size) {
    for (std::string* bytes : {&a, &b}) {
      if (pos < bytes->size()) bytes->replace(pos, std::min(size, bytes->size() - pos), size, '\0');
    }
  };
  blank(old.size_of_image(), 4);
  blank(old.checksum(), 4);
  blank(old.resource_slot(), 8);

  // End of everything the rewrite must keep: the whole file, or up to the certificate table when
  // the signature was removed.
  std::size_t body_end = before.size();
  if (result.signature_removed) {
    body_end = u32(before, old.security_slot());
    EXPECT_EQ(u32(after, now.security_slot()), 0u);
    EXPECT_EQ(u32(after, now.security_slot() + 4), 0u);
    blank(old.security_slot(), 8);
  }

  // npos for an image without resources, which is acceptable only when a section is added.
  const std::size_t resources = old.holding(u32(before, old.resource_slot()));
  const Layout::Section* section = nullptr;
  if (result.section_moved) {
    blank(old.pe + 6, 2);
    blank(old.table_end(), 40);
    EXPECT_EQ(now.sections.size(), old.sections.size() + 1);
    section = &now.sections.back();
    EXPECT_EQ(after.substr(section->header, 8), std::string_view(".rsrc\0\0\0", 8));
    // Contiguous after the last section, and after everything in the file.
    EXPECT_EQ(section->virtual_address, u32(before, old.size_of_image()));
    // The overlay keeps its offset, and the section starts at the next file alignment boundary
    // after it: with 512-byte alignment, a body ending at 0x1464 puts it at 0x1600.
    EXPECT_EQ(section->raw, align_up(body_end, old.file_alignment));
    EXPECT_TRUE(same_range(before, after, old.data_end(), body_end, "overlay"));
  } else {
    EXPECT_NE(resources, std::string::npos) << "nothing to rewrite in place";
    // EXPECT does not stop the function, and indexing sections with npos would be out of bounds.
    if (resources == std::string::npos) return;
    // Virtual size and raw size may change. The address at 12 and the file offset at 20 are left
    // in, so the header comparison proves the section stayed put.
    blank(old.sections[resources].header + 8, 4);
    blank(old.sections[resources].header + 16, 4);
    section = &now.sections[resources];
    const Layout::Section& was = old.sections[resources];
    // With nothing after the section in the file, the file grows or shrinks with it. Otherwise its
    // length is fixed and any freed tail must be cleared: old raw data of 0x1000 bytes at 0x400,
    // rewritten to 0x200 bytes, leaves 0x600 to 0x1400 zero.
    if (was.raw + was.raw_size >= body_end) {
      EXPECT_EQ(after.size(), section->raw + section->raw_size) << "the file ends with the section";
    } else {
      EXPECT_EQ(after.size(), body_end);
      const std::size_t cleared_from = section->raw + section->raw_size;
      const std::size_t cleared_to = was.raw + was.raw_size;
      if (cleared_from < cleared_to) {
        EXPECT_EQ(after.substr(cleared_from, cleared_to - cleared_from).find_first_not_of('\0'),
                  std::string::npos)
            << "the rest of the old raw data is zero";
      }
    }
  }
  EXPECT_EQ(u32(after, now.resource_slot()), section->virtual_address);
  EXPECT_EQ(u32(after, now.resource_slot() + 4), section->virtual_size);
  EXPECT_EQ(section->raw_size, align_up(section->virtual_size, old.file_alignment));
  // Taken over every section, as the resource section need not be last in memory; with .reloc
  // behind it, a shrunk section leaves the image size alone.
  std::uint64_t image_end = 0;
  for (const Layout::Section& s : now.sections) {
    image_end = std::max<std::uint64_t>(image_end, s.virtual_address + s.virtual_size);
  }
  EXPECT_EQ(u32(after, now.size_of_image()), align_up(image_end, old.section_alignment));

  EXPECT_TRUE(same_range(a, b, 0, old.size_of_headers, "headers"));
  for (std::size_t i = 0; i < old.sections.size(); ++i) {
    // Only a section rewritten in place may differ. After a move the old resource section is
    // compared too, which shows it was left behind untouched.
    if (!result.section_moved && i == resources) continue;
    const Layout::Section& s = old.sections[i];
    EXPECT_TRUE(same_range(before, after, s.raw, s.raw + s.raw_size,
                           "raw data of section " + std::to_string(i)));
  }
}

// The rewrite of `before` with `leaves`, checked by both readers and
// against the original bytes.
ResourceRewrite expect_faithful(const std::string& before,
                                const std::vector<ResourceLeaf>& leaves) {
  const std::vector<ResourceLeafView> views(leaves.begin(), leaves.end());
  ResourceRewrite result = replace_resources(before, views);
  // Callers may pass leaves in any order, while the writer stores them in its own, hence the
  // sorting on both sides. The two checks after it cover what the leaves do not show: the other
  // bytes, then the checksum, alignment and stored order.
  EXPECT_EQ(sorted(pe_resources(result.image)), sorted(leaves));
  expect_rest_unchanged(before, result);
  expect_pefile_agrees(result.image);
  return result;
}

class PeResourceWriter : public ::testing::TestWithParam<PeBits> {};

INSTANTIATE_TEST_SUITE_P(Bits, PeResourceWriter, ::testing::Values(PeBits::pe32, PeBits::pe32_plus),
                         [](const auto& info) {
                           return info.param == PeBits::pe32 ? "Pe32" : "Pe32Plus";
                         });

// The sample with a leaf of RCDATA (type 10) large enough that its size
// decides the section's raw size.
constexpr std::size_t kBlob = 3000;
// header_room(40) asks for space for one more 40-byte section header; without it a moved section
// would have nowhere to put its own.
PeBuilder sample_with_blob(PeBits bits) {
  PeBuilder builder = sample_builder(bits);
  builder.leaf(10u, 1u, 1033u, std::string(kBlob, 'b')).header_room(40);
  return builder;
}

std::string overlay() {
  return std::string(100, 'O');
}

TEST_P(PeResourceWriter, RewritesInPlaceWhereTheSectionFitsAndMovesItOtherwise) {
  struct Case {
    const char* name;
    bool reloc;    // a .reloc section follows .rsrc
    bool overlay;  // bytes follow the last section
    std::function<void(std::vector<ResourceLeaf>&, std::uint32_t slack)> edit;
    bool moved;
  };
  const auto resize_blob = [](std::ptrdiff_t change) {
    return [change](std::vector<ResourceLeaf>& leaves, std::uint32_t) {
      // The target size is absolute: -2900 leaves 100 bytes, 600 gives 3600. A negative change
      // wraps on conversion to std::size_t and the sum wraps back. Growth is filled with 'B'
      // against the old 'b'.
      leaf_of(leaves, 10u).data.resize(kBlob + change, 'B');
    };
  };
  const auto same_size = [](std::vector<ResourceLeaf>& leaves, std::uint32_t) {
    leaf_of(leaves, 6u).data = test::string_table_block({"", "Перебуд"});
  };
  // Within what the old raw data leaves free, alignment of the later leaves
  // included.
  const auto grow_within_slack = [](std::vector<ResourceLeaf>& leaves, std::uint32_t slack) {
    // A failed ASSERT leaves only this lambda, not the test. Half the slack is used, at least 32
    // bytes, so the rest can absorb the padding between leaves.
    ASSERT_GE(slack, 64u) << "the fixture leaves too little room";
    leaf_of(leaves, 10u).data.append(slack / 2, 'g');
  };
  // Staying in place needs either room in the old raw data or nothing behind the section in the
  // file. Raw data is rounded up to 512 bytes, so 600 more cannot fit in the slack, and a
  // follower, be it .reloc or overlay, forces the move.
  const std::vector<Case> cases = {
      {"same size", false, false, same_size, false},
      {"same size, .reloc follows", true, false, same_size, false},
      {"shrinking last section", false, false, resize_blob(-2900), false},
      {"shrinking, .reloc follows", true, false, resize_blob(-2900), false},
      {"growing last section", false, false, resize_blob(5000), false},
      {"growing within its raw data, .reloc follows", true, false, grow_within_slack, false},
      {"growing, .reloc follows", true, false, resize_blob(600), true},
      {"growing, .reloc and overlay follow", true, true, resize_blob(5000), true},
      {"growing last section, overlay follows", false, true, resize_blob(600), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeBuilder builder = sample_with_blob(GetParam());
    if (c.reloc) builder.section_after_resources(".reloc", std::string(12, '\x01'));
    const PeImage image = builder.build();
    const std::string before = c.overlay ? image.bytes + overlay() : image.bytes;
    std::vector<ResourceLeaf> leaves = pe_resources(before);
    // sections holds header offsets, with .rsrc second, and 16 bytes into a header is the raw
    // size; what the resources do not use of it is the slack.
    c.edit(leaves, image.u32(image.sections[1] + 16) - image.resource_size);

    const ResourceRewrite result = expect_faithful(before, leaves);
    EXPECT_EQ(result.section_moved, c.moved);
    EXPECT_FALSE(result.signature_removed);
  }
}

TEST_P(PeResourceWriter, GivesAnImageWithoutResourcesAResourceSection) {
  const PeImage image = PeBuilder(GetParam()).header_room(40).build();
  const ResourceRewrite result = expect_faithful(image.bytes, sample_leaves());
  // An added section counts as moved even when there was none before.
  EXPECT_TRUE(result.section_moved);
  const Layout layout = layout_of(result.image);
  // What linkers give .rsrc: initialised data, readable.
  EXPECT_EQ(u32(result.image, layout.sections.back().header + 36), 0x40000040u);
}

TEST_P(PeResourceWriter, AMovedSectionKeepsTheOldOnesCharacteristics) {
  PeImage image = sample_with_blob(GetParam()).section_after_resources(".reloc", "r").build();
  // Differs from the 0x40000040 of a newly added section by the writable bit, so a writer that
  // used its default here would be caught.
  image.set_u32(image.sections[1] + 36, 0xC0000040);  // what GNU ld writes
  std::vector<ResourceLeaf> leaves = pe_resources(image.bytes);
  leaf_of(leaves, 10u).data += std::string(5000, 'x');
  const ResourceRewrite result = expect_faithful(image.bytes, leaves);
  ASSERT_TRUE(result.section_moved);
  EXPECT_EQ(u32(result.image, layout_of(result.image).sections.back().header + 36), 0xC0000040u);
}

TEST_P(PeResourceWriter, AMovedSectionOfAnImageMappedAsItLiesHasItsOffsetAsAddress) {
  // Below a page of section alignment, Windows maps the file unchanged.
  PeImage image = sample_with_blob(GetParam()).section_after_resources(".reloc", "r").build();
  // Equal to the file alignment and below the 0x1000 of a page, so file offsets and addresses have
  // to agree.
  image.set_u32(image.optional_header + 32, 0x200);
  // .reloc holds one byte, which rounds up to one unit of 0x200.
  const std::uint32_t image_end = layout_of(image.bytes).sections.back().virtual_address + 0x200;
  std::vector<ResourceLeaf> leaves = pe_resources(image.bytes);
  leaf_of(leaves, 10u).data += std::string(5000, 'x');
  const std::vector<ResourceLeafView> views(leaves.begin(), leaves.end());

  // Far short of the end of the image in memory, as a damaged address
  // would make it: no gigabytes of padding.
  ASSERT_LT(2 * image.bytes.size(), image_end);
  EXPECT_TRUE(test::fails_containing<ValidationError>(
      [&] { replace_resources(image.bytes, views); },
      "its file does not reach the end of the image in memory"));

  // Most of the way there (an overlay): padded up to the section's address.
  const std::string before = image.bytes + std::string(image_end - image.bytes.size() - 0x300, 'O');
  // expect_faithful would not fit: it wants the section at the next 512-byte boundary, image_end -
  // 0x200 for a file ending 0x300 short, whereas here the offset must equal the address,
  // image_end.
  const ResourceRewrite result = replace_resources(before, views);
  ASSERT_TRUE(result.section_moved);
  const Layout::Section added = layout_of(result.image).sections.back();
  EXPECT_EQ(added.virtual_address, image_end);
  EXPECT_EQ(added.raw, image_end);
  EXPECT_EQ(result.image.substr(before.size(), 0x300), std::string(0x300, '\0'));
  EXPECT_EQ(sorted(pe_resources(result.image)), sorted(leaves));
  expect_pefile_agrees(result.image);
}

TEST_P(PeResourceWriter, RewritingALinkersLayoutReproducesItButForTheChecksum) {
  // The sample's leaves, added in the order Windows searches them, so the
  // builder stores them as a linker would.
  const std::string table = test::string_table_block({"", "Rebuild"});
  // Names come before IDs at each level: "XML" before type 6, and "NAMED" before 2 within it. Type
  // 6 ends with an ID above 16 bits whose data is empty.
  const PeImage image = PeBuilder(GetParam())
                            .leaf("XML", "TOOLTIPS", 1033u, "<tips/>", 1200)
                            .leaf(6u, "NAMED", 1033u, std::string("\0\1\0", 3))
                            .leaf(6u, 2u, 1033u, table)
                            .leaf(6u, 2u, 1058u, table)
                            .leaf(6u, 70000u, 0u, "")
                            .leaf(16u, 1u, "NEUTRAL", "x")
                            .version("32.5.0.48")
                            .build();
  const ResourceRewrite result = replace_resources(image.bytes, resource_leaves(image.bytes));
  EXPECT_FALSE(result.section_moved);
  std::string expected = image.bytes;
  const std::size_t checksum = image.optional_header + 64;
  // The builder's checksum is replaced by the writer's, so that everything else can be held to
  // byte equality; pefile judges the checksum itself below.
  expected.replace(checksum, 4, result.image.substr(checksum, 4));
  EXPECT_TRUE(same_range(expected, result.image, 0, expected.size(), "image"));
  // same_range looks at expected.size() bytes only and would accept extra ones after them.
  EXPECT_EQ(result.image.size(), expected.size());
  expect_pefile_agrees(result.image);
}

TEST_P(PeResourceWriter, StoresEveryDirectoryInTheOrderWindowsSearchesIt) {
  PeBuilder builder(GetParam());
  for (const ResourceId& type :
       std::vector<ResourceId>{16u, "b", "_X", "ABCD", 70000u, "abc", "A", "Z", "ä"}) {
    builder.leaf(type, 1u, 1033u, "t");
  }
  builder.leaf(6u, 2u, 1058u, "t")
      .leaf(6u, "NAMED", 1033u, "t")
      .leaf(6u, 2u, 1033u, "t")
      .leaf(6u, 1u, 1033u, "t")
      .leaf(6u, 1u, "NEUTRAL", "t");
  const PeImage image = builder.build();
  const ResourceRewrite result = replace_resources(image.bytes, resource_leaves(image.bytes));

  // Names by their upper-cased UTF-16 units, a prefix first: "_" (0x5F)
  // sorts after the capitals, "Ä" (0xC4) after ASCII. Then IDs ascending.
  std::vector<std::vector<ResourceId>> stored;
  for (const ResourceLeaf& leaf : pe_resources(result.image)) {
    stored.push_back({leaf.type, leaf.name, leaf.language});
  }
  // "abc" compares as "ABC", a prefix of "ABCD", and goes before it; by raw units its 0x61 would
  // come after "Z". Only the comparison is upper-cased, the stored names keep their case.
  const std::vector<std::vector<ResourceId>> expected = {
      {"A", 1u, 1033u},    {"abc", 1u, 1033u},  {"ABCD", 1u, 1033u}, {"b", 1u, 1033u},
      {"Z", 1u, 1033u},    {"_X", 1u, 1033u},   {"ä", 1u, 1033u},    {6u, "NAMED", 1033u},
      {6u, 1u, "NEUTRAL"}, {6u, 1u, 1033u},     {6u, 2u, 1033u},     {6u, 2u, 1058u},
      {16u, 1u, 1033u},    {70000u, 1u, 1033u},
  };
  EXPECT_EQ(stored, expected);
  expect_pefile_agrees(result.image);
}

TEST_P(PeResourceWriter, KeepsTheRootDirectoryHeader) {
  PeImage image = sample_builder(GetParam()).build();
  const std::size_t root = image.directories[0].pos;
  const std::string header("\x01\0\0\0\x00\x10\x5F\x65\x04\0\x02\0", 12);  // flags, time, 4.2
  // Twelve bytes replace twelve, so nothing shifts. The entry counts that follow in the directory
  // header are left alone, as they depend on the leaves.
  image.bytes.replace(root, 12, header);
  std::vector<ResourceLeaf> leaves = pe_resources(image.bytes);
  leaves[0].data += "longer";
  const ResourceRewrite result = expect_faithful(image.bytes, leaves);
  // ASSERT, because root is an offset in the old image and finds the directory again only if the
  // section stayed.
  ASSERT_FALSE(result.section_moved);
  EXPECT_EQ(result.image.substr(root, 12), header);
}

TEST_P(PeResourceWriter, RemovesAnAuthenticodeSignature) {
  // A WIN_CERTIFICATE header (length, revision 2.0, PKCS#7) and a fake blob.
  const std::string certificate =
      std::string("\x18\0\0\0\x00\x02\x02\0", 8) + std::string(16, '\xA5');
  // Two placements: the certificate right after .rsrc, which is then last and rewritten in place,
  // and the certificate after .reloc and an overlay, where the section moves.
  for (const bool grow : {false, true}) {
    SCOPED_TRACE(grow ? "moved, past an overlay" : "in place");
    PeBuilder builder = sample_with_blob(GetParam());
    if (grow) builder.section_after_resources(".reloc", "r");
    PeImage image = builder.build();
    if (grow) image.bytes += overlay();
    // The entry holds a file offset, so it is set before the certificate is appended, while the
    // file's size is still the offset the certificate will get.
    image.set_u32(image.security_table, static_cast<std::uint32_t>(image.bytes.size()));
    image.set_u32(image.security_table + 4, static_cast<std::uint32_t>(certificate.size()));
    const std::size_t unsigned_size = image.bytes.size();
    image.bytes += certificate;

    std::vector<ResourceLeaf> leaves = pe_resources(image.bytes);
    if (grow) leaf_of(leaves, 10u).data += std::string(5000, 'x');
    const ResourceRewrite result = expect_faithful(image.bytes, leaves);
    EXPECT_TRUE(result.signature_removed);
    EXPECT_EQ(result.section_moved, grow);
    if (!grow) {
      EXPECT_EQ(result.image.size(), unsigned_size);
    }
    EXPECT_EQ(result.image.find(certificate), std::string::npos);
  }
}

TEST_P(PeResourceWriter, RefusesLeavesADirectoryCannotHold) {
  struct Case {
    const char* name;
    ResourceLeaf extra;
    const char* message;
  };
  // The first collides with the string table already in the sample. In a directory entry the top
  // bit of the ID field marks a name, so 0x80000000 cannot be an ID; and 65536 units are one more
  // than a 16-bit length can count.
  const std::vector<Case> cases = {
      {"a second leaf of one type, name and language",
       {6u, 2u, 1033u, 0, "other"},
       "Duplicate resource leaf: type 6, name 2, language 1033"},
      {"an ID with the named-entry bit",
       {6u, 0x80000000u, 1033u, 0, "x"},
       "Resource ID 2147483648 does not fit a resource directory entry"},
      {"a name longer than its 16-bit length",
       {std::string(65536, 'N'), 1u, 1033u, 0, "x"},
       "Resource name of 65536 UTF-16 units is too long for a resource directory"},
  };
  const PeImage image = sample_builder(GetParam()).build();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ResourceLeaf> leaves = pe_resources(image.bytes);
    leaves.push_back(c.extra);
    const std::vector<ResourceLeafView> views(leaves.begin(), leaves.end());
    EXPECT_TRUE(test::fails_with<ValidationError>([&] { replace_resources(image.bytes, views); },
                                                  c.message));
  }
}

TEST_P(PeResourceWriter, RefusesImagesItCannotPlaceTheSectionIn) {
  struct Case {
    const char* name;
    std::function<void(PeImage&)> damage;
    const char* message;
  };
  // Each entry breaks one rule: 0x300 is not a power of two, 0x100 is below the file alignment of
  // 0x200, and a certificate of 8 bytes with 8 bytes of text behind it ends short of the file.
  const std::vector<Case> cases = {
      {"no free room for another section header",
       [](PeImage& image) {
         // Some linkers leave a mark after the section table.
         image.bytes[image.sections.back() + 40 + 12] = 'L';
       },
       "the PE headers have no free room for another section header"},
      {"a certificate table that does not end the file",
       [](PeImage& image) {
         image.set_u32(image.security_table, static_cast<std::uint32_t>(image.bytes.size()));
         image.set_u32(image.security_table + 4, 8);
         image.bytes += std::string(8, 'C') + "trailing";
       },
       "The certificate table of the PE image does not end the file"},
      {"a file alignment that is not a power of two",
       [](PeImage& image) { image.set_u32(image.optional_header + 36, 0x300); },
       "The PE image declares an invalid section or file alignment"},
      {"a section alignment below the file alignment",
       [](PeImage& image) { image.set_u32(image.optional_header + 32, 0x100); },
       "The PE image declares an invalid section or file alignment"},
      {"raw data past the end of the file",
       [](PeImage& image) { image.bytes.resize(image.bytes.size() - 1); },
       "The raw data of a section of the PE image lies past the end of the file"},
      {"not a PE image (the reader's refusal)", [](PeImage& image) { image.bytes[0] = 'X'; },
       "Not a PE file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeImage image = sample_with_blob(GetParam()).section_after_resources(".reloc", "r").build();
    c.damage(image);
    // Taken from the sample and not read from the damaged image, which might fail by itself. The
    // blob of 6000 bytes is twice the old one and has to move past .reloc, so the checks on adding
    // a section are reached.
    std::vector<ResourceLeaf> leaves = sample_leaves();
    leaves.push_back({10u, 1u, 1033u, 0, std::string(2 * kBlob, 'x')});
    const std::vector<ResourceLeafView> views(leaves.begin(), leaves.end());
    EXPECT_TRUE(test::fails_containing<ValidationError>(
        [&] { replace_resources(image.bytes, views); }, c.message));
  }
}

// Damaged images: each rewrite either reads back with exactly the leaves
// asked for, or fails with one of the reader's two error kinds; nothing
// else escapes, and nothing crashes (the sanitizer build runs this too).
TEST_P(PeResourceWriter, EveryDamagedByteOrCutEndsInAFaithfulImageOrAnError) {
  const PeImage image =
      sample_builder(GetParam()).header_room(40).section_after_resources(".reloc", "r").build();
  // Two requests per image: the sample's own leaves fit in place, while 5000 added bytes need a
  // new section, so damage meets both paths of the writer.
  std::vector<ResourceLeaf> grown = sample_leaves();
  grown.push_back({10u, 1u, 1033u, 0, std::string(5000, 'x')});
  const std::vector<ResourceLeaf> same = sample_leaves();
  const std::vector<ResourceLeafView> in_place(same.begin(), same.end());
  const std::vector<ResourceLeafView> moved(grown.begin(), grown.end());

  auto expect_clean = [&](const std::string& damaged, const std::string& what) {
    for (const auto* views : {&in_place, &moved}) {
      try {
        const ResourceRewrite result = replace_resources(damaged, *views);
        EXPECT_EQ(sorted(pe_resources(result.image)), sorted(views == &moved ? grown : same))
            << what;
      } catch (const ValidationError&) {
      } catch (const StructureError&) {
      } catch (const std::exception& error) {
        // Reached by anything outside the two expected kinds, such as a std::out_of_range from a
        // bad offset.
        ADD_FAILURE() << what << ": " << kind_name_of(error) << " " << error.what();
      }
    }
  };
  const std::string& bytes = image.bytes;
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    expect_clean(bytes.substr(0, size), "cut at " + std::to_string(size));
  }
  // The headers and the resource section: the reloc section's byte and the
  // padding carry nothing the rewrite reads.
  for (std::size_t pos = 0; pos < image.resource_base + image.resource_size; ++pos) {
    // The flipped bit guarantees one value that differs from the original, 0x41 becoming 0x51; the
    // fixed ones may equal it, and then the run is on an intact image.
    for (const int value : {0x00, 0x01, 0x7F, 0x80, 0xFF, bytes[pos] ^ 0x10}) {
      std::string damaged = bytes;
      damaged[pos] = static_cast<char>(value);
      expect_clean(damaged, "byte " + std::to_string(pos) + " = " + std::to_string(value));
    }
  }
}

TEST(PeResourceWriterInput, AHeaderCutShortFailsAsTheReaderFails) {
  const PeImage image = sample_builder(PeBits::pe32_plus).build();
  // 40 bytes end inside the 64-byte DOS header, before the field at 60 that locates the PE header.
  const std::string cut = image.bytes.substr(0, 40);
  EXPECT_THROW(replace_resources(cut, {}), StructureError);
}

// A DLL linked by MinGW from C code and a large .rc: resources of some
// 130 kB, then .reloc.
class PeRelocDll : public ::testing::Test {
 protected:
  void SetUp() override {
    // The macro holds the reason a build failed, or nothing. A fatal failure in SetUp keeps the
    // test body from running on an empty bytes_.
    if (*OLVA_PE_RELOC64_ERROR)
      FAIL() << "olva_pe_reloc64.dll could not be built: " << OLVA_PE_RELOC64_ERROR;
    ASSERT_TRUE(fs::exists(OLVA_PE_RELOC64_DLL))
        << OLVA_PE_RELOC64_DLL << " is missing; build the olva_pe_tests target";
    bytes_ = files::read_bytes(OLVA_PE_RELOC64_DLL);
  }
  std::string bytes_;
};

// Each string of a string table block with `suffix` added.
std::string lengthened(std::string_view block, std::string_view suffix) {
  Reader reader(block);
  std::vector<std::string> strings;
  for (int i = 0; i < 16; ++i) {
    // A block is sixteen strings, each a count of UTF-16 units and then the units, with no
    // terminator. The count is evaluated as the argument and so is read first: 2 units mean 4
    // bytes.
    const std::string_view units = reader.read(2 * reader.word());
    std::string text = text::utf16_bytes_to_utf8(units);
    // Empty slots stay empty: a string's ID follows from its place in the block, and an empty slot
    // means there is no such string.
    if (!text.empty()) text += suffix;
    strings.push_back(std::move(text));
  }
  reader.finish();
  return test::string_table_block(strings);
}

TEST_F(PeRelocDll, IsALargeDllWithRelocationsAfterItsResources) {
  // Guards the two tests below, which rely on .reloc directly following a large resource section.
  const Layout layout = layout_of(bytes_);
  const std::uint32_t resources = u32(bytes_, layout.resource_slot());
  const std::uint32_t relocations = u32(bytes_, layout.relocation_slot());
  EXPECT_GT(u32(bytes_, layout.resource_slot() + 4), 100000u);
  ASSERT_NE(relocations, 0u);
  EXPECT_GT(relocations, resources);
  EXPECT_EQ(layout.holding(relocations), layout.holding(resources) + 1);
}

TEST_F(PeRelocDll, GrowingMovesTheResourcesPastTheRelocations) {
  std::vector<ResourceLeaf> leaves = pe_resources(bytes_);
  std::size_t tables = 0;
  for (ResourceLeaf& leaf : leaves) {
    if (leaf.type != ResourceId(6u)) continue;
    leaf.data = lengthened(leaf.data, " (перекладено)");
    ++tables;
  }
  // Without tables to lengthen, nothing would grow and the test would prove little.
  ASSERT_GT(tables, 50u);
  const ResourceRewrite result = expect_faithful(bytes_, leaves);
  EXPECT_TRUE(result.section_moved);
  EXPECT_FALSE(result.signature_removed);
  EXPECT_EQ(file_version_of(result.image), "34.4.1.1011");
}

TEST_F(PeRelocDll, AnUnchangedOrShrunkRewriteStaysInPlace) {
  std::vector<ResourceLeaf> leaves = pe_resources(bytes_);
  // First the leaves as read, then the same without string tables. As .reloc follows, the second
  // rewrite must keep the file's length, and any raw data it frees is checked for zeros.
  ASSERT_FALSE(expect_faithful(bytes_, leaves).section_moved);
  std::erase_if(leaves, [](const ResourceLeaf& leaf) { return leaf.type == ResourceId(6u); });
  ASSERT_FALSE(expect_faithful(bytes_, leaves).section_moved);
}

}  // namespace
}  // namespace olva::pe
