/*
 * Checks that rewrite_leaf puts translated texts into dialog, menu, string table and rich tooltip
 * resources while the other bytes stay as they were. The builder functions write one template from
 * a list of texts, so calling a builder with English texts gives the input and calling it with
 * translated texts gives the expected output. Each result is also cataloged again, to show that
 * the entry ids and contexts survive and the targets read back. Further tests cover leaves that
 * need no rewrite, which give no value, and targets or templates that are refused with a
 * ValidationError. The last test compares the rewrite with DLLs built by a real resource compiler.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/json.h"
#include "catalogs/dll_catalog.h"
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

// FONT is the dialog style bit that announces the point size and face name after the title, so a
// builder that sets it must write those fields too. BUTTON and STATIC are predefined window class
// ordinals, stored in place of a class name.
constexpr std::uint32_t FONT = 0x40;
constexpr std::uint32_t BUTTON = 0x80;
constexpr std::uint32_t STATIC = 0x82;

// The language 1033 given here is the second part of the ids that the targets use, as in
// dialog/1033/101/title. A target under another language, such as string/1058/1, therefore matches
// none of these leaves.
pe::ResourceLeaf leaf(pe::ResourceId type, pe::ResourceId name, std::string data) {
  return {std::move(type), std::move(name), 1033u, 1252u, std::move(data)};
}

// The entries of a DLL holding only this leaf, as records.
Json entries_of(const pe::ResourceLeaf& resource) {
  // The leaf goes through a complete DLL image in memory, so its ids, contexts and texts come from
  // the catalog's own reading of a DLL and not from what rewrite_leaf returns.
  return dll_catalog_of("lang.dll", test::PeBuilder()
                                        .leaf(resource.type, resource.name, resource.language,
                                              resource.data)
                                        .build()
                                        .bytes)
      .entries;
}

// The texts of each template below are its parameters: the same function
// with the translated texts writes what a rewrite must give, so that every
// other byte (and the padding the new lengths need) is checked.

// A classic dialog with a window class, a title and a font; an edit field
// without text, an icon whose text is an ordinal and extra data in two
// controls, the last one ending off the 4-byte grid.
std::string classic_dialog(const Texts& t) {
  Bytes b;
  // The header holds the style, the extended style, the number of controls and the position and
  // size. The count of 4 must match the four aligned control blocks below.
  b.u32(0x80C80000 | FONT).u32(0x11).u16(4).u16(10).u16(20).u16(200).u16(100);
  // The zero word says that there is no menu. After the class name and the title come the point
  // size and face that FONT promises.
  b.u16(0).text("OlvaDialog").text(t[0]).u16(8).text("MS Shell Dlg");
  // Each control starts on a 4-byte boundary, so a text of another length changes the padding
  // before the next control as well as the text's own bytes.
  b.align().u32(0x50020000).u32(0).u16(7).u16(7).u16(50).u16(8).u16(1001);
  b.ordinal(STATIC).text(t[1]).u16(0);
  b.align().u32(0x50810000).u32(0).u16(60).u16(7).u16(100).u16(12).u16(1002);
  // The last word of a classic control gives the size of its extra data and counts itself: 2 here
  // stands for no bytes, 6 below for four bytes and 5 for three. An extended dialog counts the
  // data alone.
  b.text("Edit").text("").u16(2);
  // This icon and the button after it share the ID 0xFFFF. The position in the entry id tells them
  // apart: control/2/65535 is the icon, which has no entry, and control/3/65535 is the button.
  b.align().u32(0x50000003).u32(0).u16(7).u16(30).u16(20).u16(20).u16(0xFFFF);
  b.ordinal(STATIC).ordinal(3).u16(6).raw("\x01\x02\x03\x04");
  b.align().u32(0x50010001).u32(0).u16(7).u16(80).u16(50).u16(14).u16(0xFFFF);
  b.ordinal(BUTTON).text(t[2]).u16(5).raw("\xAA\xBB\xCC");
  return b.data;
}

// An extended dialog without a title: a menu ordinal, a font with weight,
// italic and character set, a control of ID -1 with extra data, and an icon.
std::string extended_dialog(const Texts& t) {
  Bytes b;
  // The words 1 and 0xFFFF mark the extended format; a classic template has its style in that
  // place. A help ID, the extended style and the style follow, then the count of three controls.
  b.u16(1).u16(0xFFFF).u32(0x1234).u32(0x20).u32(0x80C80000 | FONT).u16(3);
  b.u16(0).u16(0).u16(180).u16(60);
  b.ordinal(77).text("").text("").u16(9).u16(700).u8(1).u8(204).text("Segoe UI");
  // Extended controls begin with a help ID and have a 32-bit ID. The ID of -1 is written unsigned
  // in the entry id, as 4294967295, and the y position 0xFFFD is -3 as a signed word.
  b.align().u32(55).u32(0).u32(0x50010003).u16(7).u16(0xFFFD).u16(100).u16(10).u32(0xFFFFFFFF);
  // The size word is 3 for three bytes, since it does not count itself in this format. The data
  // ends at an odd offset, so the next control needs padding that a new text length can change.
  b.text("Button").text(t[0]).u16(3).raw("\x05\x06\x07");
  b.align().u32(0).u32(0).u32(0x50000000).u16(1).u16(1).u16(20).u16(20).u32(2003);
  b.ordinal(STATIC).ordinal(5).u16(0);
  b.align().u32(0).u32(0).u32(0x50010000).u16(120).u16(40).u16(50).u16(14).u32(2);
  b.ordinal(BUTTON).text(t[1]).u16(0);
  return b.data;
}

// File (New, separator, Recent (1, 2), Exit) and Help (About).
std::string classic_menu(const Texts& t) {
  Bytes b;
  // A version of 0 and no extra header bytes: the items follow at once.
  b.u16(0).u16(0);
  // The flag 0x10 marks a popup, which has no command ID, so its text follows the flags directly.
  // The flag 0x80 marks the last item of a level, and 0x90 is a popup that is also the last.
  b.u16(0x10).text(t[0]);
  b.u16(0).u16(100).text(t[1]);
  // The separator is an item with no flags, no ID and no text. It has no entry but still takes a
  // position: New is 0/0, the separator 0/1 and Recent 0/2, with its own items at 0/2/0 and 0/2/1.
  b.u16(0).u16(0).text("");
  b.u16(0x10).text(t[2]);
  b.u16(0).u16(110).text(t[3]);
  b.u16(0x80).u16(111).text(t[4]);
  b.u16(0x80).u16(101).text(t[5]);
  b.u16(0x90).text(t[6]);
  b.u16(0x80).u16(102).text(t[7]);
  return b.data;
}

// View (Toolbars, separator, Panels (Tree)) and Refresh; the header's
// offset skips a help ID, and popups carry their own after the text.
std::string extended_menu(const Texts& t) {
  Bytes b;
  b.u16(1).u16(4).u32(0xCAFE);
  // The help ID after a popup's text is aligned, so its padding depends on the text. This item
  // starts at byte 8, and "&View" ends at byte 34 and needs two bytes of padding, while "&Вид"
  // ends at byte 32 and needs none.
  b.align().u32(0).u32(0).u32(300).u16(0x01).text(t[0]).align().u32(7);
  b.align().u32(0).u32(0).u32(301).u16(0).text(t[1]);
  b.align().u32(0x800).u32(0).u32(0).u16(0).text("");
  // The value 0x81 joins the popup bit 0x01 and the last-item bit 0x80. Panels thus ends the level
  // of View and opens a level of its own.
  b.align().u32(0).u32(8).u32(310).u16(0x81).text(t[2]).align().u32(0x5A5A5A5A);
  b.align().u32(0).u32(0).u32(311).u16(0x80).text(t[3]);
  b.align().u32(0).u32(0).u32(302).u16(0x80).text(t[4]);
  return b.data;
}

// The title is inserted as it is, so callers pass it already escaped as XML. The byte order mark,
// the comment, the mixed quotes and the CRLF are there because a rewrite that parsed and wrote the
// whole document anew could easily change them.
std::string tooltips(const std::string& title) {
  return "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
         "<tooltips><!-- kept --><toolbar id=\"100\" x='1'><tooltip id=\"5\"><title>" +
         title +
         "</title><description>Saves the\r\ndocument.</description><image>s.png</image>"
         "</tooltip></toolbar></tooltips>";
}

// One rewrite: the English leaf, the targets by entry id, and the exact bytes that must come out.
struct RewriteCase {
  const char* name;
  pe::ResourceLeaf english;
  TextTargets targets;
  std::string expected;
};

// What a rewrite must keep whatever the template: the same entries with
// the same contexts, the targeted ones reading back as their targets.
void expect_same_entries_with_targets(const pe::ResourceLeaf& before,
                                      const pe::ResourceLeaf& after, const TextTargets& targets) {
  const Json old_entries = entries_of(before);
  const Json new_entries = entries_of(after);
  ASSERT_EQ(new_entries.size(), old_entries.size());
  // Counts the entries that a target really matched. Targets without an entry are not counted, and
  // a case whose ids all missed would fail at the end instead of passing on unchanged texts.
  std::size_t targeted = 0;
  for (std::size_t i = 0; i < old_entries.size(); ++i) {
    const std::string id = old_entries[i]["id"];
    SCOPED_TRACE(id);
    EXPECT_EQ(new_entries[i]["id"], id);
    EXPECT_EQ(new_entries[i]["context"], old_entries[i]["context"]);
    const auto target = targets.find(id);
    targeted += target != targets.end();
    EXPECT_EQ(new_entries[i]["source"],
              target != targets.end() ? Json(target->second) : old_entries[i]["source"]);
  }
  EXPECT_GT(targeted, 0u);
}

// Runs each template through the rewrite twice over: once against the bytes its builder writes for
// the translated texts, and once through the catalog.
TEST(DllRewrite, TemplatesKeepEveryByteButTheirTextsAndPadding) {
  const Texts classic_en = {"Options", "&Name:", "OK"};
  const Texts extended_en = {"Include &sketches", "Cancel"};
  const Texts menu_en = {"&File", "&New", "&Recent", "&1 Part", "&2 Assembly",
                         "E&xit", "&Help", "&About"};
  const Texts menu_uk = {"&Файл", "&Новий", "&Недавні", "&1 Деталь", "&2 Збірка",
                         "&Вихід", "&Довідка", "&Про програму"};
  const Texts menuex_en = {"&View", "&Toolbars", "&Panels", "&Tree", "&Refresh"};
  // A string table block has 16 slots, and block 1 holds the ids 0 to 15, so a slot's index here
  // is also its string id. The s suffix keeps the NUL characters, at which a plain literal would
  // be cut off.
  const Texts strings_en = {"", "Open", "Parts (*.sldprt)\0*.sldprt\0"s, "",
                            "Rebuild %1!s! of %d", "", "", "", "", "", "", "", "", "", "", "Last"};
  Texts strings_uk = strings_en;
  strings_uk[1] = "Відкрити";                         // grows
  strings_uk[2] = "Деталі (*.sldprt)\0*.sldprt\0"s;  // NUL characters stay in the text
  strings_uk[4] = "Знову %1!s! з %d";                 // shrinks
  const std::string trailing = "\0\0\0\0"s;           // zero padding after a template stays

  // Several cases include targets for a separator, an icon, an empty slot or another dialog; the
  // expected bytes show that these change nothing. In the title-only case "Options!" takes two
  // bytes more than "Options" and the two bytes of padding after the font disappear, so the first
  // control stays at byte 88. The tooltip target is plain text and must come out escaped.
  const std::vector<RewriteCase> cases = {
      {"classic dialog, every text",
       leaf(5u, 101u, classic_dialog(classic_en) + trailing),
       {{"dialog/1033/101/title", "Параметри"},
        {"dialog/1033/101/control/0/1001", "&Назва:"},
        {"dialog/1033/101/control/3/65535", "Так"}},
       classic_dialog({"Параметри", "&Назва:", "Так"}) + trailing},
      {"classic dialog, the title alone, one unit longer",
       leaf(5u, 101u, classic_dialog(classic_en)),
       {{"dialog/1033/101/title", "Options!"}},
       classic_dialog({"Options!", "&Name:", "OK"})},
      {"extended dialog; targets it has no entry for are ignored",
       leaf(5u, "EXPORT"s, extended_dialog(extended_en)),
       {{"dialog/1033/EXPORT/control/0/4294967295", "Включити &ескізи"},
        {"dialog/1033/EXPORT/control/2/2", "Ні"},
        {"dialog/1033/EXPORT/title", "Експорт"},
        {"dialog/1033/EXPORT/control/1/2003", "значок"},
        {"dialog/1033/101/control/2/2", "інше вікно"}},
       extended_dialog({"Включити &ескізи", "Ні"})},
      {"classic menu with a nested popup and a separator",
       leaf(4u, 201u, classic_menu(menu_en)),
       {{"menu/1033/201/0", menu_uk[0]},
        {"menu/1033/201/0/0", menu_uk[1]},
        {"menu/1033/201/0/2", menu_uk[2]},
        {"menu/1033/201/0/2/0", menu_uk[3]},
        {"menu/1033/201/0/2/1", menu_uk[4]},
        {"menu/1033/201/0/3", menu_uk[5]},
        {"menu/1033/201/1", menu_uk[6]},
        {"menu/1033/201/1/0", menu_uk[7]},
        {"menu/1033/201/0/1", "роздільник"}},
       classic_menu(menu_uk)},
      {"extended menu, popups' help IDs realigned",
       leaf(4u, 202u, extended_menu(menuex_en)),
       {{"menu/1033/202/0", "&Вид"},
        {"menu/1033/202/0/0", "&Панелі інструментів"},
        {"menu/1033/202/0/2", "&Панелі"},
        {"menu/1033/202/1", "Онов&ити"}},
       extended_menu({"&Вид", "&Панелі інструментів", "&Панелі", "&Tree", "Онов&ити"})},
      {"string table: growing, shrinking and NUL-bearing texts",
       leaf(6u, 1u, test::string_table_block(strings_en) + trailing),
       {{"string/1033/1", strings_uk[1]},
        {"string/1033/2", strings_uk[2]},
        {"string/1033/4", strings_uk[4]},
        {"string/1033/3", "порожній рядок"}},
       test::string_table_block(strings_uk) + trailing},
      {"rich tooltip resource, through its own rewrite",
       leaf("XML"s, 8312u, tooltips("Save &amp; close")),
       {{"tooltipxml/1033/8312/toolbar/0/100/0/5/title", "Зберегти & закрити <швидко>"},
        {"string/1033/1", "Відкрити"}},
       tooltips("Зберегти &amp; закрити &lt;швидко&gt;")},
  };
  for (const RewriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> rewritten = rewrite_leaf(c.english, c.targets);
    // An assertion that ends the test, because the next line reads the value.
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(*rewritten, c.expected);
    // The copy keeps the type, name and language, from which the ids are made, and takes the new
    // data. Both leaves can then be cataloged and compared entry by entry.
    pe::ResourceLeaf after = c.english;
    after.data = *rewritten;
    expect_same_entries_with_targets(c.english, after, c.targets);
  }
}

// Without a matching target the result is nullopt and not a copy of the data, so a caller can tell
// an untouched leaf from a rewritten one.
TEST(DllRewrite, LeavesWithoutATargetedEntryAreLeftAlone) {
  // Each id misses narrowly: another dialog, menu, language or tooltip, or a place in these very
  // leaves that has no entry because it is a separator, an icon or an empty text.
  const TextTargets elsewhere = {
      {"dialog/1033/102/title", "Експорт"},
      {"dialog/1033/101/control/1/1002", "поле без тексту"},
      {"dialog/1033/101/control/2/65535", "значок"},
      {"menu/1033/201/0/1", "роздільник"},
      {"menu/1033/202/0", "інше меню"},
      {"string/1033/0", "порожній рядок"},
      {"string/1058/1", "інша мова"},
      {"tooltipxml/1033/8312/toolbar/0/100/0/6/title", "інша підказка"},
  };
  // The last leaf has a type without texts. Its data is no valid template, and the leaf must still
  // be passed over without an error.
  const std::vector<pe::ResourceLeaf> leaves = {
      leaf(5u, 101u, classic_dialog({"Options", "&Name:", "OK"})),
      leaf(4u, 201u, classic_menu({"F", "N", "R", "1", "2", "X", "H", "A"})),
      leaf(6u, 1u, test::string_table_block({"", "Open"})),
      leaf("XML"s, 8312u, tooltips("Save")),
      leaf(3u, 1u, "icon bytes"),
  };
  for (const pe::ResourceLeaf& resource : leaves) {
    SCOPED_TRACE(json::line(pe::leaf_record(resource)));
    EXPECT_EQ(rewrite_leaf(resource, elsewhere), std::nullopt);
  }
}

// A text can be valid and still not fit its field. The messages of the dialog, menu and string
// cases begin with the entry id, so that a translator can find the text; the tooltip case gives
// the message of its own rewrite.
TEST(DllRewrite, TargetsTheirFieldCannotStoreAreRefusedByEntry) {
  const pe::ResourceLeaf dialog = leaf(5u, 101u, classic_dialog({"Options", "&Name:", "OK"}));
  const pe::ResourceLeaf menu = leaf(4u, 202u, extended_menu({"V", "T", "P", "T", "R"}));
  const pe::ResourceLeaf strings = leaf(6u, 1u, test::string_table_block({"Open"}));
  struct Refusal {
    const char* name;
    pe::ResourceLeaf resource;
    TextTargets targets;
    std::string error;
  };
  // Dialog and menu texts end at the first NUL, so one inside a target would cut it short; string
  // table slots store a length and can hold it. The invalid UTF-8 case ends with the first byte of
  // a two-byte character. The literal "1" stands apart from the escape before it, which would
  // otherwise take it as another hexadecimal digit.
  const std::vector<Refusal> refusals = {
      {"NUL in a dialog title", dialog, {{"dialog/1033/101/title", "Пара\0метри"s}},
       "dialog/1033/101/title: a NUL character cannot be stored in a zero-terminated text"},
      {"NUL in a menu item", menu, {{"menu/1033/202/0/2/0", "Дерево\0"s}},
       "menu/1033/202/0/2/0: a NUL character cannot be stored in a zero-terminated text"},
      {"control text that would read as an ordinal", dialog,
       {{"dialog/1033/101/control/0/1001", "\xEF\xBF\xBF" "1"}},
       "dialog/1033/101/control/0/1001: a control text beginning with U+FFFF would be read as "
       "an ordinal"},
      {"invalid UTF-8", strings, {{"string/1033/0", "Відкр\xD0"}},
       "string/1033/0: the target is not valid UTF-8"},
      {"more units than a slot's count holds", strings,
       {{"string/1033/0", std::string(65536, 'x')}},
       "string/1033/0: the target has 65536 UTF-16 units; a string table slot holds at most "
       "65535"},
      {"tooltip target its own rewrite refuses", leaf("XML"s, 8312u, tooltips("Save")),
       {{"tooltipxml/1033/8312/toolbar/0/100/0/5/title", "   "}},
       "Rich-tooltip target must be meaningful text"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    EXPECT_TRUE(fails_with<ValidationError>([&] { rewrite_leaf(refusal.resource, refusal.targets); },
                                            refusal.error));
  }
  // At the limit the slot is written.
  const auto longest = rewrite_leaf(strings, {{"string/1033/0", std::string(65535, 'x')}});
  // Each x is one UTF-16 unit, so 65535 of them give the highest value of the slot's 16-bit count,
  // and one more is the refused case above.
  ASSERT_TRUE(longest);
  EXPECT_EQ(*longest, test::string_table_block({std::string(65535, 'x')}));
}

// A template that cannot be read in full is refused even where the target itself is good, since
// the rewrite could not know what the remaining bytes mean.
TEST(DllRewrite, LeavesTheCatalogRefusesAreRefusedAlike) {
  const std::string dialog = classic_dialog({"Options", "&Name:", "OK"});
  // Zero bytes after a template are accepted as padding, but here a 1 follows the zero. The
  // message gives the byte where the leftover data begins, which is the dialog's size, and not the
  // place of the 1 itself.
  EXPECT_TRUE(fails_with<ValidationError>(
      [&] {
        rewrite_leaf(leaf(5u, 101u, dialog + "\0\x01"s), {{"dialog/1033/101/title", "Параметри"}});
      },
      "Unparsed nonzero resource data at byte " + std::to_string(dialog.size())));
  // No target is given here, so the version is checked even when there would be nothing to write.
  EXPECT_TRUE(fails_with<ValidationError>(
      [&] { rewrite_leaf(leaf(4u, 1u, "\x02\x00\x00\x00"s), {}); }, "Unsupported menu version 2"));
}

// The MinGW resource compiler's own output: rewrite_en.rc compiled, and the
// same script with Ukrainian texts. Every English leaf rewritten with the
// Ukrainian catalog's texts must be the Ukrainian leaf, byte for byte.
TEST(DllRewrite, GivesWhatTheResourceCompilerWritesForTheTranslatedScript) {
  // A nonempty text means that the DLLs could not be built. The test then ends with that text as
  // its message, before it tries to read them.
  if (*OLVA_REWRITE_EN_DLL_ERROR) GTEST_FAIL() << OLVA_REWRITE_EN_DLL_ERROR;
  const std::vector<pe::ResourceLeaf> english =
      pe::pe_resources(files::read_bytes(OLVA_REWRITE_EN_DLL));
  const std::vector<pe::ResourceLeaf> ukrainian =
      pe::pe_resources(files::read_bytes(OLVA_REWRITE_UK_DLL));
  const DllCatalog source = dll_catalog(OLVA_REWRITE_EN_DLL);
  const DllCatalog translated = dll_catalog(OLVA_REWRITE_UK_DLL);
  // The two catalogs are walked by index below, so they must be equally long, and each pair must
  // have the same id.
  ASSERT_EQ(source.entries.size(), translated.entries.size());
  TextTargets targets;
  for (std::size_t i = 0; i < translated.entries.size(); ++i) {
    const DllEntry& entry = translated.entries.items()[i];
    ASSERT_EQ(entry.id, source.entries.items()[i].id);
    // If a text were the same in both scripts, a rewrite that skipped it would still give the
    // right bytes. The test therefore demands that each one differs.
    ASSERT_NE(entry.source, source.entries.items()[i].source) << entry.id;
    targets.emplace(entry.id, entry.source);
  }

  ASSERT_EQ(english.size(), ukrainian.size());
  std::size_t rewritten = 0;
  for (std::size_t i = 0; i < english.size(); ++i) {
    SCOPED_TRACE(json::line(pe::leaf_record(english[i])));
    const std::optional<std::string> data = rewrite_leaf(english[i], targets);
    // The inventory is read in step with the leaves, by the same index. A leaf for which it counts
    // no entries must give no data.
    if (source.inventory[i].entries == 0) {
      EXPECT_EQ(data, std::nullopt);
      continue;
    }
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, ukrainian[i].data);
    ++rewritten;
  }
  // The tooltips, two menus, two dialogs and two string table blocks.
  EXPECT_EQ(rewritten, 7u);
}

}  // namespace
}  // namespace olva::prepare_catalogs
