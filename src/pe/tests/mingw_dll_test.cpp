// Genuine DLLs made by the MinGW resource compiler and linker from
// tests/data/sample.rc: they keep the reader and the builder honest about
// what real tools write.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "pe/pe_resources.h"
#include "support/pe_builder.h"

namespace olva::pe {
namespace {

namespace fs = std::filesystem;

// One DLL the build tried to make. A non-empty build_error means the attempt failed, and required
// decides whether that fails the tests or skips them.
struct SampleDll {
  const char* name;
  const char* path;
  const char* build_error;
  bool required;
  std::uint16_t magic;
};

// GoogleTest finds this by argument-dependent lookup and prints the DLL's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const SampleDll& dll, std::ostream* out) {
  *out << dll.name;
}

class MingwDll : public ::testing::TestWithParam<SampleDll> {
 protected:
  // A failure or a skip here keeps the test body from running, so the tests can rely on bytes_
  // being loaded.
  void SetUp() override {
    const SampleDll& dll = GetParam();
    if (*dll.build_error) {
      if (dll.required) FAIL() << dll.name << " could not be built: " << dll.build_error;
      GTEST_SKIP() << dll.name << " is optional and could not be built: " << dll.build_error;
    }
    ASSERT_TRUE(fs::exists(dll.path)) << dll.path << " is missing; build the olva_pe_tests target";
    bytes_ = files::read_bytes(dll.path);
  }
  std::string bytes_;
};

INSTANTIATE_TEST_SUITE_P(Sample, MingwDll,
                         ::testing::Values(SampleDll{"sample64.dll", OLVA_PE_SAMPLE64_DLL,
                                                     OLVA_PE_SAMPLE64_ERROR, true, 0x20B},
                                           SampleDll{"sample32.dll", OLVA_PE_SAMPLE32_DLL,
                                                     OLVA_PE_SAMPLE32_ERROR, false, 0x10B}),
                         [](const auto& info) {
                           // The suffix becomes part of the test name, where GoogleTest allows no
                           // dots, so the file name would not do.
                           return info.param.magic == 0x20B ? "Pe32Plus" : "Pe32";
                         });

TEST_P(MingwDll, IsAnImageOfTheExpectedKind) {
  // The low two bytes of the header position are enough for a header that starts below 65536.
  const std::uint32_t pe =
      static_cast<unsigned char>(bytes_[60]) | static_cast<unsigned char>(bytes_[61]) << 8;
  // The magic follows the 4-byte signature and the 20-byte COFF header, hence 24. With at(), a
  // position past the end throws instead of reading stray memory.
  const std::uint16_t magic =
      static_cast<std::uint16_t>(static_cast<unsigned char>(bytes_.at(pe + 24)) |
                                 static_cast<unsigned char>(bytes_.at(pe + 25)) << 8);
  EXPECT_EQ(magic, GetParam().magic);
}

TEST_P(MingwDll, LeavesMatchTheRcFile) {
  const auto leaves = pe_resources(bytes_);
  std::vector<std::vector<ResourceId>> ids;
  for (const ResourceLeaf& leaf : leaves) ids.push_back({leaf.type, leaf.name, leaf.language});
  // The linker stores named entries first, then IDs in ascending order.
  const std::vector<std::vector<ResourceId>> expected = {
      {"XML", "TOOLTIPS", 1033u}, {6u, 1u, 1033u}, {6u, 1u, 1058u}, {6u, 2u, 1033u},
      {16u, 1u, 1033u},
  };
  // Stop here on a mismatch, because the checks below index the leaves by position.
  ASSERT_EQ(ids, expected);

  EXPECT_EQ(leaves[0].data, R"(<tips><tip id="1">Open a document</tip></tips>)");
  // String IDs 1, 2 and 17 live in blocks 1 and 2, at index id mod 16.
  EXPECT_EQ(leaves[1].data, test::string_table_block({"", "Open", "Save As..."}));
  EXPECT_EQ(leaves[2].data, test::string_table_block({"", "Відкрити"}));
  // ID 17 lies in block 17 / 16 + 1 = 2 at index 17 mod 16 = 1, so an empty slot comes before it.
  EXPECT_EQ(leaves[3].data, test::string_table_block({"", "Rebuild"}));
  for (const ResourceLeaf& leaf : leaves) EXPECT_EQ(leaf.codepage, 0u);
}

// Goes through the path, so SetUp serves here only to fail or skip when the DLL was not built.
TEST_P(MingwDll, FileVersionIsTheFixedOne) {
  EXPECT_EQ(file_version(GetParam().path), "34.4.1.1011");
}

}  // namespace
}  // namespace olva::pe
