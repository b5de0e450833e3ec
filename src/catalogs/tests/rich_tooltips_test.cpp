/*
 * Checks how tooltip XML held in a resource is read into translatable fields and how translations
 * are written back into it. Small helpers put a byte order mark and a declaration before a body,
 * and a shared document with known oddities goes through extraction, listing and rewriting. The
 * expected ids, character spans and statistics follow from that document's text, so editing it
 * means recounting them. The refusal tests pair a broken input with the message or error type it
 * must give.
 */
#include "catalogs/rich_tooltips.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "base/text.h"
#include "support/expect_error.h"

namespace olva::rich_tooltips {
namespace {

using namespace std::string_literals;
using test::fails_with;

// The mark is kept apart from the declaration because extraction returns it in its own field,
// while the declaration stays part of the returned text and therefore shifts the spans.
const std::string BOM = "\xEF\xBB\xBF";
const std::string DECLARATION = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";

// Fills in the one supported key: type "XML" as a string, name 8312 as a number and language 1033,
// US English. 65001 is the UTF-8 code page. Tests that need a broken mark or declaration call this
// directly, since tooltips() always adds valid ones.
pe::ResourceLeaf resource(const std::string& data) {
  return {std::string("XML"), 8312u, 1033u, 65001u, data};
}

// A resource holding `body` after the byte order mark and the declaration.
pe::ResourceLeaf tooltips(const std::string& body) {
  return resource(BOM + DECLARATION + body);
}

// Two groups, CR LF line ends, a comment, an image, a blank title, an
// empty description, references, and Cyrillic before the fields so that
// spans count characters.
const std::string DOCUMENT =
    "<!-- Підказки -->\r\n"
    "<tooltips>\r\n"
    "  <toolbar id=\"100\" name=\"Standard\" kind='main'>\r\n"
    "    <tooltip id=\"5\" name=\"New\">\r\n"
    "      <title>a&lt;b &amp; &#x41;&#66;</title>\r\n"
    "      <image>new.png</image>\r\n"
    "      <description>Creates a new\r\ndocument.</description>\r\n"
    "    </tooltip>\r\n"
    "    <tooltip id=\"6\">\r\n"
    "      <title>   </title>\r\n"
    "      <description/>\r\n"
    "      <helpTopic>x</helpTopic>\r\n"
    "    </tooltip>\r\n"
    "  </toolbar>\r\n"
    "  <dialog id=\"7\">\r\n"
    "    <tooltip id=\"1\"><title> Open </title></tooltip>\r\n"
    "  </dialog>\r\n"
    "</tooltips>\r\n";

// Keeps the order of the fields, so one comparison checks the ids, their order and their number
// together.
std::vector<std::string> ids(const std::vector<TooltipField>& fields) {
  std::vector<std::string> out;
  for (const TooltipField& field : fields) out.push_back(field.id);
  return out;
}

// Changes the first match only. When `from` is absent the expectation records a failure without
// stopping, and then replace() throws std::out_of_range for the npos position, so a stale search
// string cannot pass unnoticed.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

TEST(RichTooltipKey, OnlyTheXmlResource8312InEnglish) {
  EXPECT_TRUE(supports(tooltips(DOCUMENT)));
  // Each key is off in one part: a numeric type, language 1049 instead of 1033, a lower-case type,
  // or the name as a string rather than a number.
  const std::vector<pe::ResourceLeaf> others = {
      {8312u, 8312u, 1033u, 0, ""},
      {std::string("XML"), 8312u, 1049u, 0, ""},
      {std::string("xml"), 8312u, 1033u, 0, ""},
      {std::string("XML"), std::string("8312"), 1033u, 0, ""},
  };
  for (const pe::ResourceLeaf& other : others) {
    EXPECT_FALSE(supports(other));
    // The data is empty, yet the message is about the key, so extract() judges the key before it
    // complains about the mark or the XML.
    EXPECT_TRUE(fails_with<ValidationError>([&] { extract(other); },
                                            "Unsupported rich-tooltip resource key"));
  }
}

TEST(RichTooltipExtraction, FieldsIdentifiersAndSources) {
  const Extraction found = extract(tooltips(DOCUMENT));
  EXPECT_EQ(found.bom, BOM);
  EXPECT_EQ(found.text, DECLARATION + DOCUMENT);
  // An id joins language, resource name, group tag, group index, group id, tooltip index, tooltip
  // id and field. The group index runs on across tags, so the dialog is 1, while the tooltip index
  // starts again at 0 inside it. The blank title and empty description of tooltip 6 give no field.
  // ASSERT is needed because the lines below index into the list.
  ASSERT_EQ(ids(found.fields), (std::vector<std::string>{
                                   "tooltipxml/1033/8312/toolbar/0/100/0/5/title",
                                   "tooltipxml/1033/8312/toolbar/0/100/0/5/description",
                                   "tooltipxml/1033/8312/dialog/1/7/0/1/title",
                               }));
  EXPECT_EQ(found.fields[0].source, "a<b & AB");
  EXPECT_EQ(found.fields[1].source, "Creates a new\r\ndocument.");
  EXPECT_EQ(found.fields[2].source, " Open ");

  // Spans count code points, so the text is converted before the search. The eight Cyrillic
  // letters in the leading comment take two bytes each in UTF-8, and a byte offset would come out
  // eight too high.
  const std::u32string chars = text::utf8_to_utf32(found.text);
  const std::size_t title = chars.find(U"a&lt;b");
  // The span covers the raw text between the tags, references included: a, &lt;, b, a space,
  // &amp;, a space, &#x41; and &#66; take 1+4+1+1+5+1+6+5 = 24 characters, although the decoded
  // source has 8.
  EXPECT_EQ(found.fields[0].span, (xml_fields::Span{title, title + 24}));

  // The record is compared as text, which fixes the key order as well as the values. Attributes
  // keep their document order, and the single-quoted `kind` comes out like the others.
  EXPECT_EQ(json::line(field_record(found.fields[0])),
            R"({"id": "tooltipxml/1033/8312/toolbar/0/100/0/5/title", "source": "a<b & AB", )"
            R"("span": [)" +
                std::to_string(title) + ", " + std::to_string(title + 24) +
                R"(], "context": {"resource_type": "XML", "resource_name": 8312, )"
                R"("language_id": 1033, "group_type": "toolbar", "group_index": 0, )"
                R"("group_id": "100", "group_attributes": {"id": "100", "name": "Standard", )"
                R"("kind": "main"}, "tooltip_index": 0, "tooltip_id": "5", "tooltip_name": "New", )"
                R"("tooltip_attributes": {"id": "5", "name": "New"}, "field": "title"}})");
  // A tooltip without a name attribute still has this key, holding null.
  EXPECT_EQ(found.fields[2].context["tooltip_name"], Json());
  // Blank fields count as nodes but not as meaningful: 3 titles + 2 descriptions - 2 blank ones =
  // 3. The image and helpTopic elements are accepted and counted nowhere.
  EXPECT_EQ(json::line(found.statistics),
            R"({"groups": 2, "tooltips": 3, "field_nodes": {"title": 3, "description": 2}, )"
            R"("empty_or_whitespace_fields": {"title": 1, "description": 1}, )"
            R"("meaningful_fields": 3, "encoding": "utf-8"})");

  const Json listed = entries(tooltips(DOCUMENT));
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[1]["id"], "tooltipxml/1033/8312/toolbar/0/100/0/5/description");
  EXPECT_EQ(listed[1]["status"], "untranslated");
  EXPECT_EQ(listed[1]["translatable"], true);
  EXPECT_EQ(listed[1]["context"], found.fields[1].context);
}

TEST(RichTooltipExtraction, DecodedTextResolvesOnlyReferences) {
  // References are resolved in one pass, so &amp;lt; gives &lt; and not <. Both 0x416 and 1046 are
  // Ж. Left as written are an upper-case X, an unknown name, empty numbers, a lone &, 55296
  // (0xD800, a surrogate) and 0x110000, one past the last code point. A literal CR LF is not
  // folded to LF as an XML parser would do.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a&lt;b", "a<b"},
      {"&amp;lt; &quot;&apos;&gt;", "&lt; \"'>"},
      {"&#x416;&#1046;&#13;&#xa;", "ЖЖ\r\n"},
      {"&#X41; &nbsp; &#; &#x; & &#55296; &#x110000;",
       "&#X41; &nbsp; &#; &#x; & &#55296; &#x110000;"},
      {"line\r\nend", "line\r\nend"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(decoded_text(value), text) << value;
}

TEST(RichTooltipExtraction, EncodingAndDeclarationRefusals) {
  const std::string body = "<tooltips/>";
  // The declaration must follow the mark at once, so a comment before it is refused, and "UTF-8"
  // in capitals or an added standalone attribute is refused too. The doctype check also catches
  // the lower-case spelling, and a default namespace makes the root something other than plain
  // `tooltips`.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {DECLARATION + body, "Expected UTF-8 BOM rich-tooltip XML"},
      {"\xFF\xFE"s +
           text::utf8_to_utf16_bytes("<?xml version=\"1.0\" encoding=\"utf-16\"?>" + body),
       "Expected UTF-8 BOM rich-tooltip XML"},
      {BOM + "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + body,
       "Unexpected rich-tooltip XML declaration"},
      {BOM + "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>" + body,
       "Unexpected rich-tooltip XML declaration"},
      {BOM + "<!-- x --><?xml version=\"1.0\" encoding=\"utf-8\"?>" + body,
       "Unexpected rich-tooltip XML declaration"},
      {BOM + body, "Unexpected rich-tooltip XML declaration"},
      {BOM + DECLARATION + "<!doctype tooltips><tooltips/>",
       "DTD and CDATA are outside this tooltip schema"},
      {BOM + DECLARATION + "<tooltips><![CDATA[x]]></tooltips>",
       "DTD and CDATA are outside this tooltip schema"},
      {BOM + DECLARATION + "<tips/>", "Unexpected rich-tooltip root"},
      {BOM + DECLARATION + "<tooltips xmlns='urn:t'/>", "Unexpected rich-tooltip root"},
  };
  for (const auto& [data, message] : cases) {
    EXPECT_TRUE(fails_with<ValidationError>([&] { extract(resource(data)); }, message)) << data;
  }
  // White space inside the declaration is free, and either quote may be used, even a different
  // kind for each attribute.
  EXPECT_NO_THROW(extract(resource(BOM + "<?xml\tversion='1.0'\r\n encoding=\"utf-8\"?>" + body)));
  // Quotes of either kind pass the declaration check; the parser then
  // wants them to match.
  EXPECT_THROW(extract(resource(BOM + "<?xml version='1.0\" encoding=\"utf-8'?>" + body)),
               XmlSyntaxError);
  // Two failures carry their own error types: an unclosed root is a syntax error, and 0xC3
  // followed by `<` is a UTF-8 lead byte without its continuation byte.
  EXPECT_THROW(extract(resource(BOM + DECLARATION + "<tooltips>")), XmlSyntaxError);
  EXPECT_THROW(extract(resource(BOM + DECLARATION + "<tooltips>\xC3</tooltips>")), DecodingError);
}

TEST(RichTooltipExtraction, SchemaRefusals) {
  // A token scanner and an XML parser both read the document and must agree. In the apostrophe
  // cases the scanner loses what lies between the two apostrophes: opening tags, which leaves
  // closing tags unmatched; closing tags, which leaves elements open; a whole dialog, which the
  // parser still counts; or a whole title, which leaves the fields unequal. Two titles in one
  // tooltip fail for another reason: they yield the same id twice.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<tooltips a=\"1\"/>", "Unexpected root token"},
      {"<tooltips><menu id=\"1\"/></tooltips>", "Unexpected rich-tooltip group"},
      {"<tooltips><toolbar id=\"x1\"/></tooltips>", "Unexpected rich-tooltip group"},
      {"<tooltips><toolbar/></tooltips>", "Unexpected rich-tooltip group"},
      {"<tooltips><toolbar id=\"1\"><tooltip/></toolbar></tooltips>",
       "Unexpected rich-tooltip item"},
      {"<tooltips><dialog id=\"1\"><tip id=\"2\"/></dialog></tooltips>",
       "Unexpected rich-tooltip item"},
      {"<tooltips><toolbar id=\"1\"><tooltip id=\"2\"><title lang=\"en\">x</title></tooltip>"
       "</toolbar></tooltips>",
       "Unexpected rich-tooltip field"},
      {"<tooltips><toolbar id=\"1\"><tooltip id=\"2\"><note>x</note></tooltip></toolbar>"
       "</tooltips>",
       "Unexpected rich-tooltip field"},
      {"<tooltips><toolbar id=\"1\"><tooltip id=\"2\"><title>a<b>x</b></title></tooltip>"
       "</toolbar></tooltips>",
       "Nested rich-tooltip fields are unsupported"},
      {"<tooltips><toolbar id=\"1\"><tooltip id=\"2\"><title>a<!-- c --></title></tooltip>"
       "</toolbar></tooltips>",
       "Nested markup in a rich-tooltip text field"},
      {"<tooltips><?pi x?></tooltips>", "Unsupported XML token"},
      // A processing instruction with an apostrophe makes the scanner read
      // one token up to the next apostrophe, past tags the parser sees.
      {"<tooltips><?xml-x don't?><toolbar id=\"1\"><tooltip id=\"5\"><title>it's</title>"
       "</tooltip></toolbar></tooltips>",
       "Unbalanced rich-tooltip XML token stream"},
      {"<tooltips><toolbar id=\"1\"><?xml-x don't?></toolbar></tooltips><!-- it's -->",
       "Unclosed rich-tooltip XML"},
      {"<tooltips><?xml-x a'?><dialog id=\"1\"></dialog><?xml-y '?></tooltips>",
       "Lexical and XML tooltip inventories differ"},
      {"<tooltips><dialog id=\"1\"><tooltip id=\"1\"><?xml-x a'?><title>x</title><?xml-y '?>"
       "</tooltip></dialog></tooltips>",
       "Lexical and XML text fields differ or identifiers duplicate"},
      {"<tooltips><dialog id=\"1\"><tooltip id=\"1\"><title>A</title><title>B</title>"
       "</tooltip></dialog></tooltips>",
       "Lexical and XML text fields differ or identifiers duplicate"},
  };
  for (const auto& [body, message] : cases) {
    EXPECT_TRUE(fails_with<ValidationError>([&] { extract(tooltips(body)); }, message)) << body;
  }
  // The prefix p is not declared, so this is refused as bad syntax rather than as a bad schema.
  EXPECT_THROW(extract(tooltips("<tooltips><toolbar id=\"1\" p:x=\"2\"/></tooltips>")),
               XmlSyntaxError);
}

TEST(RichTooltipRewrite, OnlyTheTargetedSpansChange) {
  // The map may hold ids of other resource kinds: the two without the tooltipxml prefix are passed
  // over, whereas an unknown id with that prefix is refused, as RefusedTargets shows.
  xml_fields::Targets targets;
  targets["string/1033/5"] = "ignored";
  targets["tooltipxml/1033/8312/toolbar/0/100/0/5/description"] = "Створює новий\r\nдокумент.";
  targets["dialog/1033/101/title"] = "ignored";
  targets["tooltipxml/1033/8312/dialog/1/7/0/1/title"] = " Відкрити <файл> & \"x\" ";
  const std::string result = rewrite(tooltips(DOCUMENT), targets);

  // CR is written as &#13; because XML parsers turn a literal CR LF into LF; the LF can stay
  // literal. The new description has 28 characters against 24, so the title after it must still be
  // replaced at the right place.
  std::string expected =
      replaced(DOCUMENT, "Creates a new\r\ndocument.", "Створює новий&#13;\nдокумент.");
  // In this text <, > and & are escaped while the double quotes stay, and the outer spaces are
  // kept.
  expected = replaced(expected, "<title> Open </title>",
                      "<title> Відкрити &lt;файл&gt; &amp; \"x\" </title>");
  EXPECT_EQ(result, BOM + DECLARATION + expected);

  // Reading the result back must undo the escaping and find the first title, which had no target,
  // as it was.
  const Extraction again = extract(resource(result));
  EXPECT_EQ(again.fields[0].source, "a<b & AB");
  EXPECT_EQ(again.fields[1].source, "Створює новий\r\nдокумент.");
  EXPECT_EQ(again.fields[2].source, " Відкрити <файл> & \"x\" ");

  // With no tooltip target the output equals the input byte for byte, including the mark, the
  // comment and the CR LF line ends.
  xml_fields::Targets none;
  none["string/1033/5"] = "Відкрити";
  EXPECT_EQ(rewrite(tooltips(DOCUMENT), none), BOM + DECLARATION + DOCUMENT);
}

TEST(RichTooltipRewrite, RefusedTargets) {
  const std::string title = "tooltipxml/1033/8312/dialog/1/7/0/1/title";
  // Starts from an empty map on each call, so the one target passed in is the sole cause of the
  // refusal.
  const auto refused = [](const std::string& id, const std::string& target,
                          const std::string& message) {
    xml_fields::Targets targets;
    targets[id] = target;
    return fails_with<ValidationError>([&] { rewrite(tooltips(DOCUMENT), targets); }, message);
  };
  // The dialog holds only tooltip 1, so this id has the right form but names no field.
  EXPECT_TRUE(refused("tooltipxml/1033/8312/dialog/1/7/0/2/title", "x",
                      "Unknown rich-tooltip field identifier"));
  EXPECT_TRUE(refused(title, " \t ", "Rich-tooltip target must be meaningful text"));
  // The source is " Open ", and a target must begin and end with the same white space: this one
  // lacks the leading space. The next keeps both spaces but adds a placeholder that the source
  // does not have.
  EXPECT_TRUE(refused(title, "Відкрити ", title + ": ['Boundary whitespace differs']"));
  EXPECT_TRUE(refused(title, " {0} ", title + ": ['Placeholders differ']"));
  // The source has CR LF between its words, and this target puts a plain space there.
  EXPECT_TRUE(refused("tooltipxml/1033/8312/toolbar/0/100/0/5/description",
                      "Створює новий документ.",
                      "tooltipxml/1033/8312/toolbar/0/100/0/5/description: "
                      "['Control sequence differs']"));
  // The document itself is checked before any target.
  xml_fields::Targets targets;
  targets[title] = " x ";
  EXPECT_TRUE(
      fails_with<ValidationError>([&] { rewrite(resource(DECLARATION + DOCUMENT), targets); },
                                  "Expected UTF-8 BOM rich-tooltip XML"));
}

}  // namespace
}  // namespace olva::rich_tooltips
