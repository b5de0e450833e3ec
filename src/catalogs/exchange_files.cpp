/*
 * Writes catalog units as PO or XLIFF text for translators and reads both formats back into units.
 * exchange_file hands the units to po_file or xliff_file, while read_po and read_xliff each run a
 * reader that serves for one call. A file that breaks its format ends the read with
 * ValidationError, whereas a fault of a single entry goes into its unit's problem field and
 * reading goes on. exchange_text and catalog_text are a pair that carries control characters
 * through as visible pictures. Neither the writers nor the readers call them, so that conversion
 * rests with the caller.
 */
#include "catalogs/exchange_files.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>

#include "base/errors.h"
#include "base/text.h"
#include "base/xml.h"
#include "catalogs/prepare_catalogs.h"

namespace olva::prepare_catalogs {
namespace {

constexpr char32_t CONTROL_PICTURES = 0x2400;  // U+2400 + code pictures the C0 control `code`

// TAB, LF and CR are left out because PO escapes and XML can both carry them as they are;
// exchange_text and catalog_text must agree on this set, or a text would not come back unchanged.
bool travels_as_picture(char32_t c) {
  return c < 0x20 && c != U'\t' && c != U'\n' && c != U'\r';
}

const char* const XLIFF_1_2 = "urn:oasis:names:tc:xliff:document:1.2";
const char* const XLIFF_1_1 = "urn:oasis:names:tc:xliff:document:1.1";

// ---- C format strings, as msgfmt reads them ----

struct Conversion {
  std::string text;
  std::optional<unsigned> position;    // n of "%n$"
  // With stars the order is width, precision, value: "%*.*f" gives "int", "int", "f".
  std::vector<std::string> arguments;  // the types it consumes, "*" widths first
};

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The conversions of the text, when every "%" in it starts one that ISO C
// defines and msgfmt reads the same way; the Microsoft forms (%I64d, %ws),
// %n and %C/%S are left out on purpose, so a text holding them is no C
// format string here.
std::optional<std::vector<Conversion>> c_conversions(std::string_view text) {
  std::vector<Conversion> found;
  std::size_t i = 0;
  while ((i = text.find('%', i)) != std::string_view::npos) {
    std::size_t j = i + 1;
    if (j < text.size() && text[j] == '%') {
      found.push_back({"%%", std::nullopt, {}});
      i = j + 1;
      continue;
    }
    Conversion conversion;
    // The digits are only looked at here. Without a "$" after them j stays put, and they are read
    // again below as the 0 flag and the width.
    std::size_t k = j;
    while (k < text.size() && is_digit(text[k])) ++k;
    if (k > j && k < text.size() && text[k] == '$') {
      // Numbers start at 1, so a leading zero is refused, and the limit of four digits keeps the
      // number at 9999 or less, which stoul and unsigned can hold.
      if (text[j] == '0' || k - j > 4) return std::nullopt;
      conversion.position = static_cast<unsigned>(std::stoul(std::string(text.substr(j, k - j))));
      j = k + 1;
    }
    // A blank is a flag too, so "50% done" yields the conversion "% d"; c_format later weighs such
    // finds against placeholders().
    while (j < text.size() && std::string_view("-+ #0").find(text[j]) != std::string_view::npos) {
      ++j;
    }
    // Reads a width or a precision at j. A star consumes an int argument of its own; the result is
    // false only when digits are required and none stand there.
    const auto star_or_digits = [&](bool digits_required) {
      if (j < text.size() && text[j] == '*') {
        conversion.arguments.push_back("int");
        ++j;
        return true;
      }
      const std::size_t start = j;
      while (j < text.size() && is_digit(text[j])) ++j;
      return !digits_required || j > start;
    };
    star_or_digits(false);
    if (j < text.size() && text[j] == '.') {
      ++j;
      if (!star_or_digits(true)) return std::nullopt;
    }
    std::string length;
    // The two-letter modifiers come first: were "l" tried before "ll", "%lld" would leave its
    // second "l" as the conversion letter and be refused.
    for (const char* modifier : {"hh", "ll", "h", "l", "L", "j", "z", "t"}) {
      if (text.substr(j).starts_with(modifier)) {
        length = modifier;
        j += length.size();
        break;
      }
    }
    if (j >= text.size()) return std::nullopt;
    const char letter = text[j];
    const std::string_view integers = "diouxX", floats = "eEfFgGaA";
    const bool fits = integers.find(letter) != std::string_view::npos ? length != "L"
                      : floats.find(letter) != std::string_view::npos
                          ? length.empty() || length == "L"
                      : letter == 'c' || letter == 's' ? length.empty() || length == "l"
                      : letter == 'p'                  ? length.empty()
                                                       : false;
    if (!fits) return std::nullopt;
    // A numbered conversion may bring only its own argument, so "%1$*d" is refused; c_arguments
    // relies on this when it reads arguments[0] alone.
    if (conversion.position && !conversion.arguments.empty()) return std::nullopt;
    // "i" is stored as "d" because printf treats them alike: "%li" and "%ld" both have the type
    // "ld". The other letters stay distinct, so "%u" and "%x" do not match.
    conversion.arguments.push_back(length + (letter == 'i' ? 'd' : letter));
    conversion.text = std::string(text.substr(i, j + 1 - i));
    found.push_back(std::move(conversion));
    i = j + 1;
  }
  return found;
}

// The arguments the conversions take, by number; nothing when they mix
// numbered and unnumbered ones or give one number two types.
std::optional<std::map<unsigned, std::string>> c_arguments(const std::vector<Conversion>& found) {
  // Keyed by argument number, so that order in the text does not matter: "%2$s %1$d" and "%d %s"
  // both give {1: "d", 2: "s"}.
  std::map<unsigned, std::string> arguments;
  bool numbered = false, unnumbered = false;
  unsigned next = 1;
  for (const Conversion& conversion : found) {
    if (conversion.arguments.empty()) continue;  // %%
    (conversion.position ? numbered : unnumbered) = true;
    if (!conversion.position) {
      for (const std::string& type : conversion.arguments) arguments[next++] = type;
      continue;
    }
    // A number may occur again as long as its type is the same, so "%1$s %1$s" takes one argument.
    const auto [at, added] = arguments.emplace(*conversion.position, conversion.arguments[0]);
    if (!added && at->second != conversion.arguments[0]) return std::nullopt;
  }
  // Tested after the loop, since a mix shows only once both kinds have been met; the map may by
  // then hold overwritten numbers and must not be used.
  if (numbered && unnumbered) return std::nullopt;
  return arguments;
}

// ---- escaping ----

std::string picture(char32_t c) {
  // Defined for codes below 0x20 only: 0x1B becomes U+241B. A larger code would land on an
  // unrelated character.
  return text::utf32_to_utf8(std::u32string(1, CONTROL_PICTURES + c));
}

// Line ends and TABs written as C writes them, other control characters as
// their pictures: text fit for one comment line or, `quoted`, also with
// backslashes and double quotes escaped, for a PO string.
std::string escaped(std::string_view text, bool quoted) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
      case '"':
        if (quoted) out += '\\';
        out += c;
        break;
      default:
        // The cast matters where char is signed: the bytes of a multibyte UTF-8 character would be
        // negative there and be taken for control characters.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += picture(static_cast<char32_t>(c));
        } else {
          out += c;
        }
    }
  }
  return out;
}

// ---- PO ----

std::string po_escaped(std::string_view text) {
  return escaped(text, true);
}

// A text with line breaks inside goes one file line per text line, as
// gettext writes it.
void po_field(std::string& out, std::string_view keyword, std::string_view text) {
  // Only a break before the end splits the text. "a\n" stays on the keyword's line, while "a\nb"
  // is written as an empty string followed by "a\n" and "b" on lines of their own.
  const std::size_t inner = text.find('\n');
  out += keyword;
  if (inner == std::string_view::npos || inner + 1 == text.size()) {
    out += " \"" + po_escaped(text) + "\"\n";
    return;
  }
  out += " \"\"\n";
  for (std::size_t start = 0; start < text.size();) {
    // Without a further break find gives npos, which min turns into the last byte, so the final
    // piece runs to the end. A text that ends in a break therefore gets no empty string after it.
    const std::size_t end = std::min(text.find('\n', start), text.size() - 1) + 1;
    out += "\"" + po_escaped(text.substr(start, end - start)) + "\"\n";
    start = end;
  }
}

// Repeats the mark on each line of the text, since a bare line would be read as PO syntax; an
// empty line becomes the mark alone. The blank after the mark also keeps a note that begins with
// "," or ":" from turning into a "#," or "#:" line.
void po_comment(std::string& out, std::string_view mark, std::string_view text) {
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    out += std::string(mark) + (line.empty() ? "" : " ") + printable(line) + "\n";
    if (end == text.size()) break;
    start = end + 1;
  }
}

// A "#:" reference as translate-toolkit writes one (URL quoting, "+" for a
// space), so that its converters keep the identifier where they drop the
// msgctxt.
std::string quoted_reference(std::string_view id) {
  static const std::string_view SAFE = "_.-~[]()/:,@";
  std::string out;
  for (const char c : id) {
    const auto byte = static_cast<unsigned char>(c);
    // isalnum is asked about ASCII bytes only, as its answer for higher ones depends on the
    // locale. "%" and "+" are not in SAFE and get encoded, which keeps the quoting reversible: "a
    // b+c" becomes "a+b%2Bc".
    if ((byte < 0x80 && std::isalnum(byte)) || SAFE.find(c) != std::string_view::npos) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      static const char* const HEX = "0123456789ABCDEF";
      out += '%';
      out += HEX[byte >> 4];
      out += HEX[byte & 15];
    }
  }
  return out;
}

// Undoes quoted_reference, but must also accept references from other tools: a "%" without two hex
// digits after it stays as it is, and if the decoded bytes are not UTF-8 the reference is returned
// undecoded.
std::string unquoted_reference(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
               hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return text::is_valid_utf8(out) ? out : std::string(text);
}

// ---- XLIFF ----

std::string xml_text(std::string_view text) {
  // XML parsers turn a raw CR into LF, so CR is passed as a further character to escape. Other
  // control characters are not replaced here, unlike in xml_note, and XML 1.0 cannot hold them, so
  // the texts have to come through exchange_text first.
  return text::utf32_to_utf8(xml::escaped(text, U"\r"));
}

// Free text (a comment, a translator's note) as XML can hold it: control
// characters as their pictures, the two non-characters XML refuses as
// U+FFFD; line ends and TABs stay.
std::string xml_note(std::string_view text) {
  std::u32string kept;
  for (const char32_t c : text::utf8_to_utf32(text)) {
    kept += travels_as_picture(c) ? CONTROL_PICTURES + c : c == 0xFFFE || c == 0xFFFF ? 0xFFFD : c;
  }
  return xml_text(text::utf32_to_utf8(kept));
}

// Attribute values need more than element text: a parser turns raw TABs and line ends in them into
// blanks, and the double quote would end the value.
std::string xml_attribute(std::string_view text) {
  return text::utf32_to_utf8(xml::escaped(text, U"\"\t\n\r"));
}

// ---- writing ----

std::string po_file(const ExchangeHeader& header, const std::vector<OutgoingUnit>& units) {
  std::string out;
  po_comment(out, "#", header.source_file + " of " + header.source_id + ", for olva-catalog");
  po_comment(out, "#", "Only msgstr and the fuzzy flag are read back; a fuzzy entry is a draft.");
  // The entry with an empty msgid is the PO header; PoReader::finish recognizes it by that and by
  // the missing msgctxt, and makes no unit of it.
  out += "msgid \"\"\nmsgstr \"\"\n";
  out += "\"Project-Id-Version: " + po_escaped(header.source_id + " " + header.source_file) +
         "\\n\"\n";
  out += "\"Language: uk\\n\"\n";
  out += "\"MIME-Version: 1.0\\n\"\n";
  out += "\"Content-Type: text/plain; charset=UTF-8\\n\"\n";
  out += "\"Content-Transfer-Encoding: 8bit\\n\"\n";
  for (const OutgoingUnit& unit : units) {
    out += "\n";
    if (unit.note) po_comment(out, "#", *unit.note);
    for (const std::string& line : unit.comments) po_comment(out, "#.", line);
    out += "#: " + quoted_reference(unit.id) + "\n";
    std::vector<std::string> flags;
    // PO has no state for an untranslated unit that already has some text, so it goes out as
    // fuzzy; otherwise it would be read back as reviewed.
    if (unit.status == "draft" || (unit.status == "untranslated" && !unit.target.empty())) {
      flags.push_back("fuzzy");
    }
    if (c_format(unit.source, unit.target)) flags.push_back("c-format");
    for (std::size_t k = 0; k < flags.size(); ++k) {
      // Builds one line for both flags, "#, fuzzy, c-format", and writes nothing when there are
      // none.
      out += (k ? ", " : "#, ") + flags[k] + (k + 1 == flags.size() ? "\n" : "");
    }
    po_field(out, "msgctxt", unit.id);
    po_field(out, "msgid", unit.source);
    po_field(out, "msgstr", unit.target);
  }
  return out;
}

std::string xliff_file(const ExchangeHeader& header, const std::vector<OutgoingUnit>& units) {
  const bool dll = text::ascii_lower(header.source_file).ends_with(".dll");
  std::string out = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") +
                    "<xliff version=\"1.2\" xmlns=\"" + XLIFF_1_2 + "\">\n" +
                    "  <file original=\"" + xml_attribute(header.source_file) +
                    "\" source-language=\"" + xml_attribute(header.source_language) +
                    "\" target-language=\"" + xml_attribute(header.target_language) +
                    "\" datatype=\"" + (dll ? "winres" : "xml") + "\" build-num=\"" +
                    xml_attribute(header.source_id) + "\">\n    <body>\n";
  for (const OutgoingUnit& unit : units) {
    const std::string id = xml_attribute(unit.id);
    out += "      <trans-unit id=\"" + id + "\" resname=\"" + id + "\" xml:space=\"preserve\"" +
           (unit.status == "reviewed" ? " approved=\"yes\"" : "") + ">\n";
    out += "        <source>" + xml_text(unit.source) + "</source>\n";
    // An empty target is left out only for an untranslated unit. A draft or reviewed unit with an
    // empty text keeps its <target>, so that its state is still written.
    if (!unit.target.empty() || unit.status != "untranslated") {
      const char* state = unit.status == "reviewed" ? "translated"
                          : unit.status == "draft"  ? "needs-review-translation"
                                                    : "new";
      out += "        <target state=\"" + std::string(state) + "\">" + xml_text(unit.target) +
             "</target>\n";
    }
    std::string notes;
    for (const std::string& line : unit.comments) notes += (notes.empty() ? "" : "\n") + line;
    out += "        <note from=\"developer\">" + xml_note(notes) + "</note>\n";
    if (unit.note) out += "        <note from=\"translator\">" + xml_note(*unit.note) + "</note>\n";
    out += "      </trans-unit>\n";
  }
  return out + "    </body>\n  </file>\n</xliff>\n";
}

// ---- reading PO ----

struct PoEntry {
  std::size_t line = 0;
  std::optional<std::string> msgctxt, msgid, msgid_plural, msgstr;
  bool plural_forms = false;
  bool fuzzy = false;
  bool obsolete = false;
  std::vector<std::string> references;
  // Points into this entry's own strings or to the reader's plural_form_, so it does not survive a
  // move of the entry; finish puts a fresh entry in place, where it is null again.
  std::string* last = nullptr;  // the string that a continuation line extends

  // A started entry that is not complete still awaits its msgstr; one that is complete ends at the
  // next blank line, comment, msgctxt or msgid.
  bool started() const { return msgctxt || msgid; }
  bool complete() const { return msgstr || plural_forms; }
};

// Reads line by line into entry_, the one entry being built, and finish turns it into a unit. The
// bytes are held as a view and must outlive the reader; units() moves the result out and advances
// the line count, so it is meant to be called once.
class PoReader {
 public:
  explicit PoReader(std::string_view bytes) : bytes_(bytes) {
    if (bytes_.starts_with("\xEF\xBB\xBF")) bytes_.remove_prefix(3);
  }

  std::vector<ExchangeUnit> units() {
    for (std::size_t start = 0; start < bytes_.size();) {
      std::size_t end = bytes_.find('\n', start);
      if (end == std::string_view::npos) end = bytes_.size();
      std::string_view line = bytes_.substr(start, end - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      ++number_;
      // Checks the bytes as stored. Escapes can still build invalid sequences, which is why finish
      // checks the decoded texts again.
      if (!text::is_valid_utf8(line)) fail("the text is not UTF-8");
      take(line);
      start = end + 1;
    }
    if (entry_.started() && !entry_.complete()) fail("the file ends before the entry's msgstr");
    // The last entry needs no blank line after it. When nothing is pending, finish finds no msgid
    // and adds nothing.
    finish();
    return std::move(units_);
  }

 private:
  [[noreturn]] void fail(const std::string& message) const {
    throw ValidationError("line " + std::to_string(number_) + ": " + message);
  }

  static std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
  }

  void take(std::string_view line) {
    // Tested before the plain "#", because an obsolete entry keeps its keywords behind "#~" and
    // has to be parsed like any other to find where it ends.
    const bool obsolete = line.starts_with("#~");
    if (obsolete) {
      if (line.starts_with("#~|")) return;  // a previous msgid, which nothing reads
      line.remove_prefix(2);
    } else if (line.starts_with("#")) {
      comment(line);
      return;
    }
    line = trimmed(line);
    if (line.empty()) {
      // A blank line inside an unfinished entry is passed over, and flags or references gathered
      // before it still belong to the entry that follows.
      if (entry_.complete()) finish();
      return;
    }
    if (line.front() == '"') {
      // There is nothing to extend at the start of the file or once finish has closed an entry, so
      // a stray string is refused there.
      if (!entry_.last) fail("a string continues no keyword");
      *entry_.last += literal(line);
      return;
    }
    keyword(line, obsolete);
  }

  void comment(std::string_view line) {
    // A comment after a msgstr belongs to the next entry. Closing the old one first keeps a "#,
    // fuzzy" from marking the wrong entry.
    if (entry_.complete()) finish();
    if (entry_.started()) fail("a comment inside an entry, before its msgstr");
    if (line.starts_with("#,")) {
      std::string_view flags = line.substr(2);
      while (!flags.empty()) {
        const std::size_t comma = std::min(flags.find(','), flags.size());
        if (trimmed(flags.substr(0, comma)) == "fuzzy") entry_.fuzzy = true;
        // The step past the comma is capped at the length left, since after the last flag there is
        // no comma to remove.
        flags.remove_prefix(std::min(comma + 1, flags.size()));
      }
    } else if (line.starts_with("#:")) {
      std::string_view rest = line.substr(2);
      while (!(rest = trimmed(rest)).empty()) {
        const std::size_t space = std::min(rest.find_first_of(" \t"), rest.size());
        entry_.references.push_back(unquoted_reference(rest.substr(0, space)));
        rest.remove_prefix(space);
      }
    }
  }

  void keyword(std::string_view line, bool obsolete) {
    // A quote ends the word as well as a blank does, so msgid"text" is read too.
    const std::size_t end = std::min(line.find_first_of(" \t\""), line.size());
    const std::string_view word = line.substr(0, end);
    const std::string_view rest = line.substr(end);
    const bool starts_entry = word == "msgctxt" || word == "msgid";
    // Entries may follow each other without a blank line. An unfinished entry is not closed here,
    // so a second msgid before the msgstr reaches the failure below.
    if (starts_entry && entry_.complete()) finish();
    if (!entry_.started()) entry_.line = number_;
    // One obsolete keyword line marks the whole entry, and finish then drops it.
    if (obsolete) entry_.obsolete = true;
    if (word == "msgctxt") {
      if (entry_.started()) fail("msgctxt after the entry's msgctxt or msgid");
      // emplace returns the stored string, and last has to point at that one, not at a copy, for
      // continuation lines to extend it.
      entry_.last = &entry_.msgctxt.emplace(literal(rest));
    } else if (word == "msgid") {
      if (entry_.msgid) fail("msgid before the msgstr of the entry before it");
      entry_.last = &entry_.msgid.emplace(literal(rest));
    } else if (word == "msgid_plural") {
      if (!entry_.msgid || entry_.msgid_plural || entry_.complete()) fail("misplaced msgid_plural");
      entry_.last = &entry_.msgid_plural.emplace(literal(rest));
    } else if (word == "msgstr") {
      if (!entry_.msgid || entry_.complete()) fail("msgstr without its msgid");
      if (entry_.msgid_plural) fail("msgstr of a plural entry without its index");
      entry_.last = &entry_.msgstr.emplace(literal(rest));
    } else if (word.starts_with("msgstr[") && word.ends_with("]") && word.size() > 8 &&
               std::all_of(word.begin() + 7, word.end() - 1, is_digit)) {
      if (!entry_.msgid_plural || entry_.msgstr) fail("msgstr[] without msgid_plural");
      entry_.plural_forms = true;
      // Each plural form overwrites the one before it. It is decoded only so that its syntax is
      // checked and continuation lines have a string to extend; finish reports the entry as a
      // problem.
      plural_form_ = literal(rest);
      entry_.last = &plural_form_;
    } else {
      fail("unknown keyword \"" + std::string(word) + "\"");
    }
  }

  // A quoted string and its escapes, as gettext reads them.
  std::string literal(std::string_view text) {
    text = trimmed(text);
    // The closing quote may itself be escaped, as in "abc\"; removing the outer quotes then leaves
    // a backslash at the end, which the loop refuses.
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') {
      fail("a string in double quotes is expected");
    }
    text = text.substr(1, text.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"') fail("a double quote inside a string is not escaped");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (++i == text.size()) fail("a string ends with a lone backslash");
      const char e = text[i];
      static const std::map<char, char> SIMPLE = {{'n', '\n'},  {'t', '\t'}, {'r', '\r'},
                                                  {'\\', '\\'}, {'"', '"'},  {'a', '\a'},
                                                  {'b', '\b'},  {'f', '\f'}, {'v', '\v'}};
      if (const auto simple = SIMPLE.find(e); simple != SIMPLE.end()) {
        out += simple->second;
      } else if (e >= '0' && e <= '7') {
        unsigned value = 0;
        // Takes up to three octal digits from i on: \101 gives 65, "A", while \777 gives 511 and
        // is refused. Afterwards i rests on the last digit, as the loop's own step moves past it.
        std::size_t k = i;
        for (; k < text.size() && k < i + 3 && text[k] >= '0' && text[k] <= '7'; ++k) {
          value = value * 8 + static_cast<unsigned>(text[k] - '0');
        }
        if (value > 0xFF) fail("an octal escape beyond one byte");
        out += static_cast<char>(value);
        i = k - 1;
      } else if (e == 'x' && i + 1 < text.size() && hex_digit(text[i + 1]) >= 0) {
        unsigned value = 0;
        std::size_t k = i + 1;
        // A hexadecimal escape takes every hex digit that follows, as in C: \x41 is 65, but \x414
        // reaches 1044 and fails. Testing inside the loop also keeps a long run of digits from
        // overflowing the value.
        for (; k < text.size() && hex_digit(text[k]) >= 0; ++k) {
          value = value * 16 + static_cast<unsigned>(hex_digit(text[k]));
          if (value > 0xFF) fail("a hexadecimal escape beyond one byte");
        }
        out += static_cast<char>(value);
        i = k - 1;
      } else {
        fail(std::string("unknown escape \\") + e);
      }
    }
    return out;
  }

  void finish() {
    // The entry is taken out and replaced first, so each way out of this method leaves the reader
    // ready for the next entry.
    PoEntry done = std::move(entry_);
    entry_ = PoEntry();
    plural_form_.clear();
    if (!done.msgid || done.obsolete) return;
    for (const auto* text : {&done.msgctxt, &done.msgid, &done.msgstr}) {
      if (*text && !text::is_valid_utf8(**text)) {
        // Names the line where the entry began, as number_ may already have moved on to the line
        // that closed it.
        throw ValidationError("line " + std::to_string(done.line) +
                              ": escapes make a text that is not UTF-8");
      }
    }
    if (!done.msgctxt && done.msgid->empty()) {  // the header
      check_header(done.msgstr.value_or(""), done.line);
      return;
    }
    ExchangeUnit unit;
    unit.where = "line " + std::to_string(done.line);
    unit.source = *done.msgid;
    unit.target = done.msgstr.value_or("");
    // Only the fuzzy flag counts: an entry with an empty msgstr and no flag comes out as reviewed
    // with an empty target, and users of the unit have to allow for that.
    unit.reviewed = !done.fuzzy;
    if (done.msgctxt) unit.ids.push_back(*done.msgctxt);
    // A reference counts only when it stands alone, since several would not tell which one names
    // the entry. It comes after the msgctxt, so ids runs from the first choice to the second.
    if (done.references.size() == 1) unit.ids.push_back(done.references.front());
    if (unit.ids.empty()) {
      unit.problem = "The entry names no catalog entry: it has no msgctxt, nor one reference";
    }
    // Set last on purpose, so that it replaces a complaint about missing identifiers. The unit is
    // still returned, and the rest of the file stays readable.
    if (done.plural_forms) unit.problem = "Plural forms are not used by these catalogs";
    units_.push_back(std::move(unit));
  }

  void check_header(std::string_view header, std::size_t line) const {
    const std::size_t at = header.find("charset=");
    // A header without a charset is accepted, as each line has already been checked to be UTF-8.
    if (at == std::string_view::npos) return;
    const std::size_t end = std::min(header.find_first_of(" ;\n", at), header.size());
    // The 8 is the length of "charset=". In "charset=UTF-8\n" the value ends at the line break,
    // and lower case makes it "utf-8".
    const std::string charset = text::ascii_lower(header.substr(at + 8, end - at - 8));
    if (charset != "utf-8" && charset != "utf8") {
      throw ValidationError("line " + std::to_string(line) + ": the header declares charset " +
                            charset + "; only UTF-8 files are read");
    }
  }

  std::string_view bytes_;
  std::size_t number_ = 0;
  PoEntry entry_;
  std::string plural_form_;
  std::vector<ExchangeUnit> units_;
};

// ---- reading XLIFF ----

class XliffReader {
 public:
  explicit XliffReader(std::string_view bytes) : document_(xml::parse(bytes)) {}

  std::vector<ExchangeUnit> units() {
    const xml::Element& root = document_.root();
    if (root.name != name(XLIFF_1_2, "xliff") && root.name != name(XLIFF_1_1, "xliff")) {
      throw ValidationError("Not an XLIFF 1.2 document: its root is <" + root.name + ">");
    }
    // Cuts the namespace out of a root name such as "{uri}xliff". Later lookups use it, so
    // elements of another namespace are passed over; it must be set before children or collect is
    // called.
    namespace_ = root.name.substr(1, root.name.find('}') - 1);
    const std::vector<std::size_t> files = children(root, "file");
    if (files.size() != 1) {
      throw ValidationError("The XLIFF document holds " + std::to_string(files.size()) +
                            " <file> elements; one per catalog is read");
    }
    for (const std::size_t body : children(document_.at(files[0]), "body")) collect(body);
    return std::move(units_);
  }

 private:
  static std::string name(std::string_view uri, std::string_view local) {
    return "{" + std::string(uri) + "}" + std::string(local);
  }

  // An element lists its children as indexes into document_, and the result holds such indexes
  // too, in document order.
  std::vector<std::size_t> children(const xml::Element& element, std::string_view local) const {
    std::vector<std::size_t> found;
    for (const std::size_t child : element.children) {
      if (document_.at(child).name == name(namespace_, local)) found.push_back(child);
    }
    return found;
  }

  // Units stand in the body and in groups at any depth.
  void collect(std::size_t index) {
    for (const std::size_t child : document_.at(index).children) {
      const xml::Element& element = document_.at(child);
      if (element.name == name(namespace_, "group")) {
        collect(child);
      } else if (element.name == name(namespace_, "trans-unit")) {
        unit(element);
      }
    }
  }

  void unit(const xml::Element& element) {
    // Counted before the header unit is skipped, so the number in where is the unit's place among
    // the trans-units of the body, header included.
    ++count_;
    const std::string* restype = element.attribute("restype");
    if (restype && *restype == "x-gettext-domain-header") return;  // a PO header, converted
    ExchangeUnit unit;
    unit.where = "trans-unit " + std::to_string(count_);
    unit.ids = identifiers(element);
    const std::vector<std::size_t> sources = children(element, "source");
    const std::vector<std::size_t> targets = children(element, "target");
    if (sources.empty()) {
      unit.problem = "The unit has no <source>";
    } else if (!document_.at(sources[0]).children.empty() ||
               (!targets.empty() && !document_.at(targets[0]).children.empty())) {
      unit.problem = "Inline elements in <source> or <target> are not read; the texts are plain";
    } else {
      unit.source = document_.at(sources[0]).text;
    }
    // An earlier problem is kept, because a unit has room for only one.
    if (unit.ids.empty() && unit.problem.empty()) unit.problem = "The unit names no catalog entry";
    if (!targets.empty()) unit.target = document_.at(targets[0]).text;
    const std::string* approved = element.attribute("approved");
    const std::string* state =
        targets.empty() ? nullptr : document_.at(targets[0]).attribute("state");
    // The approved attribute outranks the state: approved="no" with state="final" is not reviewed.
    // Without either the unit counts as a draft, and so does the "needs-review-translation" that
    // xliff_file writes.
    unit.reviewed =
        approved ? *approved == "yes"
                 : state && (*state == "translated" || *state == "signed-off" || *state == "final");
    units_.push_back(std::move(unit));
  }

  // resname names the resource in XLIFF; po2xliff keeps a PO reference as
  // the source file (and line number) of a location context instead, and
  // numbers the units.
  std::vector<std::string> identifiers(const xml::Element& element) const {
    // Candidates from the most to the least telling; id comes last because it may be a mere
    // number. Files from xliff_file give the same identifier twice, as resname and as id.
    std::vector<std::string> ids;
    if (const std::string* resname = element.attribute("resname")) ids.push_back(*resname);
    for (const std::size_t group : children(element, "context-group")) {
      const xml::Element& contexts = document_.at(group);
      const std::string* purpose = contexts.attribute("purpose");
      if (!purpose || *purpose != "location") continue;
      std::string file, line;
      for (const std::size_t child : children(contexts, "context")) {
        const std::string* type = document_.at(child).attribute("context-type");
        if (type && *type == "sourcefile") file = document_.at(child).text;
        if (type && *type == "linenumber") line = document_.at(child).text;
      }
      // An identifier that contains a colon may have been split into file and line, so "a/b" and
      // "7" are joined again as "a/b:7".
      if (!file.empty()) ids.push_back(line.empty() ? file : file + ":" + line);
    }
    if (const std::string* id = element.attribute("id")) ids.push_back(*id);
    return ids;
  }

  xml::Document document_;
  std::string namespace_;
  std::size_t count_ = 0;
  std::vector<ExchangeUnit> units_;
};

}  // namespace

ExchangeFormat exchange_format(std::string_view name) {
  if (name == "po") return ExchangeFormat::po;
  if (name == "xliff") return ExchangeFormat::xliff;
  throw ValidationError("Unknown exchange format '" + std::string(name) + "': po or xliff");
}

const char* exchange_extension(ExchangeFormat format) {
  return format == ExchangeFormat::po ? ".po" : ".xlf";
}

std::optional<std::string> exchange_text(std::string_view text) {
  std::u32string out;
  for (const char32_t c : text::utf8_to_utf32(text)) {
    // Refuses a text that already holds a picture of a C0 control, because catalog_text could not
    // tell it from a replaced control character, and also the two non-characters that XML cannot
    // hold. A text without these comes back unchanged: U+0001 goes out as U+2401 and returns as
    // U+0001.
    if ((c >= CONTROL_PICTURES && c < CONTROL_PICTURES + 0x20) || c == 0xFFFE || c == 0xFFFF) {
      return std::nullopt;
    }
    out += travels_as_picture(c) ? CONTROL_PICTURES + c : c;
  }
  return text::utf32_to_utf8(out);
}

std::string catalog_text(std::string_view text) {
  std::u32string out;
  for (const char32_t c : text::utf8_to_utf32(text)) {
    // The lower bound is tested first, since the unsigned subtraction would wrap for smaller
    // characters. U+2409, the picture of TAB, stays as it is, because TAB is not sent as a
    // picture.
    const bool pictured = c >= CONTROL_PICTURES && travels_as_picture(c - CONTROL_PICTURES);
    out += pictured ? c - CONTROL_PICTURES : c;
  }
  return text::utf32_to_utf8(out);
}

// Decides on the c-format flag, which makes msgfmt compare the arguments of msgid and msgstr. It
// is withheld in doubtful cases, so that a text that merely contains "%" does not fail that check.
bool c_format(std::string_view source, std::string_view target) {
  const auto conversions = c_conversions(source);
  if (!conversions) return false;
  std::vector<std::string> ours;
  for (const std::string& token : placeholders(source)) {
    if (token.starts_with("%")) ours.push_back(token);
  }
  std::vector<std::string> theirs;
  for (const Conversion& conversion : *conversions) theirs.push_back(conversion.text);
  // Both readings must find the same tokens in the same order. If placeholders() sees a "%" form
  // that c_conversions reads differently, the text is not flagged.
  if (ours != theirs) return false;
  const auto arguments = c_arguments(*conversions);
  // A text whose only conversions are "%%" takes no arguments and gets no flag.
  if (!arguments || arguments->empty()) return false;
  if (target.empty()) return true;
  const auto translated = c_conversions(target);
  // Compares arguments, not wording: "%2$s %1$s" is a match for "%s %s", as both take two strings.
  // A target that is no C format itself leaves the unit without the flag.
  return translated && c_arguments(*translated) == arguments;
}

std::string printable(std::string_view text) {
  return escaped(text, false);
}

std::string exchange_file(ExchangeFormat format, const ExchangeHeader& header,
                          const std::vector<OutgoingUnit>& units) {
  return format == ExchangeFormat::po ? po_file(header, units) : xliff_file(header, units);
}

std::vector<ExchangeUnit> read_po(std::string_view bytes) {
  return PoReader(bytes).units();
}

std::vector<ExchangeUnit> read_xliff(std::string_view bytes) {
  return XliffReader(bytes).units();
}

}  // namespace olva::prepare_catalogs
