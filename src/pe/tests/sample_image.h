// The image most pe tests start from: every kind of entry the reader tells
// apart, in an order that sorting or grouping by kind would change.
#pragma once

#include <string>
#include <vector>

#include "pe/pe_resources.h"
#include "support/pe_builder.h"

namespace olva::pe {

inline test::PeBuilder sample_builder(test::PeBits bits) {
  test::PeBuilder builder(bits);
  builder.version("32.5.0.48")
      .leaf("XML", "TOOLTIPS", 1033u, "<tips/>", 1200)
      .string_table(2, {"", "Rebuild"}, 1058)
      .string_table(2, {"", "Rebuild"}, 1033)
      .leaf(6u, "NAMED", 1033u, std::string("\0\1\0", 3))
      .leaf(16u, 1u, "NEUTRAL", "x")
      .leaf(6u, 70000u, 0u, "");
  return builder;
}

// What pe_resources must return for it: depth first, entries in stored order.
inline std::vector<ResourceLeaf> sample_leaves() {
  const std::string table = test::string_table_block({"", "Rebuild"});
  return {
      {16u, 1u, 1033u, 0, test::version_record("32.5.0.48")},
      {16u, 1u, "NEUTRAL", 0, "x"},
      {"XML", "TOOLTIPS", 1033u, 1200, "<tips/>"},
      {6u, 2u, 1058u, 0, table},
      {6u, 2u, 1033u, 0, table},
      {6u, "NAMED", 1033u, 0, std::string("\0\1\0", 3)},
      {6u, 70000u, 0u, 0, ""},
  };
}

}  // namespace olva::pe
