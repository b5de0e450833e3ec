// Damaged and hostile images: the reader must end every one of them with one
// of its two error kinds, quickly and without large allocations.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>

#include "base/errors.h"
#include "pe/pe_resources.h"
#include "sample_image.h"
#include "support/expect_error.h"
#include "support/pe_builder.h"

namespace olva::pe {
namespace {

using test::PeBits;
using test::PeImage;

constexpr std::uint32_t kHigh = 0x80000000u;

// Runs both entry points over `bytes`; anything but success or one of the
// reader's error kinds is a failure.
void expect_clean_outcome(const std::string& bytes, const std::string& what) {
  try {
    pe_resources(bytes);
    file_version_of(bytes);
  } catch (const ValidationError&) {
  } catch (const StructureError&) {
  } catch (const std::exception& error) {
    ADD_FAILURE() << what << ": " << kind_name_of(error) << " " << error.what();
  }
}

class Robustness : public ::testing::TestWithParam<PeBits> {};

INSTANTIATE_TEST_SUITE_P(Bits, Robustness, ::testing::Values(PeBits::pe32, PeBits::pe32_plus),
                         [](const auto& info) {
                           return info.param == PeBits::pe32 ? "Pe32" : "Pe32Plus";
                         });

TEST_P(Robustness, EveryTruncation) {
  const std::string bytes = sample_builder(GetParam()).build().bytes;
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    expect_clean_outcome(bytes.substr(0, size), "cut at " + std::to_string(size));
  }
}

TEST_P(Robustness, EveryByteSetToBoundaryValues) {
  const std::string bytes = sample_builder(GetParam()).build().bytes;
  for (std::size_t pos = 0; pos < bytes.size(); ++pos) {
    for (const int value : {0x00, 0x01, 0x7F, 0x80, 0xFF, bytes[pos] ^ 0x10}) {
      std::string damaged = bytes;
      damaged[pos] = static_cast<char>(value);
      expect_clean_outcome(damaged, "byte " + std::to_string(pos) + " = " + std::to_string(value));
    }
  }
}

// Several fields at once, aimed at the places that hold offsets and counts.
TEST_P(Robustness, RandomFieldDamage) {
  const PeImage image = sample_builder(GetParam()).build();
  std::mt19937 random(20240531);
  const std::uint32_t values[] = {0,
                                  1,
                                  0xFFFF,
                                  0x7FFFFFFF,
                                  kHigh,
                                  0xFFFFFFFF,
                                  kHigh | 16,
                                  image.resource_rva,
                                  image.resource_size,
                                  static_cast<std::uint32_t>(image.bytes.size())};
  for (int round = 0; round < 20000; ++round) {
    PeImage damaged = image;
    const int fields = 1 + static_cast<int>(random() % 4);
    for (int f = 0; f < fields; ++f) {
      // Half the time inside the resource section, where every word matters.
      const std::size_t start = random() % 2 ? image.resource_base : 0;
      const std::size_t pos = start + random() % (image.bytes.size() - start - 4);
      const std::uint32_t value = random() % 3 ? values[random() % std::size(values)]
                                               : static_cast<std::uint32_t>(random());
      damaged.set_u32(pos & ~std::size_t{1}, value);
    }
    expect_clean_outcome(damaged.bytes, "round " + std::to_string(round));
  }
}

// Subdirectories shared along many paths would be walked once per path: a few
// kilobytes could ask for billions of visits.
TEST(HostileImages, SharedSubtreesCannotMultiplyTheWork) {
  constexpr std::uint32_t kWidth = 300;
  test::PeBuilder builder;
  for (std::uint32_t i = 0; i < kWidth; ++i) {
    builder.leaf(i + 1, 1u, 1033u, "a");
    builder.leaf(1u, i + 1, 1033u, "b");
  }
  builder.leaf(2u, 1u, 1033u, "c");
  for (std::uint32_t i = 1; i < kWidth; ++i) builder.leaf(2u, 1u, 1033u + i, "c");
  PeImage image = builder.build();
  // Every type leads to the names of type 1, every name to the languages of
  // (2, 1): 300 × 300 × 300 leaves.
  for (std::uint32_t i = 0; i < kWidth; ++i) {
    image.set_u32(image.entry({}, i) + 4, kHigh | image.directory({1u}).offset);
    image.set_u32(image.entry({1u}, i) + 4, kHigh | image.directory({2u, 1u}).offset);
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(test::fails_with<ValidationError>([&] { pe_resources(image.bytes); },
                                                "Invalid resource directory"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// One large data entry named by every language of a wide directory: each
// leaf is a copy, so the copies together are bounded.
TEST(HostileImages, RepeatedLargeDataCannotMultiplyMemory) {
  const std::string big(1 << 20, 'x');
  test::PeBuilder builder;
  builder.leaf(10u, 1u, 0u, big);
  for (std::uint32_t i = 1; i < 200; ++i) builder.leaf(10u, 1u, i, "");
  PeImage image = builder.build();
  for (std::size_t i = 1; i < 200; ++i) {
    image.set_u32(image.data_entries[i], image.u32(image.data_entries[0]));
    image.set_u32(image.data_entries[i] + 4, image.u32(image.data_entries[0] + 4));
  }
  EXPECT_TRUE(test::fails_with<ValidationError>([&] { pe_resources(image.bytes); },
                                                "Invalid resource directory"));
  // A few copies of shared data are still read as stored.
  PeImage few = builder.build();
  for (std::size_t i = 1; i < 4; ++i) {
    few.set_u32(few.data_entries[i], few.u32(few.data_entries[0]));
    few.set_u32(few.data_entries[i] + 4, few.u32(few.data_entries[0] + 4));
  }
  const auto leaves = pe_resources(few.bytes);
  ASSERT_EQ(leaves.size(), 200u);
  EXPECT_EQ(leaves[3].data, big);
}

}  // namespace
}  // namespace olva::pe
