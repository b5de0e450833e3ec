/*
 * Pins down what parse() makes of a document: a flat list of elements that refer to their children
 * by index, with expanded names, normalised attribute values and the text ahead of the first
 * child. The later tests cover how the input is decoded and the exact message, line and column of
 * each refusal. Each test parses its own literals, so no state passes between them.
 */
#include "base/xml.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/text.h"
#include "support/expect_error.h"

namespace olva::xml {
namespace {

using namespace std::string_literals;
using Attributes = std::vector<std::pair<std::string, std::string>>;

TEST(XmlTree, ElementsInDocumentOrderWithTheirChildren) {
  const Document document = parse("<r><a><b/></a><c/></r>");
  ASSERT_EQ(document.elements.size(), 4u);
  EXPECT_EQ(document.root().name, "r");
  EXPECT_EQ(document.at(1).name, "a");
  EXPECT_EQ(document.at(2).name, "b");
  EXPECT_EQ(document.at(3).name, "c");
  // Children are indices into `elements`, not copies. Since b takes index 2 as the child of a, the
  // second child of r is 3.
  EXPECT_EQ(document.root().children, (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(document.at(1).children, (std::vector<std::size_t>{2}));
}

TEST(XmlTree, NamespacedNamesAreUriAndLocalName) {
  const Document document =
      parse("<r xmlns='urn:d' xmlns:p='urn:p'><p:a p:k='1' k='2' xml:lang='uk'/><b/></r>");
  EXPECT_EQ(document.root().name, "{urn:d}r");
  EXPECT_EQ(document.root().attributes, Attributes{});  // declarations are not attributes
  EXPECT_EQ(document.at(1).name, "{urn:p}a");
  EXPECT_EQ(document.at(1).local_name(), "a");
  EXPECT_EQ(
      document.at(1).attributes,
      (Attributes{
          {"{urn:p}k", "1"}, {"k", "2"}, {"{http://www.w3.org/XML/1998/namespace}lang", "uk"}}));
  EXPECT_EQ(*document.at(1).attribute("k"), "2");
  // Lookup goes by the expanded name: the prefix form finds nothing, although the attribute is
  // listed as {urn:p}k.
  EXPECT_EQ(document.at(1).attribute("p:k"), nullptr);
  // The default namespace reaches the unprefixed element b, while the unprefixed attribute k above
  // stays without a URI.
  EXPECT_EQ(document.at(2).name, "{urn:d}b");
}

TEST(XmlTree, AttributeValuesAreNormalised) {
  const Document document =
      parse("<a v=\"x\ty\r\nz\rw\nq\" r=\"1&#10;2&#13;3&#9;4\" e=\"&lt;&amp;&quot;&apos;&gt;\"/>");
  // Literal white space turns into spaces, with \r\n counting as one line end and so giving one
  // space.
  EXPECT_EQ(*document.root().attribute("v"), "x y z w q");
  // Characters written as references escape that normalisation and keep their own values.
  EXPECT_EQ(*document.root().attribute("r"), "1\n2\r3\t4");
  EXPECT_EQ(*document.root().attribute("e"), "<&\"'>");
}

TEST(XmlTree, TextIsWhatComesBeforeTheFirstChild) {
  const Document document =
      parse("<a>x\r\ny<!-- c --><?pi?>&#13;<![CDATA[<z>]]><b>in</b>tail<c/></a>");
  // The comment and the processing instruction do not end the text, and the CDATA content joins
  // it. The literal \r\n becomes \n, but the referenced \r stays.
  EXPECT_EQ(document.root().text, "x\ny\r<z>");
  EXPECT_EQ(document.at(1).text, "in");
  // The word after </b> belongs to no element's text: it is neither added to the root's nor given
  // to c.
  EXPECT_EQ(document.at(2).text, "");
}

TEST(XmlTree, ReadsUtf16AndTheEncodingItIsGiven) {
  const std::string utf16 = "\xFF\xFE"s + text::utf8_to_utf16_bytes("<a>Сталь</a>");
  EXPECT_EQ(parse(utf16).root().text, "Сталь");
  const std::string big = "\xFE\xFF"s + text::utf8_to_utf16_bytes("<a>Сталь</a>", true);
  EXPECT_EQ(parse(big).root().text, "Сталь");

  const std::string odd_name = "<?xml version='1.0' encoding='UTF_8'?><a>é</a>";
  // Column 30 is the U of UTF_8: columns count from 0, lines from 1.
  EXPECT_TRUE(test::fails_with<XmlSyntaxError>([&] { parse(odd_name); },
                                               "unknown encoding: line 1, column 30"));
  // An encoding passed by the caller overrides the declared one, so the same bytes now parse.
  EXPECT_EQ(parse(odd_name, "UTF-8").root().text, "é");
}

TEST(XmlTree, RefusalsNameLineAndColumn) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "no element found: line 1, column 0"},
      {"<a>", "no element found: line 1, column 3"},
      {"<a>\n<b></a>", "mismatched tag: line 2, column 5"},
      {"<a>&nbsp;</a>", "undefined entity: line 1, column 3"},
      {"<a v='<'/>", "not well-formed (invalid token): line 1, column 6"},
      {"<p:a/>", "unbound prefix: line 1, column 0"},
      {"<a/><b/>", "junk after document element: line 1, column 4"},
      // A declaration is refused before its internal subset is read, so no
      // entity can be declared, let alone expanded.
      {"<?xml version='1.0'?>\n<!DOCTYPE a [<!ENTITY x 'xx'><!ENTITY y '&x;&x;'>]><a>&y;</a>",
       "document type declarations are not accepted: line 2, column 12"},
      {"<!DOCTYPE a SYSTEM 'file:///etc/passwd'><a/>",
       "document type declarations are not accepted: line 1, column 39"},
  };
  for (const auto& [document, message] : cases) {
    EXPECT_TRUE(test::fails_with<XmlSyntaxError>([&] { parse(document); }, message)) << document;
  }
}

}  // namespace
}  // namespace olva::xml
