// The version resource of olva-zud.exe (resources/olva-zud.rc), compiled by
// the MinGW resource compiler and read back by the project's own reader.
#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "base/text.h"
#include "pe/pe_resources.h"

namespace olva::pe {
namespace {

TEST(VersionResource, ReadsBackAsTheProductDescribesItself) {
  ASSERT_STREQ(OLVA_ZUD_VERSION_ERROR, "");
  EXPECT_EQ(file_version(OLVA_ZUD_VERSION_DLL), "0.3.5.0");

  const std::string bytes = files::read_bytes(OLVA_ZUD_VERSION_DLL);
  const std::vector<ResourceLeaf> leaves = pe_resources(bytes);
  ASSERT_EQ(leaves.size(), 1u);
  const ResourceLeaf& version = leaves[0];
  EXPECT_EQ(version.type, ResourceId(16u));
  EXPECT_EQ(version.language, ResourceId(1058u));
  // Each string value as UTF-16LE after its key, and the Ukrainian / UTF-16
  // translation pair.
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"ProductName", "OLVA-ZUD"},
           {"FileDescription", "OLVA-ZUD — українська мова для SOLIDWORKS"},
           {"FileVersion", "0.3.5.0"},
           {"ProductVersion", "0.3.5"},
           {"OriginalFilename", "OLVA-ZUD.exe"},
       }) {
    const std::string key_bytes = text::utf8_to_utf16_bytes(key + '\0');
    const std::string value_bytes = text::utf8_to_utf16_bytes(value + '\0');
    const std::size_t at = version.data.find(key_bytes);
    ASSERT_NE(at, std::string::npos) << key;
    // The value follows the key, aligned to four bytes.
    std::size_t start = at + key_bytes.size();
    while (start % 4 != 0) start += 1;
    EXPECT_EQ(version.data.substr(start, value_bytes.size()), value_bytes) << key;
  }
  EXPECT_NE(version.data.find(text::utf8_to_utf16_bytes("042204b0")), std::string::npos);
  EXPECT_NE(version.data.find(std::string("\x22\x04\xb0\x04", 4)), std::string::npos);
}

}  // namespace
}  // namespace olva::pe
