/*
 * Builds a flat list of elements from XML through expat's callbacks, and escapes text for writing
 * XML. parse() hands one Builder to the callbacks as user data; they append elements and link them
 * by index, and leave any failure in it for parse() to throw once expat has returned. Escaping is
 * separate and shares no state with parsing.
 */
#include "base/xml.h"

#include <expat.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>

#include "base/errors.h"
#include "base/text.h"

namespace olva::xml {
namespace {

constexpr char NAMESPACE_SEPARATOR = '}';

// expat writes "uri}local"; the tree keeps "{uri}local".
std::string tree_name(const XML_Char* name) {
  const std::string_view written(name);
  if (written.find(NAMESPACE_SEPARATOR) == std::string_view::npos) return std::string(written);
  return "{" + std::string(written);
}

// ": line L, column C" of the event expat is at.
std::string position(XML_Parser parser) {
  return ": line " + std::to_string(XML_GetCurrentLineNumber(parser)) + ", column " +
         std::to_string(XML_GetCurrentColumnNumber(parser));
}

struct Builder {
  XML_Parser parser = nullptr;
  Document document;
  // Indices, as growing the element list would invalidate pointers. This stack and has_child are
  // pushed and popped together, so their backs describe the same element.
  std::vector<std::size_t> open;  // indices of the open elements
  std::vector<bool> has_child;    // per open element
  std::string doctype;            // where a refused declaration starts
  std::exception_ptr failure;     // thrown inside a handler

  // Handlers must not let an exception pass through expat's C frames.
  template <class Work>
  void guarded(Work&& work) {
    // expat may still deliver some events after being stopped; they are ignored, and the first
    // failure is the one kept.
    if (failure) return;
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
      XML_StopParser(parser, XML_FALSE);
    }
  }
};

void on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto& builder = *static_cast<Builder*>(data);
  builder.guarded([&] {
    Element element;
    element.name = tree_name(name);
    // expat passes names and values alternately, ended by a null pointer.
    for (const XML_Char** a = attributes; *a; a += 2) {
      element.attributes.emplace_back(tree_name(a[0]), a[1]);
    }
    // Taken before the element is appended, so it is the element's own position: in
    // <a><b/><c/></a>, a is 0 and its children are 1 and 2.
    const std::size_t index = builder.document.elements.size();
    if (!builder.open.empty()) {
      builder.document.elements[builder.open.back()].children.push_back(index);
      builder.has_child.back() = true;
    }
    builder.document.elements.push_back(std::move(element));
    builder.open.push_back(index);
    builder.has_child.push_back(false);
  });
}

void on_end(void* data, const XML_Char*) {
  auto& builder = *static_cast<Builder*>(data);
  builder.guarded([&] {
    builder.open.pop_back();
    builder.has_child.pop_back();
  });
}

void on_text(void* data, const XML_Char* text, int length) {
  auto& builder = *static_cast<Builder*>(data);
  builder.guarded([&] {
    // Text after a child is dropped: <p>one<b/>two</p> keeps "one" for p. What is kept is
    // appended, since expat may split one run of text over several calls.
    if (builder.open.empty() || builder.has_child.back()) return;
    builder.document.elements[builder.open.back()].text.append(text,
                                                               static_cast<std::size_t>(length));
  });
}

void on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  auto& builder = *static_cast<Builder*>(data);
  // Besides locating the declaration, a non-empty string here tells parse() that the stop was a
  // refusal and not a syntax error.
  builder.doctype = position(builder.parser);
  XML_StopParser(builder.parser, XML_FALSE);
}

struct ParserDeleter {
  void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};

}  // namespace

const std::string* Element::attribute(std::string_view wanted) const {
  for (const auto& [name, value] : attributes) {
    if (name == wanted) return &value;
  }
  return nullptr;
}

std::string_view Element::local_name() const {
  const std::string_view whole(name);
  // The last brace ends the URI, so "{u}b" gives "b"; the view points into the element's name and
  // lives no longer than it.
  const std::size_t close = whole.rfind(NAMESPACE_SEPARATOR);
  return close == std::string_view::npos ? whole : whole.substr(close + 1);
}

Document parse(std::string_view bytes, const char* encoding) {
  const std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(
      XML_ParserCreateNS(encoding, NAMESPACE_SEPARATOR));
  if (!parser) throw std::bad_alloc();
  Builder builder;
  builder.parser = parser.get();
  XML_SetUserData(parser.get(), &builder);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetCharacterDataHandler(parser.get(), on_text);
  XML_SetStartDoctypeDeclHandler(parser.get(), on_doctype);

  // expat takes an int length; larger documents go in pieces.
  constexpr std::size_t PIECE = std::numeric_limits<int>::max() / 2;
  XML_Status status = XML_STATUS_OK;
  std::size_t pos = 0;
  // Runs at least once, so that empty input also reaches expat as a final piece and is reported as
  // an error. A document that is returned therefore has a root.
  do {
    const std::size_t size = std::min(PIECE, bytes.size() - pos);
    const bool last = pos + size == bytes.size();
    status = XML_Parse(parser.get(), bytes.data() + pos, static_cast<int>(size), last);
    pos += size;
  } while (status == XML_STATUS_OK && pos < bytes.size());

  // Checked before the status: expat itself would only report that parsing was aborted, hiding the
  // real cause.
  if (builder.failure) std::rethrow_exception(builder.failure);
  if (status != XML_STATUS_OK) {
    if (!builder.doctype.empty()) {
      throw XmlSyntaxError("document type declarations are not accepted" + builder.doctype);
    }
    throw XmlSyntaxError(XML_ErrorString(XML_GetErrorCode(parser.get())) + position(parser.get()));
  }
  // The move is spelled out because a member of a local object would otherwise be copied.
  return std::move(builder.document);
}

std::u32string escaped(std::string_view text, std::u32string_view also) {
  std::u32string out;
  // Malformed UTF-8 fails here with DecodingError.
  for (const char32_t c : text::utf8_to_utf32(text)) {
    const bool always = c == U'&' || c == U'<' || c == U'>';
    if (!always && also.find(c) == std::u32string_view::npos) {
      out += c;
      continue;
    }
    switch (c) {
      case U'&':
        out += U"&amp;";
        break;
      case U'<':
        out += U"&lt;";
        break;
      case U'>':
        out += U"&gt;";
        break;
      case U'"':
        out += U"&quot;";
        break;
      case U'\'':
        out += U"&apos;";
        break;
      default:
        // Any other requested character becomes a decimal reference, CR (13) giving "&#13;".
        out += U"&#" + text::utf8_to_utf32(std::to_string(static_cast<std::uint32_t>(c))) + U";";
    }
  }
  return out;
}

}  // namespace olva::xml
