/*
 * Exercises the DLL resource cataloger, which turns dialogs, menus, string tables and a tooltip
 * XML resource into translatable entries plus an inventory record per resource leaf. The fixtures
 * write resource templates field by field, so expected IDs, contexts and error offsets can be
 * worked out from the bytes. Dialog and menu parsing is checked directly on a single leaf, while
 * string tables, inventory and refusals go through a PE image assembled in memory. The last test
 * runs on a DLL built from a resource script and compares the inventory with a separate reading of
 * its leaves.
 */
#include "catalogs/dll_catalog.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/hashing.h"
#include "base/json.h"
#include "support/expect_error.h"
#include "support/pe_builder.h"
#include "support/template_bytes.h"

namespace olva::prepare_catalogs {
namespace {

using namespace std::string_literals;
using test::fails_with;
using test::utf16le;
using Texts = std::vector<std::string>;

using Bytes = test::TemplateBytes;

// Style bit saying that a point size and typeface follow the dialog title. Fixtures must write
// those fields exactly when they set it, or the controls after them are read from the wrong
// offset.
constexpr std::uint32_t FONT = 0x40;
// Predefined window class, written as an ordinal instead of a class name. The catalog reports it
// as the number 128.
constexpr std::uint32_t BUTTON = 0x80;
constexpr std::uint32_t STATIC = 0x82;

// Language is fixed at 1033, which is why the IDs expected from directly parsed leaves have 1033
// as their second part.
pe::ResourceLeaf leaf(std::uint32_t type, pe::ResourceId name, std::string data) {
  return {type, std::move(name), 1033u, 1252u, std::move(data)};
}

// Keeps catalog order, so comparing the result checks the sequence of entries as well as their
// IDs.
Texts ids_of(const Json& entries) {
  Texts ids;
  for (const Json& item : entries) ids.push_back(item["id"]);
  return ids;
}

Texts sources_of(const Json& entries) {
  Texts sources;
  for (const Json& item : entries) sources.push_back(item["source"]);
  return sources;
}

// A DLL of these leaves, cataloged from memory.
DllCatalog catalog_of(const test::PeBuilder& builder) {
  // The name passed here is the one refusal messages must quote, as in "resources in lang.dll".
  return dll_catalog_of("lang.dll", builder.build().bytes);
}

TEST(DllStringTables, IdentifiersContextsAndInventory) {
  // A string ID is (block - 1) * 16 + slot, so slot 5 of block 1 is string 5. The empty slots
  // before it still count towards the position but give no entry.
  const std::string block1 = test::string_table_block({"", "", "", "", "", "Open"});
  // Block 3 starts at string 32, so its last slot, 15, is string 47. The text of two spaces must
  // survive as an entry, because just the empty slots are skipped.
  const std::string block3 = test::string_table_block(
      {"First", "  ", "", "", "", "", "", "", "", "", "", "", "", "", "", "Last"});
  const DllCatalog catalog = catalog_of(test::PeBuilder()
                                            .version("32.5.0.48")
                                            .leaf(6u, 1u, 1033u, block1, 1200)
                                            .leaf(6u, 3u, 1058u, block3)
                                            .leaf(3u, 1u, 1033u, "icon bytes"));
  EXPECT_EQ(ids_of(catalog.entries),
            (Texts{"string/1033/5", "string/1058/32", "string/1058/33", "string/1058/47"}));
  EXPECT_EQ(sources_of(catalog.entries), (Texts{"Open", "First", "  ", "Last"}));
  // Comparing the serialized line fixes the order of the keys too, which a comparison of Json
  // values need not do.
  EXPECT_EQ(json::line(catalog.entries[0]),
            R"({"id": "string/1033/5", "source": "Open", "target": "", )"
            R"("status": "untranslated", "translatable": true, "context": {"resource_type": 6, )"
            R"("block_id": 1, "slot": 5, "string_id": 5, "language_id": 1033}, )"
            R"("placeholders": []})");

  // Four leaves: the version resource, two string blocks and the icon. Leaves that yield no
  // entries still get a record.
  ASSERT_EQ(catalog.inventory.size(), 4u);
  EXPECT_EQ(Json(catalog.inventory[1]), Json({{"type", 6},
                                              {"name", 1},
                                              {"language", 1033},
                                              {"codepage", 1200},
                                              {"bytes", block1.size()},
                                              {"sha256", sha256_hex(block1)},
                                              {"entries", 1}}));
  Json counts = Json::array();
  for (const Json record : catalog.inventory) counts.push_back({record["type"], record["entries"]});
  // Records follow the order in which the leaves were added, not the order of their types. The
  // version and icon leaves count 0 entries.
  EXPECT_EQ(counts, Json({{16, 0}, {6, 1}, {6, 3}, {3, 0}}));
  // The expected text is exactly 55 characters long, so the comparison stops before the size and
  // hash of the generated version data.
  EXPECT_EQ(json::line(Json(catalog.inventory[0])).substr(0, 55),
            R"({"type": 16, "name": 1, "language": 1033, "codepage": 0)");
}

// A classic dialog with a font: "Options", four controls, the third an
// icon whose text is an ordinal.
std::string classic_dialog() {
  Bytes b;
  // After style and extended style come the control count, 4, then x, y, width and height. Only
  // the last two, 200 and 100, show up as dialog_size.
  b.u32(0x80C80000 | FONT).u32(0).u16(4).u16(10).u16(20).u16(200).u16(100);
  // The two zero words stand for no menu and the default window class. The title follows, then the
  // point size and typeface that the font bit promises.
  b.u16(0).u16(0).text("Options").u16(8).text("MS Shell Dlg");
  // Controls start on a 4-byte boundary, so padding depends on the length of the text before.
  // Without align() the style would be read from the wrong offset.
  b.align().u32(0x50020000).u32(0).u16(7).u16(7).u16(50).u16(8).u16(1001);
  b.ordinal(STATIC).text("&Name:").u16(0);
  b.align().u32(0x50810000).u32(0).u16(60).u16(7).u16(100).u16(12).u16(1002);
  b.text("Edit").text("").u16(2);  // a count of 2 holds only itself
  b.align().u32(0x50000003).u32(0).u16(7).u16(30).u16(20).u16(20).u16(0xFFFF);
  // The classic extra count includes its own two bytes: 6 means the count plus the four raw bytes
  // that follow.
  b.ordinal(STATIC).ordinal(3).u16(6).raw("\x01\x02\x03\x04");
  b.align().u32(0x50010001).u32(0).u16(7).u16(80).u16(50).u16(14).u16(0xFFFF);
  b.ordinal(BUTTON).text("OK").u16(0);
  return b.data;
}

// An extended dialog without a title, with a font: weight, italic and
// character set come before the typeface.
std::string extended_dialog() {
  Bytes b;
  // The words 1 and 0xFFFF mark the extended form. Here help ID and extended style come before the
  // style, the reverse of the classic order.
  b.u16(1).u16(0xFFFF).u32(0).u32(0).u32(0x80C80000 | FONT).u16(2);
  b.u16(0).u16(0).u16(180).u16(60);
  b.u16(0).text("MyClass").text("").u16(9).u16(700).u8(1).u8(204).text("Segoe UI");
  // Coordinates are signed 16-bit, so 0xFFFD is -3. The control ID is 32 bits wide in this form
  // and is reported unsigned, as 4294967295.
  b.align().u32(0).u32(0).u32(0x50010003).u16(7).u16(0xFFFD).u16(100).u16(10).u32(0xFFFFFFFF);
  // Unlike the classic form, the extra count leaves out its own size: 2 means two more bytes. The
  // s suffix keeps those zero bytes, which a conversion from a C string would drop.
  b.text("Button").text("Include &sketches").u16(2).raw("\x00\x00"s);
  b.align().u32(0).u32(0).u32(0x50010000).u16(120).u16(40).u16(50).u16(14).u32(2);
  b.ordinal(BUTTON).text("Cancel").u16(0);
  return b.data;
}

TEST(DllDialogs, ClassicAndExtendedTemplates) {
  const Json classic = dialog_entries(leaf(5, 101u, classic_dialog()));
  // Control indexes are positions in the template. The empty edit box and the icon with an ordinal
  // give no entry but still use indexes 1 and 2, so the OK button is control 3.
  EXPECT_EQ(ids_of(classic), (Texts{"dialog/1033/101/title", "dialog/1033/101/control/0/1001",
                                    "dialog/1033/101/control/3/65535"}));
  EXPECT_EQ(sources_of(classic), (Texts{"Options", "&Name:", "OK"}));
  EXPECT_EQ(json::line(classic[0]["context"]),
            R"({"resource_type": 5, "resource_name": 101, "language_id": 1033, )"
            R"("extended": false, "dialog_size": [200, 100], )"
            R"("font": {"name": "MS Shell Dlg", "point_size": 8}, "role": "title"})");
  EXPECT_EQ(json::line(classic[2]["context"]),
            R"({"resource_type": 5, "resource_name": 101, "language_id": 1033, )"
            R"("extended": false, "dialog_size": [200, 100], )"
            R"("font": {"name": "MS Shell Dlg", "point_size": 8}, "role": "control", )"
            R"("control_index": 3, "control_id": 65535, "class": 128, "style": 1342242817, )"
            R"("bounds": [7, 80, 50, 14]})");

  const Json extended = dialog_entries(leaf(5, "OPTIONS"s, extended_dialog()));
  // There is no title entry because the title is empty. The resource name goes into the ID as text
  // when it is not a number.
  EXPECT_EQ(ids_of(extended),
            (Texts{"dialog/1033/OPTIONS/control/0/4294967295", "dialog/1033/OPTIONS/control/1/2"}));
  EXPECT_EQ(json::line(extended[0]["context"]),
            R"({"resource_type": 5, "resource_name": "OPTIONS", "language_id": 1033, )"
            R"("extended": true, "dialog_size": [180, 60], )"
            R"("font": {"name": "Segoe UI", "point_size": 9}, "role": "control", )"
            R"("control_index": 0, "control_id": 4294967295, "class": "Button", )"
            R"("style": 1342242819, "bounds": [7, -3, 100, 10]})");

  // Without the font flag nothing of a font is read.
  Bytes plain;
  plain.u32(0x80C80000).u32(0).u16(0).u16(0).u16(0).u16(30).u16(40).u16(0).u16(0).text("Plain");
  const Json title_only = dialog_entries(leaf(5, 7u, plain.data));
  ASSERT_EQ(title_only.size(), 1u);
  // The font is null instead of being left out, so the context has the same keys with and without
  // one.
  EXPECT_EQ(title_only[0]["context"]["font"], Json());
  EXPECT_EQ(title_only[0]["context"]["dialog_size"], Json({30, 40}));
}

// The classic menu File (New, separator, Exit) and Help (About).
std::string classic_menu() {
  Bytes b;
  // Version 0 and a header size of 0: the first item follows at once.
  b.u16(0).u16(0);
  // A classic popup (0x10) has flags and text but no command ID, and its children come directly
  // after it.
  b.u16(0x10).text("&File");
  b.u16(0).u16(100).text("&New");
  b.u16(0).u16(0).text("");
  // 0x80 marks the last item of its level, so the next item belongs to the parent level again. In
  // 0x90 below, it is combined with the popup bit.
  b.u16(0x80).u16(101).text("E&xit");
  b.u16(0x90).text("&Help");
  b.u16(0x80).u16(102).text("&About");
  return b.data;
}

TEST(DllMenus, ClassicAndExtendedPositions) {
  const Json classic = menu_entries(leaf(4, 101u, classic_menu()));
  // The separator gives no entry yet keeps its place, which puts Exit at 0/2 rather than 0/1.
  EXPECT_EQ(ids_of(classic), (Texts{"menu/1033/101/0", "menu/1033/101/0/0", "menu/1033/101/0/2",
                                    "menu/1033/101/1", "menu/1033/101/1/0"}));
  EXPECT_EQ(json::line(classic[0]["context"]),
            R"({"resource_type": 4, "resource_name": 101, "language_id": 1033, )"
            R"("command_id": null, "position": [0], "popup": true})");
  EXPECT_EQ(json::line(classic[2]["context"]),
            R"({"resource_type": 4, "resource_name": 101, "language_id": 1033, )"
            R"("command_id": 101, "position": [0, 2], "popup": false})");
  EXPECT_EQ(classic[3]["context"]["command_id"], Json());

  // Extended: a header offset of 4 skips the help ID; a popup keeps its ID
  // and is followed by its own help ID, aligned; a nested popup ends both
  // levels at once.
  Bytes b;
  b.u16(1).u16(4).u32(0);
  // Type, state and ID are 32 bits wide, followed by 16-bit flags, where 0x01 marks a popup and
  // 0x80 the last item.
  b.align().u32(0).u32(0).u32(300).u16(0x01).text("&View").align().u32(7);
  b.align().u32(0).u32(0).u32(310).u16(0x81).text("&Panels").align().u32(0);
  b.align().u32(0).u32(0).u32(311).u16(0x80).text("&Tree");
  // This separator closes the top level. Tree ended its own level and, as Panels was the last item
  // under View, that one too. If just one level had been closed, this item would be taken as a
  // child of View.
  b.align().u32(0x800).u32(0).u32(0).u16(0x80).text("");
  const Json extended = menu_entries(leaf(4, 202u, b.data));
  EXPECT_EQ(ids_of(extended),
            (Texts{"menu/1033/202/0", "menu/1033/202/0/0", "menu/1033/202/0/0/0"}));
  EXPECT_EQ(extended[0]["context"]["command_id"], 300);
  EXPECT_EQ(extended[0]["context"]["popup"], true);
  EXPECT_EQ(extended[2]["context"]["position"], Json({0, 0, 0}));
}

// One malformed leaf and the text its refusal must carry. With an empty error, only the start of
// the message, up to the opening quote of the error, is compared.
struct BadLeaf {
  const char* name;
  pe::ResourceLeaf leaf;
  std::string error;
};

TEST(DllCatalog, EveryMalformedLeafIsRecordedAndTheDllRefused) {
  const std::string block = test::string_table_block({"Open"});
  // One character long, holding a high surrogate with no low surrogate after it, which is not
  // valid UTF-16.
  Bytes unpaired;
  unpaired.u16(1).u16(0xD800);
  // An extra count of 1 is smaller than the two bytes the count itself takes, so 1 - 2 asks for -1
  // bytes. The count ends the data, hence the offset equal to the full size.
  Bytes classic_extra_one;
  classic_extra_one.u32(0).u32(0).u16(1).u16(0).u16(0).u16(0).u16(0).u16(0).u16(0).text("");
  classic_extra_one.align().u32(0).u32(0).u16(0).u16(0).u16(0).u16(0).u16(1);
  classic_extra_one.ordinal(BUTTON).text("x").u16(1);
  // The string table cut at 5 bytes has its length, 4, and 3 of the 8 text bytes, so the read at
  // byte 2 fails. Trailing data is reported at the offset where parsing ended, not at the nonzero
  // byte itself. The menu cut at 12 keeps 4 header bytes, 2 flag bytes and three characters of
  // "&File", so reading the next character fails.
  const std::vector<BadLeaf> cases = {
      {"string table cut inside a slot", leaf(6, 1u, block.substr(0, 5)),
       "Truncated resource at byte 2, requested 8"},
      {"nonzero byte after slot 15", leaf(6, 1u, block + "\0\x01"s),
       "Unparsed nonzero resource data at byte " + std::to_string(block.size())},
      {"unpaired surrogate", leaf(6, 1u, unpaired.data), ""},
      {"named string table", leaf(6, "STRINGS"s, block),
       "String table block name is not a number: STRINGS"},
      {"menu version 2", leaf(4, 1u, "\x02\x00\x00\x00"s), "Unsupported menu version 2"},
      {"classic extra count of 1", leaf(5, 1u, classic_extra_one.data),
       "Truncated resource at byte " + std::to_string(classic_extra_one.data.size()) +
           ", requested -1"},
      {"dialog with trailing data", leaf(5, 1u, classic_dialog() + "\0\0\x05"s),
       "Unparsed nonzero resource data at byte " + std::to_string(classic_dialog().size())},
      {"menu without its last item", leaf(4, 1u, classic_menu().substr(0, 12)),
       "Truncated resource at byte 12, requested 2"},
  };
  for (const BadLeaf& bad : cases) {
    SCOPED_TRACE(bad.name);
    std::string message;
    try {
      catalog_of(test::PeBuilder().version("1.2.3.4").leaf(bad.leaf.type, bad.leaf.name,
                                                           bad.leaf.language, bad.leaf.data));
      ADD_FAILURE() << "not refused";
    } catch (const ValidationError& error) {
      message = error.message();
    }
    // Messages show a text name in single quotes and a numeric name bare.
    const std::string name = std::holds_alternative<std::string>(bad.leaf.name)
                                 ? "'" + std::get<std::string>(bad.leaf.name) + "'"
                                 : std::to_string(std::get<std::uint32_t>(bad.leaf.name));
    const std::string head = "Unsupported or malformed resources in lang.dll: [{'type': " +
                             std::to_string(std::get<std::uint32_t>(bad.leaf.type)) +
                             ", 'name': " + name + ", 'language': 1033, 'error': '";
    EXPECT_TRUE(message.starts_with(head)) << message;
    if (!bad.error.empty()) {
      EXPECT_EQ(message, head + bad.error + "'}]");
    }
  }

  // All faults of a DLL in one message, in leaf order, texts quoted.
  EXPECT_TRUE(fails_with<ValidationError>(
      [&] {
        // The valid string table must not appear in the message. The first name holds a quote and
        // a backslash, and both must come out escaped.
        catalog_of(test::PeBuilder()
                       .leaf(4u, "it's\\"s, 1033u, "\x02\x00\x00\x00"s)
                       .leaf(5u, 101u, 1033u, classic_dialog() + "\x07"s)
                       .string_table(1, {"Fine"}));
      },
      "Unsupported or malformed resources in lang.dll: ["
      "{'type': 4, 'name': 'it\\'s\\\\', 'language': 1033, 'error': 'Unsupported menu version "
      "2'}, "
      "{'type': 5, 'name': 101, 'language': 1033, 'error': 'Unparsed nonzero resource data at "
      "byte " +
          std::to_string(classic_dialog().size()) + "'}]"));
}

TEST(DllCatalog, FailuresOutsideTheLeavesEndTheCallAtOnce) {
  EXPECT_TRUE(fails_with<ValidationError>([] { dll_catalog_of("x.dll", "not a PE image"); },
                                          "Not a PE file"));
  // A tooltip resource the XML parser refuses is no leaf fault.
  try {
    // The malformed menu would by itself end in a ValidationError. Expecting XmlSyntaxError shows
    // that the repeated attribute is not collected with it but leaves the call directly.
    catalog_of(test::PeBuilder()
                   .leaf(4u, 1u, 1033u, "\x02\x00\x00\x00"s)
                   .leaf("XML"s, 8312u, 1033u,
                         "\xEF\xBB\xBF<?xml version='1.0' encoding='utf-8'?><tooltips a='1' "
                         "a='2'></tooltips>"));
    ADD_FAILURE() << "not refused";
  } catch (const XmlSyntaxError&) {
  }
  EXPECT_THROW(dll_catalog("/nonexistent/folder/x.dll"), OsError);
}

// Resources as the MinGW resource compiler writes them, from
// tests/data/language.rc: both dialog and menu forms, string tables in
// three languages and the rich tooltip resource.
TEST(DllCatalog, CompiledResourceScript) {
  // A non-empty text means the DLL could not be provided. GTEST_FAIL returns from the test, so the
  // path is not used then.
  if (*OLVA_LANGUAGE_DLL_ERROR) GTEST_FAIL() << OLVA_LANGUAGE_DLL_ERROR;
  const DllCatalog catalog = dll_catalog(OLVA_LANGUAGE_DLL);
  // Entries follow leaf order: the named type XML first, then types by number, and within a type
  // by name and language. That is why string 5 in 1033 comes before string 1 in 1058: both are in
  // block 1.
  EXPECT_EQ(ids_of(catalog.entries), (Texts{"tooltipxml/1033/8312/toolbar/0/100/0/5/title",
                                            "tooltipxml/1033/8312/toolbar/0/100/0/5/description",
                                            "menu/1033/201/0",
                                            "menu/1033/201/0/0",
                                            "menu/1033/201/0/2",
                                            "menu/1033/201/1",
                                            "menu/1033/201/1/0",
                                            "menu/1033/202/0",
                                            "menu/1033/202/0/0",
                                            "menu/1033/202/1",
                                            "dialog/1033/101/title",
                                            "dialog/1033/101/control/0/1001",
                                            "dialog/1033/101/control/3/1",
                                            "dialog/1033/102/title",
                                            "dialog/1033/102/control/0/2001",
                                            "dialog/1033/102/control/1/2",
                                            "string/1031/1",
                                            "string/1033/1",
                                            "string/1033/5",
                                            "string/1058/1",
                                            "string/1033/17",
                                            "string/1031/40"}));
  EXPECT_EQ(sources_of(catalog.entries)[18], "&Save\tCtrl+S");
  EXPECT_EQ(sources_of(catalog.entries)[19], "Відкрити");
  EXPECT_EQ(sources_of(catalog.entries)[21], "Schließen");
  EXPECT_EQ(catalog.entries[7]["context"]["command_id"], 300);  // an extended popup keeps its ID
  EXPECT_EQ(json::line(catalog.entries[13]["context"]),
            R"({"resource_type": 5, "resource_name": 102, "language_id": 1033, )"
            R"("extended": true, "dialog_size": [180, 60], )"
            R"("font": {"name": "Segoe UI", "point_size": 9}, "role": "title"})");
  // A class written as text keeps its spelling, while a class written as an ordinal stays a
  // number, as in the next check.
  EXPECT_EQ(catalog.entries[14]["context"]["class"], "BUTTON");
  EXPECT_EQ(catalog.entries[12]["context"]["class"], 128);
  // String 40 is in block 3, which starts at 32, so its slot is 8.
  EXPECT_EQ(catalog.entries[21]["context"]["slot"], 8);

  const std::vector<pe::ResourceLeaf> leaves =
      pe::pe_resources(files::read_bytes(OLVA_LANGUAGE_DLL));
  // Must stop the test on a mismatch, since the loop below uses one index for both lists.
  ASSERT_EQ(catalog.inventory.size(), leaves.size());
  Json counts = Json::array();
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    const Json record = catalog.inventory[i];
    EXPECT_EQ(record["sha256"], sha256_hex(leaves[i].data));
    EXPECT_EQ(record["bytes"], leaves[i].data.size());
    counts.push_back({record["type"], record["name"], record["language"], record["entries"]});
  }
  // The counts add up to 22, the number of IDs listed above, so each entry is accounted for by a
  // leaf.
  EXPECT_EQ(counts, Json({{"XML", 8312, 1033, 2},
                          {4, 201, 1033, 5},
                          {4, 202, 1033, 3},
                          {5, 101, 1033, 3},
                          {5, 102, 1033, 3},
                          {6, 1, 1031, 1},
                          {6, 1, 1033, 2},
                          {6, 1, 1058, 1},
                          {6, 2, 1033, 1},
                          {6, 3, 1031, 1},
                          {16, 1, 1033, 0}}));
}

}  // namespace
}  // namespace olva::prepare_catalogs
