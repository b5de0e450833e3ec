// The files translation tools exchange: gettext PO and XLIFF 1.2. Written,
// one file of units per catalog, each an entry's identifier, English text,
// translation and status with the lines that describe it; read back, the
// units of such files as other tools leave them (edited, converted,
// renumbered), and nothing else: every malformed file is refused with its
// line.
//
// Both formats carry texts that a resource may hold and their files may
// not (a NUL between the fields of a file-dialog filter, other C0 control
// characters): these travel as the control pictures U+2400 + code (NUL as
// U+2400 "␀") and come back as the characters. A text that already holds
// such a picture would come back changed, so it does not travel at all.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace olva::prepare_catalogs {

enum class ExchangeFormat { po, xliff };

// "po" or "xliff"; anything else is a ValidationError.
ExchangeFormat exchange_format(std::string_view name);
// ".po" or ".xlf".
const char* exchange_extension(ExchangeFormat format);

// The text as an exchange file carries it, or nothing when it cannot make
// the trip unchanged (a control picture in it already, or a character XML
// cannot hold).
std::optional<std::string> exchange_text(std::string_view text);
// The text of a file back as the catalog holds it.
std::string catalog_text(std::string_view text);

// Text fit for one comment line: line ends and TABs as C writes them
// ("\n"), other control characters as their pictures.
std::string printable(std::string_view text);

// Whether a PO entry of this source (and translation, "" for none) is a C
// format string to msgfmt: every "%" of both is a conversion ISO C knows,
// they are the source's printf placeholders exactly, and the translation
// takes the same arguments. Anything less is left unmarked, because msgfmt
// refuses a marked entry it reads otherwise.
bool c_format(std::string_view source, std::string_view target);

// What a file says of the catalog it carries.
struct ExchangeHeader {
  std::string source_file;  // the catalog's source file, relative
  std::string source_id;    // the build, "solidworks-<version>"
  std::string source_language = "en-US";
  std::string target_language = "uk-UA";
};

// One entry going out, its texts already as exchange_text gives them.
struct OutgoingUnit {
  std::string id;
  std::string source;
  std::string target;
  std::string status;                 // "untranslated", "draft" or "reviewed"
  std::vector<std::string> comments;  // where the text stands and what it must keep
  std::optional<std::string> note;    // the translators' own note
};

// The whole file, UTF-8. PO: the identifier as msgctxt and as the "#:"
// reference (quoted as translate-toolkit quotes one), the comments as "#."
// lines, the note as "#" lines, "fuzzy" for a draft and "c-format" where
// c_format holds. XLIFF: the identifier as id and resname, a reviewed unit
// approved with state "translated", a draft one "needs-review-translation",
// an untranslated one without a target; the comments and the note as notes
// from "developer" and "translator".
std::string exchange_file(ExchangeFormat format, const ExchangeHeader& header,
                          const std::vector<OutgoingUnit>& units);

// One unit of a file as read.
struct ExchangeUnit {
  // The identifiers it carries, the most trusted first: tools on the way
  // may drop one or garble it (xliff2po doubles the msgctxt of a text that
  // stands three times), so the one that names an entry of the catalog
  // counts.
  std::vector<std::string> ids;
  std::string source;     // as the file carries it (see exchange_text)
  std::string target;     // likewise; "" for none
  bool reviewed = false;  // PO: no fuzzy flag; XLIFF: approved, or a final state
  std::string where;      // "line 12" / "trans-unit 3"
  std::string problem;    // why the unit cannot be taken at all; "" when it can
};

// The units of a PO file in file order, the header and obsolete entries
// left out. The identifiers are the msgctxt and the "#:" reference when
// there is one only (so files that lost their msgctxt on the way through
// other tools are still read). A file that is not PO, or not UTF-8, is a
// ValidationError "line N: ...".
std::vector<ExchangeUnit> read_po(std::string_view bytes);
// The units of an XLIFF 1.1 or 1.2 file with one <file>, in document
// order. The identifiers are the unit's resname, the source file of its
// location context (where po2xliff keeps a PO reference) and its id. XML
// that is not well-formed is an XmlSyntaxError with line and column; an
// XLIFF that is not one file, a ValidationError.
std::vector<ExchangeUnit> read_xliff(std::string_view bytes);

}  // namespace olva::prepare_catalogs
