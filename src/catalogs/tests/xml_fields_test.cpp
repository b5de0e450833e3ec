/*
 * Checks how display texts in XML files are found, replaced and cataloged. The data goes from
 * decode, which yields UTF-8 text plus encoding and byte order mark, through scanners that find
 * the raw spans, to extract, which compares the scan with a real parser and refuses any
 * disagreement. Rewrite puts targets into those spans and has to leave all other bytes alone.
 * Spans count code points, not bytes, so the helpers and the sample documents contain Cyrillic
 * text. The remaining tests cover the catalog record and the table that picks a mode by path.
 */
#include "catalogs/xml_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/hashing.h"
#include "base/json.h"
#include "base/text.h"
#include "support/expect_error.h"

namespace olva::xml_fields {
namespace {

using namespace std::string_literals;
using test::fails_with;

// Replaces the one occurrence of `from` in `text`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // A failed EXPECT does not stop the function. If the text is missing, the replace call below
  // throws std::out_of_range and ends the test; a second occurrence is reported but the first is
  // still replaced.
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  EXPECT_EQ(text.find(from, at + 1), std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

// The code-point span of the one occurrence of `raw` in `text`.
Span span_of(const std::string& text, const std::string& raw) {
  // The search runs on UTF-32 because spans are code-point offsets. In "Сталь=" the equals sign is
  // at 5, while its byte offset in UTF-8 would be 10. The first match is taken, so the caller has
  // to pass a text that is unique or comes first.
  const std::u32string chars = text::utf8_to_utf32(text);
  const std::size_t at = chars.find(text::utf8_to_utf32(raw));
  EXPECT_NE(at, std::u32string::npos) << raw;
  return {at, at + text::utf8_to_utf32(raw).size()};
}

std::vector<std::string> ids(const std::vector<DisplayField>& fields) {
  std::vector<std::string> out;
  for (const DisplayField& field : fields) out.push_back(field.id);
  return out;
}

// ---- Decoding ----

TEST(XmlDecode, ByteOrderMarkSelectsTheEncoding) {
  // Cyrillic letters make a wrong choice of encoding or byte order visible. The decoded text is
  // the same UTF-8 in each case, and the mark is returned apart from it, which lets rewrite put it
  // back.
  const std::string body = "<a>Сталь</a>";
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"\xFF\xFE"s + text::utf8_to_utf16_bytes(body), "utf-16-le", "\xFF\xFE"},
      {"\xFE\xFF"s + text::utf8_to_utf16_bytes(body, true), "utf-16-be", "\xFE\xFF"},
      {"\xEF\xBB\xBF"s + body, "utf-8", "\xEF\xBB\xBF"},
      {body, "utf-8", ""},
  };
  for (const auto& [data, encoding, bom] : cases) {
    const Decoded decoded = decode(data);
    EXPECT_EQ(decoded.text, body);
    EXPECT_EQ(decoded.encoding, encoding);
    EXPECT_EQ(decoded.bom, bom);
  }
}

TEST(XmlDecode, DeclaredEncodingWithoutByteOrderMark) {
  // The name is compared without regard to letter case, and an underscore may stand for the
  // hyphen, but the separator is required: utf8 is refused. US-ASCII is reported as utf-8, since
  // ASCII bytes mean the same in both.
  for (const char* accepted :
       {"<?xml version='1.0' encoding='UTF_8'?><a/>",
        "<?xml version=\"1.0\" encoding=\"US-ASCII\"?><a/>", "<?XML ENCODING='utf-8'?><a/>",
        "<?xml version='1.0'?><a/>", "<a/>"}) {
    EXPECT_EQ(decode(accepted).encoding, "utf-8") << accepted;
  }
  for (const char* refused : {"<?xml version='1.0' encoding='ISO-8859-1'?><a/>",
                              "<?xml version='1.0' encoding='utf8'?><a/>",
                              "<?xml version='1.0' Encoding=\"windows-1251\"?><a/>"}) {
    EXPECT_TRUE(fails_with<ValidationError>([&] { decode(refused); },
                                            "Unsupported XML encoding without a byte order mark"))
        << refused;
  }
  // Here the lead byte C3 is followed by a plain character, which cannot complete a UTF-8
  // sequence. The bytes ED A0 80 below would encode the surrogate U+D800, which UTF-8 forbids even
  // after a byte order mark.
  EXPECT_THROW(decode("<a>\xC3</a>"), DecodingError);
  EXPECT_THROW(decode("\xEF\xBB\xBF<a>\xED\xA0\x80</a>"), DecodingError);
  // The literal is split so that the letter a is not taken as another hex digit of \x00. Three
  // bytes follow the mark, one and a half UTF-16 units.
  EXPECT_THROW(decode("\xFF\xFE<\x00"
                      "a"s),
               DecodingError);                               // odd length
  EXPECT_THROW(decode("\xFF\xFE\x00\xD8"s), DecodingError);  // lone surrogate
}

TEST(XmlDecode, AttributeMeaningAsTheParserReadsIt) {
  // Literal tabs and line breaks each become one space, with CR LF counting as one break, so they
  // cannot be told from blanks afterwards. Character references such as &#10; keep their meaning.
  // Quotes of both kinds may appear raw, whichever of them surrounds the value in the file.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"A &amp; B", "A & B"},
      {"x\ty\r\nz\rw\nq", "x y z w q"},
      {"a&#10;b&#x9;c", "a\nb\tc"},
      {"say \"hi\"", "say \"hi\""},
      {"it's", "it's"},
      {"&lt;&gt;&apos;&quot;", "<>'\""},
  };
  for (const auto& [raw, meaning] : cases) EXPECT_EQ(decoded_attribute(raw), meaning) << raw;
  // Raw text that could not stand in an attribute is refused: a bare less-than sign, and an entity
  // that XML does not define by itself.
  EXPECT_THROW(decoded_attribute("a<b"), XmlSyntaxError);
  EXPECT_THROW(decoded_attribute("&nbsp;"), XmlSyntaxError);
}

// ---- Scanners ----

TEST(XmlScanners, TagsKeepQuotedGreaterThanSigns) {
  // A greater-than sign inside quotes does not end a tag, and a comment is one token whatever it
  // contains. The piece that starts with a less-than sign and an open quote never closes, so it
  // gives no token and the scan resumes at the next one. The last token is too short to be a
  // finished comment and is taken as an ordinary tag.
  const std::u32string text = U"x<a b=\">\" c='<'>t<!-- <y> -->< \"open<?pi?></a><!--->";
  std::vector<std::u32string> tokens;
  for (const Span span : tags(text))
    tokens.push_back(text.substr(span.start, span.end - span.start));
  EXPECT_EQ(tokens, (std::vector<std::u32string>{U"<a b=\">\" c='<'>", U"<!-- <y> -->", U"<?pi?>",
                                                 U"</a>", U"<!--->"}));
}

TEST(XmlScanners, AttributesAreNameEqualsQuotedValue) {
  // An attribute without a value is skipped, and blanks around the equals sign are allowed. Names
  // start with an ASCII letter here, so 9x is found as x and the accented name not at all. Value
  // spans count from the start of the token and leave out the quotes.
  const std::u32string token = U"<e a=\"1\" b = 'x\"y' flag c=\"\" ns:d='4' 9x='5' é='6'>";
  std::vector<std::pair<std::u32string, std::u32string>> found;
  for (const AttributeMatch& match : attributes(token)) {
    found.emplace_back(match.name,
                       token.substr(match.value.start, match.value.end - match.value.start));
  }
  EXPECT_EQ(found, (std::vector<std::pair<std::u32string, std::u32string>>{
                       {U"a", U"1"}, {U"b", U"x\"y"}, {U"c", U""}, {U"ns:d", U"4"}, {U"x", U"5"}}));
}

TEST(XmlScanners, MessagesTakeTheShortestTextBeforeTheClosingTags) {
  // The text ends at the closing string tag that is directly followed by the closing MsgId, so a
  // message with two strings yields both with the tags between them. An extra attribute after the
  // type, or quotes that do not pair, keeps a message from being found.
  const std::u32string text =
      U"<MsgId type=\"a\"> <string>one</string>\n</MsgId>"
      U"<MsgId type='b'><string>x</string><string>y</string></MsgId>"
      U"<MsgId type=\"c\" more=\"1\"><string>no</string></MsgId>"
      U"<MsgId  type=\"d'><string>no</string></MsgId>";
  std::vector<std::pair<std::u32string, std::u32string>> found;
  for (const MessageMatch& match : messages(text)) {
    found.emplace_back(match.type,
                       text.substr(match.text.start, match.text.end - match.text.start));
  }
  EXPECT_EQ(found, (std::vector<std::pair<std::u32string, std::u32string>>{
                       {U"a", U"one"}, {U"b", U"x</string><string>y"}}));
}

// ---- Attributes mode ----

// A material library with a namespaced root whose token carries a prefix,
// a default namespace for the rest, Cyrillic before the fields so that
// offsets count characters, and CR LF line ends.
std::string materials(const std::string& declared_encoding = "utf-8") {
  // Elements are numbered from 0 in document order: the root, the classification, then the two
  // materials as 2 and 3. The material inside the comment takes no number.
  return "<?xml version=\"1.0\" encoding=\"" + declared_encoding +
         "\"?>\r\n"
         "<!-- Матеріали: <material displayname=\"no\"/> -->\r\n"
         "<m:materials xmlns:m=\"urn:m\" xmlns=\"urn:d\" version=\"2008.03\" "
         "displayname=\"Materials\">\r\n"
         "  <classification name=\"Steel\" displayname=\"Steel\">\r\n"
         "    <material name=\"AISI 1020\" DisplayName='AISI &amp; 1020' "
         "displayname=\"x\r\ny\"/>\r\n"
         "    <material name=\"Plain\" displayname=\"\" />\r\n"
         "  </classification>\r\n"
         "</m:materials>\r\n";
}

TEST(XmlAttributeFields, FieldsWithSpansContextsAndIdentity) {
  const std::string data = materials();
  const Extraction found = extract(data, "attributes");
  EXPECT_EQ(found.text, data);
  EXPECT_EQ(found.encoding, "utf-8");
  EXPECT_EQ(found.bom, "");
  // Both spellings on element 2 are fields of their own, because attribute names differ by case in
  // XML. Element 3 has an empty displayname and yields no field.
  ASSERT_EQ(ids(found.fields),
            (std::vector<std::string>{"xmlattr/0/displayname", "xmlattr/1/displayname",
                                      "xmlattr/2/DisplayName", "xmlattr/2/displayname"}));
  EXPECT_EQ(found.fields[0].source, "Materials");
  EXPECT_EQ(json::line(found.fields[0].context),
            R"({"mode": "attributes", "element_index": 0, "tag": "{urn:m}materials", )"
            R"("attribute": "displayname", "identity": {"version": "2008.03"}})");
  EXPECT_EQ(json::line(found.fields[2].context),
            R"({"mode": "attributes", "element_index": 2, "tag": "{urn:d}material", )"
            R"("attribute": "DisplayName", "identity": {"name": "AISI 1020"}})");
  EXPECT_EQ(found.fields[2].source, "AISI & 1020");
  EXPECT_EQ(found.fields[2].span, span_of(data, "AISI &amp; 1020"));
  // The span covers the raw text, 15 characters with the written-out reference, while the source
  // above has 11. Rewrite needs the raw length to cut out the right part.
  EXPECT_EQ(found.fields[2].span.end - found.fields[2].span.start, 15u);
  EXPECT_EQ(found.fields[3].source, "x y");  // a literal line break reads as a space
  // Searching for Steel alone would hit the name attribute first. The longer text is unique, and
  // 13 is the length of displayname=" in front of the value.
  const std::size_t steel = span_of(data, "displayname=\"Steel\"").start + 13;
  EXPECT_EQ(found.fields[1].span, (Span{steel, steel + 5}));
}

TEST(XmlAttributeFields, ScanThatDisagreesWithTheParserIsRefused) {
  // The scanner knows nothing of CDATA: it ends the section's opening at the first greater-than
  // sign and takes what follows as tags. In the first document it thus sees r, x and e where the
  // parser sees r and e, so the element numbers would no longer agree.
  const std::vector<std::string> documents = {
      // CDATA sections that hold what looks like a start tag to the scanner
      "<r><![CDATA[a > <x>]]><e displayname='b'/></r>",
      "<r><![CDATA[> <e displayname='a'/>]]><e displayname='b'/></r>",
  };
  for (const std::string& document : documents) {
    EXPECT_THROW(extract(document, "attributes"), ConsistencyError) << document;
  }
  // Without a greater-than sign in its content the section stays a single token, and scan and
  // parser agree.
  EXPECT_NO_THROW(extract("<r><![CDATA[ x ]]><e displayname='b'/></r>", "attributes"));
}

// ---- Messages mode ----

const std::string CALLOUTS =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<CalloutFormat>\r\n"
    "  <StringMsg>\r\n"
    "    <MsgId type=\"Hole\">\r\n      <string>Hole {0}\r\nthrough</string>\r\n    </MsgId>\r\n"
    "    <MsgId type='Empty'><string></string></MsgId>\r\n"
    "    <MsgId type=\"Amp\"><string>A &amp; B</string></MsgId>\r\n"
    "  </StringMsg>\r\n"
    "</CalloutFormat>\r\n";

TEST(XmlMessageFields, FieldsWithReadLineEnds) {
  const Extraction found = extract(CALLOUTS, "messages");
  ASSERT_EQ(ids(found.fields),
            (std::vector<std::string>{"xmlmsg/Hole", "xmlmsg/Empty", "xmlmsg/Amp"}));
  EXPECT_EQ(found.fields[0].source, "Hole {0}\nthrough");
  // The source has its line break as LF, as the parser reads it, but the span still covers the CR
  // LF in the file.
  EXPECT_EQ(found.fields[0].span, span_of(CALLOUTS, "Hole {0}\r\nthrough"));
  EXPECT_EQ(json::line(found.fields[0].context), R"({"mode": "messages", "message_type": "Hole"})");
  // An empty message is a field with an empty span, unlike an empty attribute, so a target can be
  // inserted there.
  EXPECT_EQ(found.fields[1].source, "");
  EXPECT_EQ(found.fields[1].span.start, found.fields[1].span.end);
  EXPECT_EQ(found.fields[2].source, "A & B");
}

TEST(XmlMessageFields, ScanThatDisagreesWithTheParserIsRefused) {
  const std::vector<std::string> documents = {
      // a message in a comment: the scanner sees it, the parser does not
      "<C><StringMsg><MsgId type='a'><string>x</string></MsgId></StringMsg>"
      "<!--<MsgId type='b'><string>y</string></MsgId>--></C>",
      // a message the scanner does not find
      "<C><StringMsg><MsgId id='1' type='a'><string>x</string></MsgId></StringMsg></C>",
      // the same type twice
      "<C><StringMsg><MsgId type='a'><string>x</string></MsgId>"
      "<MsgId type='a'><string>x</string></MsgId></StringMsg></C>",
      // a type that the parser reads differently
      "<C><StringMsg><MsgId type='a&amp;b'><string>x</string></MsgId></StringMsg></C>",
      // a message outside StringMsg
      "<C><MsgId type='a'><string>x</string></MsgId></C>",
  };
  for (const std::string& document : documents) {
    EXPECT_THROW(extract(document, "messages"), ConsistencyError) << document;
  }
}

TEST(XmlExtraction, RefusalsBeforeAnyField) {
  // The word is found in any letter case and anywhere in the text, even inside a comment where a
  // parser would ignore it.
  for (const char* doctype :
       {"<!DOCTYPE r><r/>", "<?xml version='1.0'?><!doctype r><r/>", "<r><!-- <!DocType --></r>"}) {
    EXPECT_TRUE(fails_with<ValidationError>([&] { extract(doctype, "attributes"); },
                                            "DTD input is not supported"))
        << doctype;
  }
  EXPECT_TRUE(fails_with<ValidationError>([&] { extract("<r/>", "strings"); },
                                          "Unknown XML display field mode"));
  // The mode is unknown here as well, but the syntax error is the one expected: the document is
  // parsed before the mode is looked at.
  EXPECT_THROW(extract("<r>", "strings"), XmlSyntaxError);
  EXPECT_THROW(extract("<r a='1' a='2'/>", "attributes"), XmlSyntaxError);
}

TEST(XmlExtraction, ParserReadsTheDeclaredEncodingInAnySpelling) {
  const std::string utf8 = "<?xml version='1.0' encoding='UTF_8'?><r><e displayname='Сталь'/></r>";
  EXPECT_EQ(extract(utf8, "attributes").fields.at(0).source, "Сталь");
  // A document that declares US-ASCII cannot take a Cyrillic translation.
  const std::string ascii =
      "<?xml version='1.0' encoding='us_ascii'?><r><e displayname='Steel'/></r>";
  EXPECT_EQ(extract(ascii, "attributes").fields.at(0).source, "Steel");
  Targets targets;
  targets["xmlattr/1/displayname"] = "Сталь";
  // The source can be extracted, and decode treats ASCII as utf-8, so it is the result that fails:
  // its Cyrillic bytes contradict the declared encoding when it is parsed.
  EXPECT_THROW(rewrite(ascii, "attributes", targets), XmlSyntaxError);
}

TEST(XmlMaskedMarkup, CutsOrderedSpans) {
  // The spans count characters: the first cuts the Cyrillic letter at 1, the empty one cuts
  // nothing, and the last cuts the final two, which leaves "acd". Spans that overlap or run
  // backwards are refused, since the cut text would no longer be well defined.
  EXPECT_EQ(masked_markup("aбcdеf", {{1, 2}, {3, 3}, {4, 6}}), "acd");
  EXPECT_EQ(masked_markup("abc", {}), "abc");
  EXPECT_THROW(masked_markup("abcdef", {{2, 4}, {3, 5}}), ConsistencyError);
  EXPECT_THROW(masked_markup("abcdef", {{3, 2}}), ConsistencyError);
}

// ---- Rewriting ----

struct Encoding {
  // The name is what decode reports and bom holds the raw bytes of the mark. The declared name can
  // differ from both: UTF-16 files declare plain UTF-16 and leave the byte order to the mark.
  std::string name;
  std::string bom;
  std::string declared;
};

class XmlRewriteLossless : public ::testing::TestWithParam<Encoding> {
 protected:
  std::string encode(const std::string& text) const {
    const Encoding& e = GetParam();
    if (e.name == "utf-16-le") return e.bom + text::utf8_to_utf16_bytes(text);
    if (e.name == "utf-16-be") return e.bom + text::utf8_to_utf16_bytes(text, true);
    return e.bom + text;
  }
};

TEST_P(XmlRewriteLossless, OnlyTheTargetedSpansChange) {
  const std::string text = materials(GetParam().declared);
  const std::string data = encode(text);
  Targets targets;
  targets["xmlattr/1/displayname"] = "Сталь \"A\" & 'B'";
  targets["xmlattr/2/DisplayName"] = "AISI 1020 <сталь>";
  const std::string result = rewrite(data, "attributes", targets);

  // Both kinds of quotes are written as references, whichever of them surrounds the value, and so
  // are the ampersand and the angle brackets. The surrounding quotes stay as they were, single
  // ones in the second field.
  std::string expected = replaced(text, "displayname=\"Steel\"",
                                  "displayname=\"Сталь &quot;A&quot; &amp; &apos;B&apos;\"");
  expected = replaced(expected, "'AISI &amp; 1020'", "'AISI 1020 &lt;сталь&gt;'");
  // Whole files are compared byte for byte, so the mark, the CR LF line ends, the comment and the
  // untouched fields are covered too.
  EXPECT_EQ(result, encode(expected));

  const Extraction again = extract(result, "attributes");
  EXPECT_EQ(again.encoding, GetParam().name);
  EXPECT_EQ(again.bom, GetParam().bom);
  EXPECT_EQ(again.fields[0].source, "Materials");
  EXPECT_EQ(again.fields[1].source, "Сталь \"A\" & 'B'");
  EXPECT_EQ(again.fields[2].source, "AISI 1020 <сталь>");

  // Without targets the input must come back unchanged, not merely as an equivalent document.
  EXPECT_EQ(rewrite(data, "attributes", {}), data);
}

INSTANTIATE_TEST_SUITE_P(Encodings, XmlRewriteLossless,
                         ::testing::Values(Encoding{"utf-8", "", "utf-8"},
                                           Encoding{"utf-8", "\xEF\xBB\xBF", "utf-8"},
                                           Encoding{"utf-16-le", "\xFF\xFE", "UTF-16"},
                                           Encoding{"utf-16-be", "\xFE\xFF", "UTF-16"}),
                         [](const auto& info) {
                           // Test names must be unique and may contain only letters, digits and
                           // underscores, so the hyphens of the encoding names are dropped. The
                           // prefix keeps the two UTF-8 cases apart.
                           return (info.param.bom.empty() ? "plain_" : "bom_") +
                                  std::string(info.param.name == "utf-8"       ? "utf8"
                                              : info.param.name == "utf-16-le" ? "utf16le"
                                                                               : "utf16be");
                         });

TEST(XmlRewrite, MessageWithCrLfLineEndsTakesTheTargetsLineBreaks) {
  Targets targets;
  // The target's LF goes into the file as it is and is not turned into CR LF. Both read the same
  // to the parser, so the field still matches its target.
  targets["xmlmsg/Hole"] = "Отвір {0}\nнаскрізь";
  targets["xmlmsg/Empty"] = "Порожньо";
  const std::string result = rewrite(CALLOUTS, "messages", targets);
  std::string expected = replaced(CALLOUTS, "Hole {0}\r\nthrough", "Отвір {0}\nнаскрізь");
  expected = replaced(expected, "<string></string>", "<string>Порожньо</string>");
  EXPECT_EQ(result, expected);
}

TEST(XmlRewrite, RefusedTargets) {
  const auto refused = [](const std::string& data, const std::string& mode, const std::string& id,
                          const std::string& target, const std::string& message) {
    Targets targets;
    targets[id] = target;
    return fails_with<ValidationError>([&] { rewrite(data, mode, targets); }, message);
  };
  const std::string placeholders = "<r><e displayname='{0} items'/></r>";
  EXPECT_TRUE(refused(placeholders, "attributes", "xmlattr/9/displayname", "x",
                      "Unknown display field ID"));
  EXPECT_TRUE(refused(placeholders, "attributes", "xmlattr/1/displayname", "",
                      "A translated display field must be nonempty text"));
  EXPECT_TRUE(refused(placeholders, "attributes", "xmlattr/1/displayname", "{1} елементів",
                      "['Placeholders differ']"));
  // The source has a line break between its two words and this target has a blank, so the sequence
  // of control characters differs even though the placeholder is right.
  EXPECT_TRUE(refused(CALLOUTS, "messages", "xmlmsg/Hole", "Отвір {0} наскрізь",
                      "['Control sequence differs']"));
  EXPECT_TRUE(refused("<r><e displayname='%s of %d'/></r>", "attributes", "xmlattr/1/displayname",
                      "%d з %s", "['Unnumbered printf argument order differs']"));
  // All problems of a target are gathered into one message instead of stopping at the first. Here
  // %s became %d and the characters ^$ were dropped, which gives three findings in a fixed order.
  EXPECT_TRUE(refused("<r><e displayname='a^$%s'/></r>", "attributes", "xmlattr/1/displayname",
                      "а %d",
                      "['Unnumbered printf argument order differs', 'Structured message "
                      "markers or their order differ', 'Placeholders differ']"));

  // Every key is checked before any target.
  Targets mixed;
  mixed["xmlattr/1/displayname"] = "";
  mixed["xmlattr/7/displayname"] = "x";
  EXPECT_TRUE(fails_with<ValidationError>([&] { rewrite(placeholders, "attributes", mixed); },
                                          "Unknown display field ID"));
}

TEST(XmlRewrite, LineBreakWrittenAsReferenceCannotComeBack) {
  Targets targets;
  // The target passes the control character check, because &#10; in the source also reads as a
  // line feed. Written into the attribute as a literal break, however, it reads back as a space,
  // and the result no longer matches the target.
  targets["xmlattr/1/displayname"] = "Рядок\nдругий";
  EXPECT_THROW(rewrite("<r><e displayname='Line&#10;two'/></r>", "attributes", targets),
               ConsistencyError);
}

// ---- Catalog and table paths ----

TEST(XmlCatalog, RecordOfTheFileAndItsEntries) {
  // The mark is left out of the text but recorded as efbbbf. The element e has index 1 because the
  // root is 0, and its name attribute becomes the identity in the context.
  const std::string data = "\xEF\xBB\xBF<r><e name='n' displayname='Open %s'/></r>";
  const Json record = catalog("colorswatches/greys.sldclr", data);
  EXPECT_EQ(
      json::line(record),
      R"({"schema_version": 1, "source_file": "colorswatches/greys.sldclr", )"
      R"("source_sha256": ")" +
          sha256_hex(data) +
          R"(", )"
          R"("source_language": "en-US", "target_language": "uk-UA", )"
          R"("source_encoding": "utf-8", "source_bom_hex": "efbbbf", )"
          R"("scope": "Додаткові явні текстові поля XML; програмні імена, числові дані й решта )"
          R"(атрибутів збережені.", "entries": [{"id": "xmlattr/1/displayname", )"
          R"("source": "Open %s", "context": {"mode": "attributes", "element_index": 1, )"
          R"("tag": "e", "attribute": "displayname", "identity": {"name": "n"}}, )"
          R"("target": "", "status": "untranslated", "translatable": true, )"
          R"("placeholders": ["%s"]}]})");
  EXPECT_EQ(catalog("calloutformat-ah.xml", CALLOUTS)["entries"].size(), 3u);
  EXPECT_EQ(catalog("calloutformat-ah.xml", CALLOUTS)["source_bom_hex"], "");
  // The table's paths compare by case folding, as everywhere else.
  EXPECT_EQ(catalog("CalloutFormat-AH.xml", CALLOUTS)["entries"].size(), 3u);
  // Catalog wants the path relative to the language folder, exactly as in the table apart from
  // letter case. A leading folder is refused here, while mode_for accepts one.
  EXPECT_THROW(catalog("english/calloutformat-ah.xml", CALLOUTS), MissingKeyError);
}

TEST(XmlModeFor, TablePathAtTheEndOfAnyPath) {
  // Either kind of slash separates folders, and letter case is ignored. The table path must match
  // whole path parts at the end: xcalloutformat-ah.xml does not count as calloutformat-ah.xml, a
  // further .bak spoils the match, and pw_materials.xml without its graphics/mapping folders has
  // no mode.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"C:\\Program Files\\SOLIDWORKS Corp\\SOLIDWORKS\\lang\\english\\graphics\\mapping\\"
       "PW_Materials.xml",
       "attributes"},
      {"/opt/sw/lang/english/GRAPHICS/Mapping/pw_materials.XML", "attributes"},
      {"graphics/mapping/pw_materials.xml", "attributes"},
      {"/opt/sw/lang/english/calloutformat-ah.xml", "messages"},
      {"english/CALLOUTFORMAT-AH.XML", "messages"},
      {"english\\sldmaterials\\SOLIDWORKS DIN MATERIALS.SLDMAT", "attributes"},
      {"pw_materials.xml", std::nullopt},
      {"english/xcalloutformat-ah.xml", std::nullopt},
      {"english/calloutformat-ah.xml.bak", std::nullopt},
  };
  for (const auto& [path, mode] : cases) EXPECT_EQ(mode_for(path), mode) << path;
}

}  // namespace
}  // namespace olva::xml_fields
