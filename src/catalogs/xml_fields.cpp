#include "catalogs/xml_fields.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>

#include "base/errors.h"
#include "base/files.h"
#include "base/hashing.h"
#include "base/text.h"
#include "base/xml.h"
#include "catalogs/prepare_catalogs.h"
#include "installer/package.h"

namespace olva::xml_fields {
namespace {

using text::is_space;
using text::utf32_to_utf8;

// The decoded text as code points, so that an index is a character offset.
struct Chars {
  std::u32string text;
  std::string encoding;
  std::string bom;
  // Without a byte order mark: the declared encoding, "utf-8" or
  // "us-ascii" however it was spelled; empty when none is declared.
  std::string declared;
};

// A scan that disagrees with the parser; it carries no message.
void require_consistent(bool condition) {
  if (!condition) throw ConsistencyError("");
}

bool starts_at(std::u32string_view s, std::size_t i, std::u32string_view prefix) {
  return s.substr(std::min(i, s.size())).starts_with(prefix);
}

std::size_t skip_spaces(std::u32string_view s, std::size_t i) {
  while (i < s.size() && is_space(s[i])) ++i;
  return i;
}

char32_t ascii_lower(char32_t c) {
  return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c;
}

// Where `needle` (lower-case ASCII) occurs in `s` from `from` on, ignoring
// letter case.
std::size_t find_ignoring_case(std::u32string_view s, std::u32string_view needle,
                               std::size_t from = 0) {
  for (std::size_t i = from; i + needle.size() <= s.size(); ++i) {
    if (std::equal(needle.begin(), needle.end(), s.begin() + static_cast<std::ptrdiff_t>(i),
                   [](char32_t n, char32_t c) { return n == ascii_lower(c); })) {
      return i;
    }
  }
  return std::u32string_view::npos;
}

bool is_quote(char32_t c) {
  return c == U'"' || c == U'\'';
}

// The encoding that an XML declaration names, if any: in the first "<?xml"
// that holds, before its ">", "encoding=" and a quote character, the name
// after the last such "encoding=" up to the matching quote.
std::optional<std::u32string> declared_encoding(std::u32string_view s) {
  for (std::size_t start = find_ignoring_case(s, U"<?xml"); start != std::u32string_view::npos;
       start = find_ignoring_case(s, U"<?xml", start + 1)) {
    const std::u32string_view declaration = s.substr(start, s.find(U'>', start) - start);
    std::optional<std::size_t> quote;
    for (std::size_t at = find_ignoring_case(declaration, U"encoding=");
         at != std::u32string_view::npos;
         at = find_ignoring_case(declaration, U"encoding=", at + 1)) {
      if (at + 9 < declaration.size() && is_quote(declaration[at + 9])) quote = start + at + 9;
    }
    if (!quote) continue;
    const std::size_t end = s.find(s[*quote], *quote + 1);
    if (end == std::u32string_view::npos) continue;
    return std::u32string(s.substr(*quote + 1, end - *quote - 1));
  }
  return std::nullopt;
}

Chars decode_chars(std::string_view data) {
  if (data.starts_with("\xFF\xFE")) {
    return {text::utf8_to_utf32(text::utf16_bytes_to_utf8(data.substr(2))), "utf-16-le", "\xFF\xFE",
            ""};
  }
  if (data.starts_with("\xFE\xFF")) {
    return {text::utf8_to_utf32(text::utf16_bytes_to_utf8(data.substr(2), true)), "utf-16-be",
            "\xFE\xFF", ""};
  }
  if (data.starts_with("\xEF\xBB\xBF")) {
    return {text::utf8_to_utf32(data.substr(3)), "utf-8", "\xEF\xBB\xBF", ""};
  }
  Chars chars{text::utf8_to_utf32(data), "utf-8", "", ""};
  if (const auto declared = declared_encoding(chars.text)) {
    std::string name = text::ascii_lower(utf32_to_utf8(*declared));
    std::replace(name.begin(), name.end(), '_', '-');
    if (name != "utf-8" && name != "us-ascii") {
      throw ValidationError("Unsupported XML encoding without a byte order mark");
    }
    chars.declared = name;
  }
  return chars;
}

// The parse of the file's bytes. A declared "UTF_8" or "us_ascii" is
// accepted above, so the parser is given the name as it knows it rather
// than left to refuse the spelling.
xml::Document parse_document(std::string_view data, const Chars& chars) {
  return xml::parse(data, chars.declared.empty() ? nullptr : chars.declared.c_str());
}

// A message's raw text as element content: references resolved, line ends
// read as LF, only the text before a first child element.
std::string message_source(std::u32string_view raw) {
  return xml::parse("<m>" + utf32_to_utf8(raw) + "</m>").root().text;
}

std::u32string_view slice(std::u32string_view s, Span span) {
  return s.substr(span.start, span.end - span.start);
}

const xml::Element* first_child(const xml::Document& document, const xml::Element& element,
                                std::string_view name) {
  for (const std::size_t index : element.children) {
    if (document.at(index).name == name) return &document.at(index);
  }
  return nullptr;
}

std::vector<DisplayField> message_fields(const std::u32string& text,
                                         const xml::Document& document) {
  std::map<std::string, std::string> expected;
  for (const std::size_t group : document.root().children) {
    if (document.at(group).name != "StringMsg") continue;
    for (const std::size_t index : document.at(group).children) {
      const xml::Element& message = document.at(index);
      if (message.name != "MsgId") continue;
      const std::string* type = message.attribute("type");
      const xml::Element* string = first_child(document, message, "string");
      require_consistent(type && string);
      require_consistent(expected.emplace(*type, string->text).second);
    }
  }
  std::vector<DisplayField> fields;
  for (const MessageMatch& match : messages(text)) {
    const std::string type = utf32_to_utf8(match.type);
    std::string source = message_source(slice(text, match.text));
    const auto found = expected.find(type);
    require_consistent(found != expected.end() && found->second == source);
    Json context = Json::object();
    context["mode"] = "messages";
    context["message_type"] = type;
    fields.push_back({"xmlmsg/" + type, std::move(source), std::move(context), match.text});
  }
  require_consistent(fields.size() == expected.size());
  return fields;
}

bool is_display_name(std::string_view name) {
  return name == "displayname" || name == "DisplayName";
}

// A start tag's name: after "<", up to whitespace, "/" or ">", and after
// its last ":".
std::u32string_view token_local_name(std::u32string_view token) {
  std::size_t end = 1;
  while (end < token.size() && !is_space(token[end]) && token[end] != U'/' && token[end] != U'>') {
    ++end;
  }
  std::u32string_view name = token.substr(1, end - 1);
  const std::size_t colon = name.rfind(U':');
  return colon == std::u32string_view::npos ? name : name.substr(colon + 1);
}

std::vector<DisplayField> attribute_fields(const std::u32string& text,
                                           const xml::Document& document) {
  std::vector<DisplayField> fields;
  std::size_t next = 0;
  for (const Span tag : tags(text)) {
    const std::u32string_view token = slice(text, tag);
    if (token.starts_with(U"<?") || token.starts_with(U"<!") || token.starts_with(U"</")) continue;
    require_consistent(next < document.elements.size());
    const std::size_t index = next++;
    const xml::Element& element = document.at(index);
    require_consistent(utf32_to_utf8(token_local_name(token)) == element.local_name());
    for (const AttributeMatch& match : attributes(token)) {
      const std::string name = utf32_to_utf8(match.name);
      if (!is_display_name(name)) continue;
      std::string source = decoded_attribute(utf32_to_utf8(slice(token, match.value)));
      const std::string* parsed = element.attribute(name);
      require_consistent(parsed && *parsed == source);
      if (source.empty()) continue;
      Json identity = Json::object();
      for (const auto& [other, value] : element.attributes) {
        if (!is_display_name(other)) identity[other] = value;
      }
      Json context = Json::object();
      context["mode"] = "attributes";
      context["element_index"] = index;
      context["tag"] = element.name;
      context["attribute"] = name;
      context["identity"] = std::move(identity);
      fields.push_back({"xmlattr/" + std::to_string(index) + "/" + name, std::move(source),
                        std::move(context),
                        Span{tag.start + match.value.start, tag.start + match.value.end}});
    }
  }
  require_consistent(next == document.elements.size());
  std::size_t named = 0;
  for (const xml::Element& element : document.elements) {
    for (const auto& [name, value] : element.attributes) {
      if (is_display_name(name) && !value.empty()) ++named;
    }
  }
  require_consistent(fields.size() == named);
  return fields;
}

struct CharsExtraction {
  Chars chars;
  std::vector<DisplayField> fields;
};

CharsExtraction extract_chars(std::string_view data, std::string_view mode) {
  Chars chars = decode_chars(data);
  if (declares_doctype(chars.text)) {
    throw ValidationError("DTD input is not supported");
  }
  const xml::Document document = parse_document(data, chars);
  std::vector<DisplayField> fields;
  if (mode == "messages") {
    fields = message_fields(chars.text, document);
  } else if (mode == "attributes") {
    fields = attribute_fields(chars.text, document);
  } else {
    throw ValidationError("Unknown XML display field mode");
  }
  std::set<std::string> ids;
  for (const DisplayField& field : fields) require_consistent(ids.insert(field.id).second);
  return {std::move(chars), std::move(fields)};
}

std::u32string masked(std::u32string_view text, const std::vector<Span>& spans) {
  std::u32string out;
  std::size_t from = 0;
  for (const Span span : spans) {
    require_consistent(span.start >= from && span.end >= span.start && span.end <= text.size());
    out += text.substr(from, span.start - from);
    from = span.end;
  }
  out += text.substr(from);
  return out;
}

std::string encoded(const std::u32string& text, std::string_view encoding) {
  const std::string utf8 = utf32_to_utf8(text);
  if (encoding == "utf-16-le") return text::utf8_to_utf16_bytes(utf8);
  if (encoding == "utf-16-be") return text::utf8_to_utf16_bytes(utf8, true);
  return utf8;
}

}  // namespace

Decoded decode(std::string_view data) {
  Chars chars = decode_chars(data);
  return {utf32_to_utf8(chars.text), std::move(chars.encoding), std::move(chars.bom)};
}

std::string decoded_attribute(std::string_view value) {
  std::string quoted;
  for (const char c : value) {
    if (c == '"') {
      quoted += "&quot;";
    } else {
      quoted += c;
    }
  }
  return *xml::parse("<a v=\"" + quoted + "\"/>").root().attribute("v");
}

std::vector<Span> tags(std::u32string_view s) {
  std::vector<Span> found;
  std::size_t i = 0;
  const auto take = [&](std::size_t end) {
    found.push_back({i, end});
    i = end;
  };
  while (i < s.size()) {
    if (s[i] != U'<') {
      ++i;
      continue;
    }
    if (starts_at(s, i, U"<!--")) {
      const std::size_t close = s.find(U"-->", i + 4);
      if (close != std::u32string_view::npos) {
        take(close + 3);
        continue;
      }
    }
    std::size_t j = i + 1;
    bool closed = false;
    while (j < s.size()) {
      if (s[j] == U'>') {
        closed = true;
        break;
      }
      if (s[j] == U'"' || s[j] == U'\'') {
        const std::size_t quote = s.find(s[j], j + 1);
        if (quote == std::u32string_view::npos) break;
        j = quote + 1;
      } else {
        ++j;
      }
    }
    if (closed) {
      take(j + 1);
    } else {
      ++i;
    }
  }
  return found;
}

std::vector<AttributeMatch> attributes(std::u32string_view s) {
  std::vector<AttributeMatch> found;
  std::size_t i = 0;
  while (i < s.size()) {
    if (!is_name_start(s[i])) {
      ++i;
      continue;
    }
    std::size_t name_end = i + 1;
    while (name_end < s.size() && is_name_char(s[name_end])) ++name_end;
    std::size_t j = skip_spaces(s, name_end);
    if (j < s.size() && s[j] == U'=') {
      j = skip_spaces(s, j + 1);
      if (j < s.size() && is_quote(s[j])) {
        const std::size_t close = s.find(s[j], j + 1);
        if (close != std::u32string_view::npos) {
          found.push_back({std::u32string(s.substr(i, name_end - i)), Span{j + 1, close}});
          i = close + 1;
          continue;
        }
      }
    }
    // A match starting later inside the same name would stop where this one
    // did, so the scan goes on after the name.
    i = name_end;
  }
  return found;
}

std::vector<MessageMatch> messages(std::u32string_view s) {
  std::vector<MessageMatch> found;
  // The rest of a match that starts at `i`, or nothing.
  const auto match_at = [&](std::size_t i) -> std::optional<std::pair<MessageMatch, std::size_t>> {
    std::size_t j = i + 6;  // "<MsgId"
    const std::size_t after_space = skip_spaces(s, j);
    if (after_space == j || !starts_at(s, after_space, U"type=")) return std::nullopt;
    j = after_space + 5;
    if (j >= s.size() || !is_quote(s[j])) return std::nullopt;
    const char32_t quote = s[j];
    const std::size_t type_start = j + 1;
    std::size_t type_end = type_start;
    while (type_end < s.size() && !is_quote(s[type_end])) {
      ++type_end;
    }
    if (type_end == type_start || type_end >= s.size() || s[type_end] != quote) {
      return std::nullopt;
    }
    j = skip_spaces(s, type_end + 1);
    if (!starts_at(s, j, U">")) return std::nullopt;
    j = skip_spaces(s, j + 1);
    if (!starts_at(s, j, U"<string>")) return std::nullopt;
    const std::size_t text_start = j + 8;
    // The shortest text after which the closing tags follow.
    for (std::size_t close = s.find(U"</string>", text_start); close != std::u32string_view::npos;
         close = s.find(U"</string>", close + 1)) {
      const std::size_t end_tag = skip_spaces(s, close + 9);
      if (starts_at(s, end_tag, U"</MsgId>")) {
        MessageMatch match{std::u32string(s.substr(type_start, type_end - type_start)),
                           Span{text_start, close}};
        return std::make_pair(std::move(match), end_tag + 8);
      }
    }
    return std::nullopt;
  };
  for (std::size_t i = s.find(U"<MsgId"); i != std::u32string_view::npos;) {
    if (auto match = match_at(i)) {
      found.push_back(std::move(match->first));
      i = s.find(U"<MsgId", match->second);
    } else {
      i = s.find(U"<MsgId", i + 1);
    }
  }
  return found;
}

Extraction extract(std::string_view data, std::string_view mode) {
  CharsExtraction found = extract_chars(data, mode);
  return {utf32_to_utf8(found.chars.text), std::move(found.chars.encoding),
          std::move(found.chars.bom), std::move(found.fields)};
}

std::string masked_markup(std::string_view text, const std::vector<Span>& spans) {
  return utf32_to_utf8(masked(text::utf8_to_utf32(text), spans));
}

std::vector<Span> spans_of(const std::vector<DisplayField>& fields) {
  std::vector<Span> spans;
  spans.reserve(fields.size());
  for (const DisplayField& field : fields) spans.push_back(field.span);
  return spans;
}

std::string rewrite(std::string_view data, std::string_view mode, const Targets& targets) {
  const CharsExtraction before = extract_chars(data, mode);
  std::map<std::string, const DisplayField*> by_id;
  for (const DisplayField& field : before.fields) by_id.emplace(field.id, &field);
  for (const auto& [id, target] : targets) {
    if (!by_id.contains(id)) throw ValidationError("Unknown display field ID");
  }
  for (const auto& [id, target] : targets) {
    if (target.empty()) throw ValidationError("A translated display field must be nonempty text");
    const std::vector<std::string> errors = target_errors(by_id.at(id)->source, target);
    if (!errors.empty()) throw ValidationError(quoted_list(errors));
  }

  // From the last field backwards, so that the spans still to be replaced
  // keep their offsets.
  std::u32string text = before.chars.text;
  for (auto field = before.fields.rbegin(); field != before.fields.rend(); ++field) {
    const auto target = targets.find(field->id);
    if (target == targets.end()) continue;
    text.replace(field->span.start, field->span.end - field->span.start,
                 xml::escaped(target->second, U"\"'"));
  }
  const std::string result = before.chars.bom + encoded(text, before.chars.encoding);

  const CharsExtraction after = extract_chars(result, mode);
  require_consistent(after.chars.encoding == before.chars.encoding &&
                     after.chars.bom == before.chars.bom);
  require_consistent(masked(after.chars.text, spans_of(after.fields)) ==
                     masked(before.chars.text, spans_of(before.fields)));
  require_consistent(after.fields.size() == before.fields.size());
  for (std::size_t i = 0; i < before.fields.size(); ++i) {
    const DisplayField& old_field = before.fields[i];
    const DisplayField& new_field = after.fields[i];
    require_consistent(new_field.id == old_field.id && new_field.context == old_field.context);
    const auto target = targets.find(old_field.id);
    require_consistent(new_field.source ==
                       (target == targets.end() ? old_field.source : target->second));
  }
  return result;
}

std::string mode_of_table_path(std::string_view relative) {
  const std::string folded = text::fold_case_full(relative);
  for (const package_install::DisplayFile& file : package_install::FILES) {
    if (text::fold_case_full(file.path) == folded) return std::string(file.mode);
  }
  throw MissingKeyError("'" + std::string(relative) +
                        "' is not a path of the supplemental XML display file table");
}

Json catalog(std::string_view relative, std::string_view data) {
  const std::string mode = mode_of_table_path(relative);
  const Extraction found = extract(data, mode);
  Json entries = Json::array();
  for (const DisplayField& field : found.fields) {
    Json entry = Json::object();
    entry["id"] = field.id;
    entry["source"] = field.source;
    entry["context"] = field.context;
    entry["target"] = "";
    entry["status"] = "untranslated";
    entry["translatable"] = true;
    entry["placeholders"] = prepare_catalogs::placeholders(field.source);
    entries.push_back(std::move(entry));
  }
  Json record = Json::object();
  record["schema_version"] = prepare_catalogs::SCHEMA;
  record["source_file"] = std::string(relative);
  record["source_sha256"] = sha256_hex(data);
  record["source_language"] = "en-US";
  record["target_language"] = "uk-UA";
  record["source_encoding"] = found.encoding;
  record["source_bom_hex"] =
      hex_lower(reinterpret_cast<const std::uint8_t*>(found.bom.data()), found.bom.size());
  record["scope"] = SCOPE;
  record["entries"] = std::move(entries);
  return record;
}

std::optional<std::string> mode_for(const std::filesystem::path& path) {
  std::string written = files::path_text(path);
  std::replace(written.begin(), written.end(), '\\', '/');
  const std::string folded = text::fold_case_full(written);
  std::optional<std::string> mode;
  for (const package_install::DisplayFile& file : package_install::FILES) {
    const std::string entry = text::fold_case_full(file.path);
    if (folded == entry || folded.ends_with("/" + entry)) {
      if (mode) throw ValidationError("Ambiguous supplemental XML source path");
      mode = std::string(file.mode);
    }
  }
  return mode;
}

bool is_name_start(char32_t c) {
  return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || c == U'_' || c == U':';
}

bool is_name_char(char32_t c) {
  return text::is_letter(c) || text::is_decimal_digit(c) || c == U'_' || c == U':' || c == U'.' ||
         c == U'-';
}

bool declares_doctype(std::u32string_view text) {
  return find_ignoring_case(text, U"<!doctype") != std::u32string_view::npos;
}

std::vector<std::string> target_errors(std::string_view source, std::string_view target) {
  std::vector<std::string> errors = prepare_catalogs::structured_text_errors(source, target);
  if (!prepare_catalogs::same_multiset(prepare_catalogs::placeholders(source),
                                       prepare_catalogs::placeholders(target))) {
    errors.push_back("Placeholders differ");
  }
  if (prepare_catalogs::control_sequence(source) != prepare_catalogs::control_sequence(target)) {
    errors.push_back("Control sequence differs");
  }
  return errors;
}

std::string quoted_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += "'" + texts[i] + "'";
  }
  return out + "]";
}

}  // namespace olva::xml_fields
