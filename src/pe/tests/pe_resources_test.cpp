/*
 * These tests hold the resource reader to one sample image, built in a 32-bit and a 64-bit form,
 * whose leaves are known. A test takes a fresh copy, patches fields at the positions the builder
 * recorded, and compares the leaves or the failure with what that change should give. The table of
 * broken images is used twice: once for the kind and message of each failure, and once to show
 * that reading from disk gives the same outcome as reading the whole image in memory. Offsets
 * inside the resource tables count from the start of the resource section, while data entries hold
 * RVAs.
 */
#include "pe/pe_resources.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/json.h"
#include "sample_image.h"
#include "support/expect_error.h"
#include "support/pe_builder.h"
#include "support/temp_folder.h"

namespace olva::pe {
namespace {

using test::fails_with;
using test::PeBits;
using test::PeImage;

// Set in an entry's second field it marks a subdirectory rather than a data entry; set in the
// first field it marks a name string rather than an ID.
constexpr std::uint32_t kHigh = 0x80000000u;

// File position of a stored name's length word; the UTF-16 text starts two bytes later. An unknown
// name throws, so a mistake in a case cannot pass as the failure it expects, since images are
// broken outside the guarded call.
std::size_t name_string(const PeImage& image, const std::string& name) {
  for (const auto& stored : image.names) {
    if (stored.name == ResourceId(name)) return stored.pos;
  }
  throw std::out_of_range("no stored name " + name);
}

class PeResources : public ::testing::TestWithParam<PeBits> {
 protected:
  // Built anew on each call, so a test may patch its image freely.
  PeImage sample() const { return sample_builder(GetParam()).build(); }
};

INSTANTIATE_TEST_SUITE_P(Bits, PeResources, ::testing::Values(PeBits::pe32, PeBits::pe32_plus),
                         [](const auto& info) {
                           return info.param == PeBits::pe32 ? "Pe32" : "Pe32Plus";
                         });

TEST_P(PeResources, ReturnsEveryLeafDepthFirstInStoredOrder) {
  const PeImage image = sample();
  // Makes sure that the parameter really gave the layout it stands for before the leaves are
  // compared.
  EXPECT_EQ(image.u16(image.optional_header), GetParam() == PeBits::pe32 ? 0x10B : 0x20B);
  EXPECT_EQ(pe_resources(image.bytes), sample_leaves());
}

TEST_P(PeResources, DataDirectoryCountAndOptionalHeaderSizeDoNotHideTheTable) {
  PeImage image = sample();
  // The resource table is the third data directory, 16 bytes after the first, and the count is the
  // four bytes before the first: 16 + 4 = 20.
  image.set_u32(image.resource_table - 20, 0);  // NumberOfRvaAndSizes
  EXPECT_EQ(pe_resources(image.bytes), sample_leaves());
}

TEST_P(PeResources, NoResourceTableMeansNoLeaves) {
  EXPECT_TRUE(pe_resources(test::PeBuilder(GetParam()).build().bytes).empty());

  PeImage no_rva = sample();
  // Four bytes of the first section header remain, so any attempt to read the table would throw
  // instead of giving an empty list.
  no_rva.set_u32(no_rva.resource_table, 0);
  // The section table is not even read then.
  no_rva.bytes.resize(no_rva.sections[0] + 4);
  EXPECT_TRUE(pe_resources(no_rva.bytes).empty());

  PeImage no_size = sample();
  no_size.set_u32(no_size.resource_table + 4, 0);
  EXPECT_TRUE(pe_resources(no_size.bytes).empty());
}

TEST_P(PeResources, DataIsCopiedFromWhicheverSectionHoldsItsRva) {
  PeImage image = sample();
  // A data entry begins with the RVA of its data, and the size follows at +4. The new address lies
  // two bytes into a section other than the one that holds the tables.
  image.set_u32(image.data_entries[1], 0x1000 + 2);  // into .text
  image.set_u32(image.data_entries[1] + 4, 5);
  const auto leaves = pe_resources(image.bytes);
  ASSERT_EQ(leaves.size(), sample_leaves().size());
  EXPECT_EQ(leaves[1].data, std::string(5, '\xC3'));
}

// The declared size is cut down to the end of the last data entry. Leaves must still come out
// whole, as names and data are bounded by the file's contents and not by this size.
TEST_P(PeResources, DeclaredSizeBoundsOnlyTheTables) {
  PeImage image = sample();
  // A data entry is 16 bytes long, so this is the first offset after the last one.
  const auto tables_end =
      static_cast<std::uint32_t>(image.data_entries.back() + 16 - image.resource_base);
  ASSERT_LT(tables_end, image.resource_size) << "name strings and data follow the tables";
  image.set_u32(image.resource_table + 4, tables_end);
  EXPECT_EQ(pe_resources(image.bytes), sample_leaves());

  // An empty directory may fill the last 16 declared bytes: the final data
  // entry, whose reserved field reads as zero counts.
  PeImage empty_last = image;
  // The counts of a directory lie at +12 to +15, just where a data entry has its reserved field.
  // The directory header ends exactly at tables_end, which is allowed, and the last leaf drops out
  // because its path now ends in an empty directory.
  empty_last.set_u32(empty_last.entry({6u}, 2) + 4, kHigh | (tables_end - 16));
  auto expected = sample_leaves();
  expected.pop_back();
  EXPECT_EQ(pe_resources(empty_last.bytes), expected);

  // The root's entries may not run even one entry past the declared size:
  // its one named entry and this many ID entries are one more than fits.
  PeImage one_too_many = image;
  // The number of ID entries is at +14. With tables_end at 416, say, (416 - 16) / 8 = 50 entries
  // fit after the header, and 50 IDs with the named entry make 51.
  one_too_many.set_u16(one_too_many.directory({}).pos + 14,
                       static_cast<std::uint16_t>((tables_end - 16) / 8));
  EXPECT_TRUE(fails_with<ValidationError>([&] { pe_resources(one_too_many.bytes); },
                                          "Resource directory exceeds bounds"));

  // One byte less, and the last data entry no longer lies wholly inside the declared size.
  image.set_u32(image.resource_table + 4, tables_end - 1);
  EXPECT_TRUE(
      fails_with<ValidationError>([&] { pe_resources(image.bytes); }, "Invalid resource leaf"));
}

TEST_P(PeResources, DataMayEndExactlyAtTheEndOfRawData) {
  PeImage image = sample();
  const std::size_t entry = image.data_entries.back();
  const std::uint32_t raw_end = image.u32(image.sections[1] + 16);  // size of raw data
  const std::uint32_t offset = image.u32(entry) - image.resource_rva;
  // The section's raw data must also be the end of the file, so that the size one byte larger
  // below runs past both.
  ASSERT_EQ(image.resource_base + raw_end, image.bytes.size());

  // The largest size that still fits: from the data's offset in the section up to the end of its
  // raw data.
  image.set_u32(entry + 4, raw_end - offset);
  const auto leaves = pe_resources(image.bytes);
  EXPECT_EQ(leaves.back().data, image.bytes.substr(image.resource_base + offset));

  image.set_u32(entry + 4, raw_end - offset + 1);
  EXPECT_TRUE(fails_with<ValidationError>([&] { pe_resources(image.bytes); },
                                          "Resource points outside file data"));
}

// Two paths to one directory are no cycle. Its leaves come out once for each path, so a reader
// that refused every directory it had seen before would fail here.
TEST_P(PeResources, SharedDirectoryIsWalkedOncePerPath) {
  PeImage image = sample();
  // The third type (6) now leads to the subtree of the first (16).
  image.set_u32(image.entry({}, 2) + 4, kHigh | image.directory({16u}).offset);
  auto expected = sample_leaves();
  // Keeps the two leaves of type 16 and the one after them; the leaves of type 6 can no longer be
  // reached.
  expected.resize(3);
  expected.push_back(expected[0]);
  expected.push_back(expected[1]);
  // The type comes from the path taken, not from the place where the directory was first met.
  expected[3].type = expected[4].type = 6u;
  EXPECT_EQ(pe_resources(image.bytes), expected);
}

// Which exception a broken image must raise: ValidationError, StructureError or DecodingError, in
// this order.
enum class Kind { validation, structure, decoding };

// One way to damage the sample. The change is a function because it needs the positions in the
// image it is given, which differ between the 32-bit and the 64-bit form.
struct BrokenCase {
  const char* what;
  Kind kind;
  // Breaks the image and returns the message expected (ignored for
  // StructureError, whose text is not fixed).
  std::function<std::string(PeImage&)> break_it;
};

// The cases follow the order of reading, from the DOS header through the section table to the
// directories and names. Each changes just enough to reach the check it is meant for.
std::vector<BrokenCase> broken_cases() {
  return {
      {"not MZ", Kind::validation,
       [](PeImage& im) {
         im.bytes[0] = 'N';
         return "Not a PE file";
       }},
      {"empty file", Kind::validation,
       [](PeImage& im) {
         im.bytes.clear();
         return "Not a PE file";
       }},
      {"MZ but shorter than a DOS header", Kind::structure,
       [](PeImage& im) {
         // The MZ mark is still there, but the header position at byte 60 is cut off.
         im.bytes.resize(40);
         return "";
       }},
      {"header position past the end", Kind::validation,
       [](PeImage& im) {
         im.set_u32(60, static_cast<std::uint32_t>(im.bytes.size()));
         return "Invalid PE signature";
       }},
      {"header position straddles the end", Kind::validation,
       [](PeImage& im) {
         // Only two of the signature's four bytes lie inside the file.
         im.set_u32(60, static_cast<std::uint32_t>(im.bytes.size() - 2));
         return "Invalid PE signature";
       }},
      {"header position 0xFFFFFFFF", Kind::validation,
       [](PeImage& im) {
         // In 32 bits, this position plus the 4 bytes of the signature would wrap round to 3 and
         // seem to lie inside the file.
         im.set_u32(60, 0xFFFFFFFF);
         return "Invalid PE signature";
       }},
      {"signature PE\\0\\1", Kind::validation,
       [](PeImage& im) {
         im.bytes[im.pe_header + 3] = 1;
         return "Invalid PE signature";
       }},
      {"file ends inside the COFF header", Kind::structure,
       [](PeImage& im) {
         im.bytes.resize(im.pe_header + 7);
         return "";
       }},
      {"magic 0x107", Kind::validation,
       [](PeImage& im) {
         im.set_u16(im.optional_header, 0x107);
         return "Unsupported PE optional header";
       }},
      {"file ends before the resource table", Kind::structure,
       [](PeImage& im) {
         // The table's RVA is whole, but its size field is cut after two of its four bytes.
         im.bytes.resize(im.resource_table + 6);
         return "";
       }},
      {"section table cut inside the last entry's fields", Kind::structure,
       [](PeImage& im) {
         // A section header is 40 bytes; this leaves two of the four bytes of the raw data
         // position at +20.
         im.bytes.resize(im.sections.back() + 22);
         return "";
       }},
      {"resource RVA in no section", Kind::validation,
       [](PeImage& im) {
         im.set_u32(im.resource_table, 6699);
         return "Unmapped resource RVA 0x1a2b";
       }},
      {"resource RVA in .text's virtual span beyond its raw data", Kind::validation,
       [](PeImage& im) {
         // Two sections now cover the address. The failure shows that .text, first in the table,
         // is the one taken, although .rsrc has the bytes.
         im.set_u32(im.sections[0] + 8, 0x2000);  // .text virtual size now covers .rsrc
         return "Resource points outside file data";
       }},
      {"resource section's raw data past the end of the file", Kind::validation,
       [](PeImage& im) {
         im.set_u32(im.sections[1] + 20, static_cast<std::uint32_t>(im.bytes.size()));
         return "Resource points outside file data";
       }},
      {"data larger than the section's raw data", Kind::validation,
       [](PeImage& im) {
         // Added to an offset in 32 bits, this size would wrap, so the check must not rely on such
         // a sum.
         im.set_u32(im.data_entries[2] + 4, 0xFFFFFFFF);
         return "Resource points outside file data";
       }},
      {"data RVA in no section", Kind::validation,
       [](PeImage& im) {
         im.set_u32(im.data_entries[2], 0x50000);
         return "Unmapped resource RVA 0x50000";
       }},
      {"subdirectory is its own directory", Kind::validation,
       [](PeImage& im) {
         // A cycle of one step: the second language entry leads back to the directory that holds
         // it.
         im.set_u32(im.entry({16u, 1u}, 1) + 4, kHigh | im.directory({16u, 1u}).offset);
         return "Invalid resource directory";
       }},
      {"subdirectory is the root", Kind::validation,
       [](PeImage& im) {
         // Offset 0 with the high bit set is the root itself, an ancestor of this entry.
         im.set_u32(im.entry({6u}, 0) + 4, kHigh);
         return "Invalid resource directory";
       }},
      {"five levels", Kind::validation,
       [](PeImage& im) {
         // A language entry leads to the directory of type 6, which becomes the fourth level; its
         // own subdirectories would be the fifth. The case "data entry at the fourth level" stops
         // one level earlier and fails on the leaf instead.
         im.set_u32(im.entry({16u, 1u}, 0) + 4, kHigh | im.directory({6u}).offset);
         return "Invalid resource directory";
       }},
      {"subdirectory starts inside the last 16 declared bytes", Kind::validation,
       [](PeImage& im) {
         // A directory header is 16 bytes, so starting 15 bytes before the end it would run one
         // byte over.
         im.set_u32(im.entry({6u}, 1) + 4, kHigh | (im.resource_size - 15));
         return "Invalid resource directory";
       }},
      {"entries run past the declared size", Kind::validation,
       [](PeImage& im) {
         // 65535 ID entries of 8 bytes would need 524280 bytes after the header.
         im.set_u16(im.directory({"XML"}).pos + 14, 0xFFFF);
         return "Resource directory exceeds bounds";
       }},
      {"data entry at the first level", Kind::validation,
       [](PeImage& im) {
         // Without the high bit the entry points at a data entry, which is valid only below a
         // type, a name and a language.
         im.set_u32(im.entry({}, 0) + 4,
                    static_cast<std::uint32_t>(im.data_entries[0] - im.resource_base));
         return "Invalid resource leaf";
       }},
      {"data entry at the second level", Kind::validation,
       [](PeImage& im) {
         im.set_u32(im.entry({6u}, 0) + 4,
                    static_cast<std::uint32_t>(im.data_entries[3] - im.resource_base));
         return "Invalid resource leaf";
       }},
      {"data entry at the fourth level", Kind::validation,
       [](PeImage& im) {
         // This directory holds data entries, so the walk enters it as a fourth level and then
         // meets a leaf too deep.
         im.set_u32(im.entry({16u, 1u}, 1) + 4, kHigh | im.directory({6u, 2u}).offset);
         return "Invalid resource leaf";
       }},
      {"data entry ends past the declared size", Kind::validation,
       [](PeImage& im) {
         im.set_u32(im.entry({"XML", "TOOLTIPS"}, 0) + 4, im.resource_size - 15);
         return "Invalid resource leaf";
       }},
      {"directory counts past the end of the file", Kind::structure,
       [](PeImage& im) {
         // The file ends before the directory's counts at bytes 12 to 15. The section's raw size
         // shrinks along with it, so that its raw data still ends inside the file and the counts
         // are the first thing out of reach.
         im.bytes.resize(im.resource_base + 8);
         im.set_u32(im.sections[1] + 16, 8);
         return "";
       }},
      {"name string runs past the end of the file", Kind::validation,
       [](PeImage& im) {
         const std::size_t pos = name_string(im, "TOOLTIPS");
         // The length counts UTF-16 units: 0x7FFF = 32767 units are 65534 bytes, asked for just
         // after the length word.
         im.set_u16(pos, 0x7FFF);
         return "Truncated resource at byte " + std::to_string(pos + 2) + ", requested 65534";
       }},
      {"name string beyond the file, within the declared size", Kind::validation,
       [](PeImage& im) {
         const std::uint32_t offset =
             static_cast<std::uint32_t>(im.bytes.size() - im.resource_base);
         // The declared size grows past the end of the file, so the name's offset lies within it
         // and only the read of the two-byte length fails.
         im.set_u32(im.resource_table + 4, offset + 64);
         im.set_u32(im.entry({}, 1), kHigh | offset);
         return "Truncated resource at byte " + std::to_string(im.bytes.size()) + ", requested 2";
       }},
      {"unpaired surrogate in a name", Kind::decoding,
       [](PeImage& im) {
         // After the length word, +2 is the first character and +4 the second, which becomes a low
         // surrogate with no high one before it.
         im.set_u16(name_string(im, "NAMED") + 4, 0xDC00);
         return "Invalid UTF-16 text";
       }},
  };
}

TEST_P(PeResources, BrokenImagesFailWithTheirKindAndMessage) {
  for (const BrokenCase& c : broken_cases()) {
    PeImage image = sample();
    const std::string message = c.break_it(image);
    const auto run = [&] { pe_resources(image.bytes); };
    switch (c.kind) {
      case Kind::validation:
        EXPECT_TRUE(fails_with<ValidationError>(run, message)) << c.what;
        // The two kinds must stay apart, so a DecodingError with the same message would not do.
        EXPECT_FALSE(fails_with<DecodingError>(run, message)) << c.what;
        break;
      case Kind::decoding:
        EXPECT_TRUE(fails_with<DecodingError>(run, message)) << c.what;
        break;
      case Kind::structure:
        // Written out by hand because only the type is compared here, and fails_with also takes a
        // message.
        try {
          run();
          ADD_FAILURE() << c.what << ": nothing thrown";
        } catch (const StructureError&) {
        } catch (const std::exception& error) {
          ADD_FAILURE() << c.what << ": threw " << kind_name_of(error) << " " << error.what();
        }
        break;
    }
  }
}

// The sample with `padding` zero bytes before the raw data of its sections,
// so that .text and .rsrc lie beyond the first pages of the file.
PeImage padded(PeImage image, std::size_t padding) {
  // Field +20 of a section header is the file position of its raw data, so the zeros go in right
  // before the first section's data.
  const std::size_t first_raw = image.u32(image.sections[0] + 20);
  image.bytes.insert(first_raw, std::string(padding, '\0'));
  for (const std::size_t section : image.sections) {
    // Only file positions move. RVAs and offsets within the section stay as they are, so the
    // leaves and the data they refer to do not change.
    image.set_u32(section + 20, image.u32(section + 20) + static_cast<std::uint32_t>(padding));
  }
  return image;
}

// The leaves as their records, or the kind and message of the failure.
std::string outcome_of(const std::function<std::vector<ResourceLeafView>()>& walk) {
  try {
    Json records = Json::array();
    for (const ResourceLeafView& leaf : walk()) records.push_back(leaf_record(leaf));
    return json::line(records);
  } catch (const std::exception& error) {
    return kind_name_of(error) + ": " + error.what();
  }
}

// From disk only the headers and the resource section are read, and the
// whole file once the walk needs more: the leaves and the failures are
// always those of the whole image.
TEST_P(PeResources, FileOnDiskGivesWhatTheWholeImageGives) {
  test::TempFolder dir;
  PeImage in_text = sample();
  // Sound data outside the resource section, which the part of the file read first does not hold.
  in_text.set_u32(in_text.data_entries[1], 0x1000 + 2);  // into .text
  in_text.set_u32(in_text.data_entries[1] + 4, 5);
  std::vector<std::pair<std::string, PeImage>> images = {{"sample", sample()},
                                                         {"data in .text", in_text}};
  for (const BrokenCase& c : broken_cases()) {
    PeImage image = sample();
    c.break_it(image);
    images.emplace_back(c.what, image);
  }
  int written = 0;
  for (const auto& [what, image] : images) {
    std::vector<std::string> layouts = {image.bytes};
    // Unless the break cut the section table off.
    if (image.bytes.size() >= image.sections.back() + 40 &&
        image.u32(image.sections[0] + 20) <= image.bytes.size()) {
      // 8192 bytes are two pages of 4096, so the section data is well away from the headers.
      layouts.push_back(padded(image, 8192).bytes);
    }
    for (const std::string& bytes : layouts) {
      const auto path = dir / ("image" + std::to_string(++written) + ".dll");
      files::write_new_durable(path, bytes);
      const std::string expected = outcome_of([&] { return resource_leaves(bytes); });
      // Declared outside the lambda so that the file object outlives the walk while outcome_of
      // still reads the views it returned. It is constructed inside, so a failure to open or parse
      // the image is caught and compared too.
      std::optional<ResourceFile> file;
      EXPECT_EQ(outcome_of([&] { return file.emplace(path).leaves(); }), expected)
          << what << ", " << bytes.size() << " bytes";
    }
  }
}

// A numeric ID and a text name with the same digits must remain different in JSON: 16 as a number,
// "16" as a string.
TEST(ResourceIdJson, NumberOrText) {
  EXPECT_EQ(resource_id_json(ResourceId(std::uint32_t{16})), Json(16));
  EXPECT_EQ(resource_id_json(ResourceId(std::string("16"))), Json("16"));
}

}  // namespace
}  // namespace olva::pe
