// An element tree over expat.
//
// Names in a namespace come out as "{uri}local", others as written; the
// namespace declarations themselves are not attributes. Attribute values
// and character data are what the parser makes of them: references
// resolved, line ends read as LF, attribute values normalised.
//
// Document type declarations are refused outright, so no entity can be
// declared and nothing can be expanded beyond the predefined entities and
// character references.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace olva::xml {

struct Element {
  std::string name;
  // In document order.
  std::vector<std::pair<std::string, std::string>> attributes;
  // The character data before the first child element (comments and
  // processing instructions in between do not end it).
  std::string text;
  // Indices into Document::elements, in document order.
  std::vector<std::size_t> children;

  // The value of the attribute of exactly this name, or nullptr.
  const std::string* attribute(std::string_view name) const;
  // The name without its "{uri}" part.
  std::string_view local_name() const;
};

struct Document {
  // Every element in the order of its start tag; the root is the first.
  std::vector<Element> elements;

  const Element& root() const { return elements.front(); }
  const Element& at(std::size_t index) const { return elements.at(index); }
};

// Parses a whole document. Bytes that are not well-formed XML, and any
// document type declaration, fail with XmlSyntaxError: the parser's message
// followed by ": line L, column C". `encoding`, when given, takes the place
// of the encoding that the document declares.
Document parse(std::string_view bytes, const char* encoding = nullptr);

// `text` (UTF-8) as XML content, one element per character: &, < and >
// always as references, and each character of `also` as well — the quotes
// inside attribute values, CR where the parser would otherwise turn it into
// LF (&#13;).
std::u32string escaped(std::string_view text, std::u32string_view also);

}  // namespace olva::xml
