// The translatable display fields of the supplemental XML files: message
// texts of the callout file ("messages") and displayname / DisplayName
// attributes of the material and swatch libraries ("attributes").
//
// A document is never re-serialised from a parsed tree. Fields are found by
// a lexical scan of the decoded text, each with the exact span of characters
// it occupies, and every field is checked against an ordinary parse of the
// same bytes; a scan that disagrees with the parser fails with
// ConsistencyError. A rewrite splices escaped translations into the spans
// and extracts the result again to prove that nothing else changed.
//
// Spans are code-point offsets into the decoded text (the text after the
// byte order mark), start inclusive, end exclusive.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace olva::xml_fields {

inline constexpr const char* SCOPE =
    "Додаткові явні текстові поля XML; програмні імена, числові дані й решта атрибутів "
    "збережені.";

// Translated texts by field identifier, in the order they are applied.
using Targets = nlohmann::ordered_map<std::string, std::string>;

struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const Span&) const = default;
};

// ---- Decoding ----

struct Decoded {
  std::string text;      // after the byte order mark, line ends as in the file
  std::string encoding;  // "utf-8", "utf-16-le" or "utf-16-be"
  std::string bom;       // the byte order mark's bytes, or ""
};

// A byte order mark selects UTF-16 LE, UTF-16 BE or UTF-8; without one the
// bytes are UTF-8 and a declared encoding must be UTF-8 or US-ASCII
// (ValidationError "Unsupported XML encoding without a byte order mark").
// Invalid sequences fail with DecodingError.
Decoded decode(std::string_view data);

// The meaning of a raw attribute value as the XML parser reads it:
// references resolved, literal TAB, CR and LF normalised to spaces. A "<"
// or an undeclared entity fails with XmlSyntaxError.
std::string decoded_attribute(std::string_view value);

// ---- Lexical scanners over code points ----

// Markup tokens, left to right without overlap: comments ("<!--" ... "-->")
// and every other "<" ... ">" whose quoted runs may hold ">".
std::vector<Span> tags(std::u32string_view text);

struct AttributeMatch {
  std::u32string name;
  Span value;  // the raw value inside its quotes, offsets into the token
};
// name = "quoted value" pairs inside one token.
std::vector<AttributeMatch> attributes(std::u32string_view token);

struct MessageMatch {
  std::u32string type;
  Span text;  // the raw message text
};
// <MsgId type="..."><string>...</string></MsgId>, with `type` its only
// attribute.
std::vector<MessageMatch> messages(std::u32string_view text);

// ---- Fields ----

struct DisplayField {
  std::string id;      // "xmlmsg/<type>" or "xmlattr/<element index>/<attribute>"
  std::string source;  // the text as the XML means it
  Json context;
  Span span;  // of the raw text
};

struct Extraction {
  std::string text;
  std::string encoding;
  std::string bom;
  std::vector<DisplayField> fields;  // in the order of their spans
};

// Mode "messages" or "attributes"; any other mode is refused with
// ValidationError "Unknown XML display field mode" once the bytes parse.
// A document type declaration is refused ("DTD input is not supported").
Extraction extract(std::string_view data, std::string_view mode);

// The text with the spans cut out. Spans must be in order and must not
// overlap: ConsistencyError otherwise.
std::string masked_markup(std::string_view text, const std::vector<Span>& spans);
std::vector<Span> spans_of(const std::vector<DisplayField>& fields);

// The bytes with the targeted fields replaced, encoded as the input was.
// Refused targets fail with ValidationError; a result that does not read
// back as exactly the input with those fields changed fails with
// ConsistencyError. No targets give the input unchanged.
std::string rewrite(std::string_view data, std::string_view mode, const Targets& targets);

// The per-file display field catalog. `relative` must be a path of the
// supplemental display file table exactly as written there (MissingKeyError
// otherwise); it gives the mode.
Json catalog(std::string_view relative, std::string_view data);

// The mode of a table path written exactly as in the table; MissingKeyError
// for any other text.
std::string mode_of_table_path(std::string_view relative);

// The mode of any path (absolute or relative, either slash, any letter
// case) that ends in a path of the table; nothing when none matches.
// ValidationError "Ambiguous supplemental XML source path" when several do.
std::optional<std::string> mode_for(const std::filesystem::path& path);

// ---- Shared with the rich tooltip resource ----

// The names of the scanners: an ASCII letter, "_" or ":", then letters,
// decimal digits, "_", ":", "." and "-".
bool is_name_start(char32_t c);
bool is_name_char(char32_t c);

// Whether the text, upper-cased, contains "<!DOCTYPE".
bool declares_doctype(std::u32string_view text);

// Why `target` may not replace `source`: the structured text errors, then
// "Placeholders differ" and "Control sequence differs".
std::vector<std::string> target_errors(std::string_view source, std::string_view target);
// "['first', 'second']".
std::string quoted_list(const std::vector<std::string>& texts);

}  // namespace olva::xml_fields
