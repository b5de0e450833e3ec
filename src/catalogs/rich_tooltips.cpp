/*
 * Turns one fixed XML resource into a list of title and description texts and puts translations
 * back into the same markup. The reading path is extract_chars, shared by extract, entries and
 * rewrite: it checks the key, the encoding and the declaration, runs Walk over the tags, then has
 * cross_check compare the outcome with the parsed tree. Field spans count UTF-32 characters of the
 * decoded text after the byte order mark, and slicing and splicing rely on that unit. rewrite
 * checks its targets before it splices, then reads its own result through the same path. The
 * resource passed in stays unchanged, and a refusal leaves as an exception.
 */
#include "catalogs/rich_tooltips.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/errors.h"
#include "base/text.h"
#include "base/xml.h"
#include "catalogs/prepare_catalogs.h"

namespace olva::rich_tooltips {
namespace {

using text::is_space;
using text::utf32_to_utf8;
using xml_fields::Span;

// extract_chars demands exactly these bytes as the mark, and rewrite puts the mark it read back in
// front of the new text.
constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
// Only these leaf tags produce fields; image and helpTopic are accepted by the walk but yield
// nothing. cross_check spells out the same two names, so a new field tag has to be added in both
// places.
constexpr std::u32string_view FIELDS[] = {U"title", U"description"};
constexpr std::u32string_view LEAF_TAGS[] = {U"title", U"description", U"image", U"helpTopic"};

[[noreturn]] void refuse(const char* message) {
  throw ValidationError(message);
}

template <std::size_t N>
bool is_one_of(std::u32string_view name, const std::u32string_view (&names)[N]) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

bool is_quote(char32_t c) {
  return c == U'"' || c == U'\'';
}

// An empty value is not digits. Since text_of_id returns an empty string when there is no id
// attribute, this one test also refuses groups and tooltips without an id.
bool is_digits(std::string_view value) {
  const std::u32string chars = text::utf8_to_utf32(value);
  return !chars.empty() && std::all_of(chars.begin(), chars.end(), text::is_decimal_digit);
}

// An empty text counts as blank, because all_of holds for an empty range.
bool is_blank(std::string_view value) {
  const std::u32string chars = text::utf8_to_utf32(value);
  return std::all_of(chars.begin(), chars.end(), is_space);
}

// `<?xml version="1.0" encoding="utf-8"?>` at the very start, each quote
// either kind, no other pseudo-attribute.
bool has_expected_declaration(std::u32string_view s) {
  std::size_t i = 0;
  // Moves i only on a match, so i stays within the text and substr cannot throw.
  const auto literal = [&](std::u32string_view expected) {
    if (!s.substr(i).starts_with(expected)) return false;
    i += expected.size();
    return true;
  };
  const auto spaces = [&](bool required) {
    const std::size_t start = i;
    while (i < s.size() && is_space(s[i])) ++i;
    return !required || i > start;
  };
  const auto quote = [&] {
    if (i >= s.size() || !is_quote(s[i])) return false;
    ++i;
    return true;
  };
  // The && chain runs left to right and each step starts where the one before it stopped, so the
  // order of the calls is the grammar itself. The first mismatch ends the chain.
  return literal(U"<?xml") && spaces(true) && literal(U"version=") && quote() && literal(U"1.0") &&
         quote() && spaces(true) && literal(U"encoding=") && quote() && literal(U"utf-8") &&
         quote() && spaces(false) && literal(U"?>");
}

// A start or empty-element token as a whole: "<", a name, the shortest run
// of anything, an optional "/", ">".
struct StartToken {
  std::u32string name;
  std::u32string run;
  bool empty_element = false;
};

// Splits a token without judging its attributes. For <image a="b"/> the name is "image", the run
// is ' a="b"' and empty_element is true. The shortest token accepted has three characters, such as
// <a>. Anything that does not fit gives nullopt, which the walk turns into a refusal.
std::optional<StartToken> start_token(std::u32string_view token) {
  if (token.size() < 3 || token[0] != U'<' || token.back() != U'>' ||
      !xml_fields::is_name_start(token[1])) {
    return std::nullopt;
  }
  std::size_t name_end = 2;
  // Stopping at size() - 1 keeps the closing ">" out of the name, and so the length computed for
  // the run cannot go below zero.
  while (name_end < token.size() - 1 && xml_fields::is_name_char(token[name_end])) {
    ++name_end;
  }
  std::u32string_view run = token.substr(name_end, token.size() - 1 - name_end);
  const bool empty_element = run.ends_with(U'/');
  if (empty_element) run.remove_suffix(1);
  return StartToken{std::u32string(token.substr(1, name_end - 1)), std::u32string(run),
                    empty_element};
}

std::u32string_view stripped(std::u32string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// A missing id and an empty id both come back as an empty string.
std::string text_of_id(const Json& attributes) {
  const auto id = attributes.find("id");
  return id == attributes.end() ? std::string() : id->get<std::string>();
}

struct Group {
  std::string tag;
  std::size_t index = 0;
  std::string id;
  Json attributes;
  // Tooltips seen so far in this group, which is also the index the next one gets.
  std::size_t tooltips = 0;
};

struct Tooltip {
  std::size_t group = 0;  // into the groups
  std::size_t index = 0;  // within its group
  std::string id;
  Json name;  // text or null
  Json attributes;
};

// One level of the stack kept by Walk::run. The group and tooltip indexes are copied down from the
// parent, so a field can find its owners after other elements have been read.
struct OpenElement {
  std::u32string name;
  // Offset just after the ">" of the start tag, where the raw text of a field begins.
  std::size_t body_start = 0;
  std::size_t group = 0;    // for a group and what it holds
  std::size_t tooltip = 0;  // for a tooltip and what it holds
};

// Reads the tags in document order and collects groups, tooltips and fields. It holds the text by
// reference, so the string must outlive the walk; extract_chars keeps it as a local declared
// before the walk.
struct Walk {
  explicit Walk(const std::u32string& text) : text(text) {}

  const std::u32string& text;
  std::vector<Group> groups;
  std::vector<Tooltip> tooltips;
  std::vector<TooltipField> fields;
  Json field_nodes = Json::object();
  Json empty_fields = Json::object();

  // Called for an end tag with the offset where that tag starts, and for an empty element with the
  // offset after it. In the second case end equals body_start, so <title/> is an empty text and
  // counts as blank.
  void close(const OpenElement& element, std::size_t end) {
    if (!is_one_of(element.name, FIELDS)) return;
    const std::u32string_view raw =
        std::u32string_view(text).substr(element.body_start, end - element.body_start);
    // Start tags inside a field are already refused by depth in run. This catches what run skips,
    // such as a comment inside a title, which would otherwise become part of the translatable
    // text.
    if (raw.find(U'<') != std::u32string_view::npos) {
      refuse("Nested markup in a rich-tooltip text field");
    }
    const std::string field = utf32_to_utf8(element.name);
    std::string source = decoded_text(utf32_to_utf8(raw));
    // Counts blank nodes too, so field_nodes minus empty_fields gives the number of real texts for
    // each tag. The value defaults to 0 on first use.
    field_nodes[field] = field_nodes.value(field, 0) + 1;
    // Tested after decoding, so a field holding only &#32; is blank as well. Blank fields get a
    // count but no identifier.
    if (is_blank(source)) {
      empty_fields[field] = empty_fields.value(field, 0) + 1;
      return;
    }
    const Tooltip& tooltip = tooltips[element.tooltip];
    const Group& group = groups[tooltip.group];
    Json context = Json::object();
    context["resource_type"] = RESOURCE_TYPE;
    context["resource_name"] = RESOURCE_NAME;
    context["language_id"] = LANGUAGE_ID;
    context["group_type"] = group.tag;
    context["group_index"] = group.index;
    context["group_id"] = group.id;
    context["group_attributes"] = group.attributes;
    context["tooltip_index"] = tooltip.index;
    context["tooltip_id"] = tooltip.id;
    context["tooltip_name"] = tooltip.name;
    context["tooltip_attributes"] = tooltip.attributes;
    context["field"] = field;
    // The indexes keep identifiers apart even when id attributes repeat. The first title of the
    // third tooltip (id 200) in the first group (a toolbar with id 100) becomes
    // tooltipxml/1033/8312/toolbar/0/100/2/200/title. Two titles in one tooltip would share an
    // identifier, which cross_check refuses.
    const std::string id = std::string(PREFIX) + "/" + std::to_string(LANGUAGE_ID) + "/" +
                           std::to_string(RESOURCE_NAME) + "/" + group.tag + "/" +
                           std::to_string(group.index) + "/" + group.id + "/" +
                           std::to_string(tooltip.index) + "/" + tooltip.id + "/" + field;
    fields.push_back({id, std::move(source), Span{element.body_start, end}, std::move(context)});
  }

  // The size of the open stack is the depth, and the depth alone decides which tags are allowed.
  // Each token is skipped, closes the innermost element or opens a new one; whatever else appears
  // is refused.
  void run() {
    std::vector<OpenElement> open;
    for (const Span tag : xml_fields::tags(text)) {
      const std::u32string_view token =
          std::u32string_view(text).substr(tag.start, tag.end - tag.start);
      if (token.starts_with(U"<!--") || token.starts_with(U"<?xml")) continue;
      if (token.starts_with(U"</")) {
        // Drops "</" and ">", three characters in all, and then whitespace, so "</title >" still
        // closes title.
        const std::u32string_view name = stripped(token.substr(2, token.size() - 3));
        if (open.empty() || open.back().name != name) {
          refuse("Unbalanced rich-tooltip XML token stream");
        }
        const OpenElement element = std::move(open.back());
        open.pop_back();
        close(element, tag.start);
        continue;
      }
      const std::optional<StartToken> start = start_token(token);
      if (!start) refuse("Unsupported XML token");
      const Json attributes = attributes_of(*start);

      OpenElement element{start->name, tag.end, 0, 0};
      // The number of open ancestors selects the rule: 0 for the root, 1 for a group, 2 for a
      // tooltip, 3 for a leaf. Anything deeper is refused.
      switch (open.size()) {
        case 0:
          if (start->name != U"tooltips" || !attributes.empty()) refuse("Unexpected root token");
          break;
        case 1:
          if ((start->name != U"toolbar" && start->name != U"dialog") ||
              !is_digits(text_of_id(attributes))) {
            refuse("Unexpected rich-tooltip group");
          }
          element.group = groups.size();
          // The index equals the position in the vector, so toolbars and dialogs share one
          // numbering.
          groups.push_back(
              {utf32_to_utf8(start->name), groups.size(), text_of_id(attributes), attributes, 0});
          break;
        case 2: {
          if (start->name != U"tooltip" || !is_digits(text_of_id(attributes))) {
            refuse("Unexpected rich-tooltip item");
          }
          element.group = open.back().group;
          element.tooltip = tooltips.size();
          const auto name = attributes.find("name");
          // The post-increment hands out 0, 1, 2 within the group while updating its count. A
          // tooltip without a name attribute stores null, which stays distinct from an empty name.
          tooltips.push_back({element.group, groups[element.group].tooltips++,
                              text_of_id(attributes), name == attributes.end() ? Json() : *name,
                              attributes});
          break;
        }
        case 3:
          if (!is_one_of(start->name, LEAF_TAGS) || !attributes.empty()) {
            refuse("Unexpected rich-tooltip field");
          }
          element.group = open.back().group;
          element.tooltip = open.back().tooltip;
          break;
        default:
          refuse("Nested rich-tooltip fields are unsupported");
      }
      // An empty element is closed at once and never pushed, since no end tag will follow to pop
      // it.
      if (start->empty_element) {
        close(element, tag.end);
      } else {
        open.push_back(std::move(element));
      }
    }
    if (!open.empty()) refuse("Unclosed rich-tooltip XML");
  }

  // The token's attributes as the parser reads them, in document order.
  static Json attributes_of(const StartToken& start) {
    // Rebuilds the token as a one-element document, so the parser handles quoting and references
    // in attribute values. The "/>" is always added because start_token has removed any "/" from
    // the run, and a start tag alone would not parse.
    const xml::Document element =
        xml::parse("<" + utf32_to_utf8(start.name) + utf32_to_utf8(start.run) + "/>");
    Json attributes = Json::object();
    for (const auto& [name, value] : element.root().attributes) attributes[name] = value;
    return attributes;
  }
};

// The parsed tree must hold the same groups, tooltips and texts as the walk.
void cross_check(const xml::Document& document, const Walk& walk) {
  std::size_t tooltips = 0;
  std::vector<std::pair<std::string, std::string>> parsed;
  for (const std::size_t group : document.root().children) {
    tooltips += document.at(group).children.size();
    for (const std::size_t tooltip : document.at(group).children) {
      for (const std::size_t child : document.at(tooltip).children) {
        const xml::Element& field = document.at(child);
        if ((field.name == "title" || field.name == "description") && !is_blank(field.text)) {
          parsed.emplace_back(field.name, field.text);
        }
      }
    }
  }
  if (walk.groups.size() != document.root().children.size() || walk.tooltips.size() != tooltips) {
    refuse("Lexical and XML tooltip inventories differ");
  }

  // The parser reads line ends as LF but "&#13;" as CR; so does this.
  std::vector<std::pair<std::string, std::string>> lexical;
  std::set<std::string> ids;
  bool unique = true;
  for (const TooltipField& field : walk.fields) {
    const std::u32string_view raw =
        std::u32string_view(walk.text).substr(field.span.start, field.span.end - field.span.start);
    // Line ends are changed in the raw text before references are decoded. A raw CR LF or a lone
    // CR becomes one LF, while the CR produced by &#13; survives. Decoding first would make the
    // two impossible to tell apart.
    std::string read = utf32_to_utf8(raw);
    std::string lf;
    for (std::size_t i = 0; i < read.size(); ++i) {
      if (read[i] == '\r') {
        lf += '\n';
        if (i + 1 < read.size() && read[i + 1] == '\n') ++i;
      } else {
        lf += read[i];
      }
    }
    lexical.emplace_back(field.context["field"].get<std::string>(), decoded_text(lf));
    unique = ids.insert(field.id).second && unique;
  }
  if (lexical != parsed || !unique) {
    refuse("Lexical and XML text fields differ or identifiers duplicate");
  }
}

// The internal form of an Extraction. The text stays UTF-32 so that the spans can index it
// directly.
struct CharsExtraction {
  std::u32string text;
  std::string bom;
  std::vector<TooltipField> fields;
  Json statistics;
};

CharsExtraction extract_chars(const pe::ResourceLeafView& resource) {
  if (!supports(resource)) refuse("Unsupported rich-tooltip resource key");
  const xml_fields::Decoded decoded = xml_fields::decode(resource.data);
  if (decoded.encoding != "utf-8" || decoded.bom != UTF8_BOM) {
    refuse("Expected UTF-8 BOM rich-tooltip XML");
  }
  const std::u32string text = text::utf8_to_utf32(decoded.text);
  if (!has_expected_declaration(text)) refuse("Unexpected rich-tooltip XML declaration");
  // The walk resolves only numeric and predefined references and takes "<" as markup, so entities
  // declared in a DTD or literal CDATA text would be misread. The CDATA search covers the whole
  // text, so the marker is refused even inside a comment.
  if (xml_fields::declares_doctype(text) || text.find(U"<![CDATA[") != std::u32string::npos) {
    refuse("DTD and CDATA are outside this tooltip schema");
  }
  // Parses the original bytes rather than the decoded text, which keeps this reading separate from
  // the walk it is compared with.
  const xml::Document document = xml::parse(resource.data);
  if (document.root().name != "tooltips") refuse("Unexpected rich-tooltip root");

  Walk walk(text);
  walk.run();
  cross_check(document, walk);

  Json statistics = Json::object();
  statistics["groups"] = walk.groups.size();
  statistics["tooltips"] = walk.tooltips.size();
  statistics["field_nodes"] = walk.field_nodes;
  statistics["empty_or_whitespace_fields"] = walk.empty_fields;
  // Has to be read before the return statement moves the fields out of the walk.
  statistics["meaningful_fields"] = walk.fields.size();
  statistics["encoding"] = "utf-8";
  return {text, decoded.bom, std::move(walk.fields), std::move(statistics)};
}

std::vector<Span> spans_of(const std::vector<TooltipField>& fields) {
  std::vector<Span> spans;
  for (const TooltipField& field : fields) spans.push_back(field.span);
  return spans;
}

// The run of whitespace at the start and at the end of a text.
std::pair<std::u32string, std::u32string> boundary_whitespace(std::string_view value) {
  const std::u32string chars = text::utf8_to_utf32(value);
  const auto first = std::find_if_not(chars.begin(), chars.end(), is_space);
  const auto last = std::find_if_not(chars.rbegin(), chars.rend(), is_space).base();
  if (first == chars.end()) return {chars, chars};
  return {std::u32string(chars.begin(), first), std::u32string(last, chars.end())};
}

// Expects digits that the caller has already checked against the base. Gives nullopt for
// surrogates and for values above 0x10FFFF.
std::optional<char32_t> code_point(std::u32string_view digits, int base) {
  std::uint32_t value = 0;
  for (const char32_t d : digits) {
    // Setting bit 0x20 folds upper case to lower, so "F" and "f" both give 15.
    const std::uint32_t digit = d <= U'9' ? d - U'0' : (d | 0x20) - U'a' + 10;
    value = value * static_cast<std::uint32_t>(base) + digit;
    // Checking after each digit keeps the value small enough that the next multiplication cannot
    // wrap, however long the digit run is.
    if (value > 0x10FFFF) return std::nullopt;
  }
  if (value >= 0xD800 && value <= 0xDFFF) return std::nullopt;
  return static_cast<char32_t>(value);
}

}  // namespace

bool supports(const pe::ResourceLeafView& resource) {
  return resource.type == pe::ResourceId(std::string(RESOURCE_TYPE)) &&
         resource.name == pe::ResourceId(RESOURCE_NAME) &&
         resource.language == pe::ResourceId(LANGUAGE_ID);
}

std::string decoded_text(std::string_view value) {
  static const std::pair<std::u32string_view, char32_t> NAMED[] = {
      {U"&amp;", U'&'}, {U"&lt;", U'<'}, {U"&gt;", U'>'}, {U"&quot;", U'"'}, {U"&apos;", U'\''}};
  const auto is_hex = [](char32_t c) {
    return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F');
  };
  const auto is_decimal = [](char32_t c) { return c >= U'0' && c <= U'9'; };
  const std::u32string s = text::utf8_to_utf32(value);
  std::u32string out;
  // A single pass whose output is never read again, so &amp;lt; becomes the text &lt; and not "<".
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != U'&') {
      out += s[i++];
      continue;
    }
    // "&#x" hex ";" and "&#" decimal ";"; a reference to no character stays.
    const bool hex = s.substr(i).starts_with(U"&#x");
    if (hex || s.substr(i).starts_with(U"&#")) {
      const std::size_t start = i + (hex ? 3 : 2);
      std::size_t end = start;
      while (end < s.size() && (hex ? is_hex(s[end]) : is_decimal(s[end]))) ++end;
      // Needs at least one digit and the semicolon. For &#x41; the digits are "41", the value is
      // 65 and "A" is written, with i moving past the semicolon. &#X41; has no decimal digit after
      // "&#", so it stays as written.
      if (end > start && end < s.size() && s[end] == U';') {
        if (const auto c =
                code_point(std::u32string_view(s).substr(start, end - start), hex ? 16 : 10)) {
          out += *c;
          i = end + 1;
          continue;
        }
      }
    }
    const auto named = std::find_if(std::begin(NAMED), std::end(NAMED), [&](const auto& entity) {
      return s.substr(i).starts_with(entity.first);
    });
    if (named != std::end(NAMED)) {
      out += named->second;
      i += named->first.size();
    } else {
      // Copies just the "&" of an unresolved reference; the following characters then pass through
      // as ordinary text.
      out += s[i++];
    }
  }
  return utf32_to_utf8(out);
}

Json field_record(const TooltipField& field) {
  Json record = Json::object();
  record["id"] = field.id;
  record["source"] = field.source;
  // Start and end as character offsets, with the end exclusive.
  record["span"] = Json::array({field.span.start, field.span.end});
  record["context"] = field.context;
  return record;
}

Extraction extract(const pe::ResourceLeafView& resource) {
  CharsExtraction found = extract_chars(resource);
  return {utf32_to_utf8(found.text), std::move(found.bom), std::move(found.fields),
          std::move(found.statistics)};
}

Json entries(const pe::ResourceLeafView& resource) {
  Json list = Json::array();
  // The loop may read a member of the returned temporary because binding to a data member extends
  // the life of the whole object. Going through an accessor that returns a reference would not
  // give that guarantee.
  for (const TooltipField& field : extract_chars(resource).fields) {
    list.push_back(prepare_catalogs::entry(field.id, field.source, field.context));
  }
  return list;
}

std::string rewrite(const pe::ResourceLeaf& resource, const xml_fields::Targets& targets) {
  // The selected targets in order of first appearance, and a hashed index
  // of them: the targets map finds a key by going through its list, and a
  // resource holds thousands of fields. Both view the caller's targets.
  std::vector<std::pair<std::string_view, const std::string*>> selected;
  std::unordered_map<std::string_view, std::size_t> selected_index;
  const std::string prefix = std::string(PREFIX) + "/";
  for (const auto& [id, target] : targets) {
    if (!id.starts_with(prefix)) continue;
    // When an identifier occurs twice, the later target replaces the earlier one but keeps its
    // place. Targets A=x, B=y, A=z give A=z, then B=y.
    const auto [place, added] = selected_index.emplace(id, selected.size());
    if (added) {
      selected.emplace_back(id, &target);
    } else {
      selected[place->second].second = &target;
    }
  }
  // Null means the field is not targeted. Both the splice and the final comparison depend on this.
  const auto target_of = [&](const std::string& id) -> const std::string* {
    const auto place = selected_index.find(id);
    return place == selected_index.end() ? nullptr : selected[place->second].second;
  };

  const CharsExtraction before = extract_chars(resource);
  // Holds pointers into before.fields, which is const and so cannot reallocate. The transparent
  // comparison allows lookup by string_view.
  std::map<std::string, const TooltipField*, std::less<>> by_id;
  for (const TooltipField& field : before.fields) by_id.emplace(field.id, &field);
  // A separate loop, so unknown identifiers are refused before any target text is examined and the
  // next loop can use find without checking its result.
  for (const auto& [id, target] : selected) {
    if (!by_id.contains(id)) refuse("Unknown rich-tooltip field identifier");
  }
  for (const auto& [id, target] : selected) {
    // A blank target would turn the field into one that extraction does not list, and the fields
    // before and after would no longer pair up.
    if (is_blank(*target)) refuse("Rich-tooltip target must be meaningful text");
    const std::string& source = by_id.find(id)->second->source;
    std::vector<std::string> errors = xml_fields::target_errors(source, *target);
    // A source with a leading space needs a target with that same leading space, and likewise at
    // the end.
    if (boundary_whitespace(source) != boundary_whitespace(*target)) {
      errors.push_back("Boundary whitespace differs");
    }
    if (!errors.empty()) {
      throw ValidationError(std::string(id) + ": " + xml_fields::quoted_list(errors));
    }
  }

  // One pass in document order: the text between the spans as it was, the
  // targeted spans replaced.
  std::u32string text;
  text.reserve(before.text.size());
  std::size_t copied = 0;
  // Relies on the fields being in ascending order with spans that do not overlap, so span.start is
  // never below copied. With targeted spans 10 to 14 and 30 to 35, characters 0 to 10 are copied,
  // then the first target, then 14 to 30, the second target, and the rest from 35.
  for (const TooltipField& field : before.fields) {
    const std::string* target = target_of(field.id);
    if (!target) continue;
    text.append(before.text, copied, field.span.start - copied);
    text += xml::escaped(*target, U"\r");
    copied = field.span.end;
  }
  text.append(before.text, copied);
  // Copying the leaf keeps its type, name and language, which extract_chars checks again on the
  // result.
  pe::ResourceLeaf rewritten = resource;
  rewritten.data = before.bom + utf32_to_utf8(text);

  const CharsExtraction after = extract_chars(rewritten);
  // Each text is masked with its own spans, because translations of another length shift the
  // offsets that follow.
  if (after.bom != before.bom ||
      xml_fields::masked_markup(utf32_to_utf8(after.text), spans_of(after.fields)) !=
          xml_fields::masked_markup(utf32_to_utf8(before.text), spans_of(before.fields))) {
    refuse("Nontext rich-tooltip XML bytes changed");
  }
  const auto identities = [](const std::vector<TooltipField>& fields) {
    std::vector<std::pair<std::string, Json>> out;
    for (const TooltipField& field : fields) out.emplace_back(field.id, field.context);
    return out;
  };
  // Equal lists also mean equal length and order, which lets the loop below index after.fields
  // with positions from before.fields.
  if (identities(after.fields) != identities(before.fields)) {
    refuse("Rich-tooltip identifiers or attributes changed");
  }
  for (std::size_t i = 0; i < before.fields.size(); ++i) {
    const std::string* target = target_of(before.fields[i].id);
    // Compares decoded texts, so a target must come back exactly as the caller gave it, and a
    // field without a target must keep its source.
    const std::string& expected = target ? *target : before.fields[i].source;
    if (after.fields[i].source != expected) refuse("Rich-tooltip rewritten texts differ");
  }
  return rewritten.data;
}

}  // namespace olva::rich_tooltips
