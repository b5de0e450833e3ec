/*
 * Checks the text rules behind the catalogs: how an entry is recorded, and what a translation must
 * keep from its source. The first tests cover the functions that find placeholders, markers, file
 * patterns, accelerators and control characters in one text. The error tests then compare a source
 * with a target and expect the exact list of messages, in order. Most tests are tables, so a new
 * rule is best added as a row beside the form it resembles.
 */
#include "catalogs/prepare_catalogs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace olva::prepare_catalogs {
namespace {

using namespace std::string_literals;
using Texts = std::vector<std::string>;

// The record is compared as text, so the order of its keys is fixed too. The last argument locks
// an entry: its status becomes "locked" and it is not translatable, but its placeholders are still
// listed.
TEST(CatalogEntry, RecordKeysAndStatus) {
  const Json context = {{"key", "x"}};
  EXPECT_EQ(json::line(entry("xaml/x", "Open %s", context)),
            R"({"id": "xaml/x", "source": "Open %s", "target": "", "status": "untranslated", )"
            R"("translatable": true, "context": {"key": "x"}, "placeholders": ["%s"]})");
  const Json locked = entry("xaml/y", "{0} of {1}", context, true);
  EXPECT_EQ(locked["status"], "locked");
  EXPECT_EQ(locked["translatable"], false);
  EXPECT_EQ(locked["target"], "");
  EXPECT_EQ(locked["placeholders"], Json({"{0}", "{1}"}));
}

struct PlaceholderCase {
  std::string text;
  Texts found;
};

// The order of the forms decides what a text means: "%1!d!" is one insert with its format, not the
// insert "%1" followed by plain text.
TEST(Placeholders, FormsTriedInOrderWithoutOverlap) {
  // An empty format or one with a line break does not count, which leaves "%1". A conversion that
  // starts with a nonzero ASCII digit or a space is dropped when a letter follows: "%1sec" falls
  // back to the insert "%1", and "100% of" has no placeholder, while "% d items" keeps "% d".
  const std::vector<PlaceholderCase> cases = {
      // message inserts with a format
      {"%1!d! and %2!s!", {"%1!d!", "%2!s!"}},
      {"%1!s!!", {"%1!s!"}},
      {"%1!!", {"%1"}},
      {"%1!a\nb!", {"%1"}},
      // printf conversions
      {"%s", {"%s"}},
      {"%d", {"%d"}},
      {"%-5.2f", {"%-5.2f"}},
      {"%1$s", {"%1$s"}},
      {"%*d", {"%*d"}},
      {"%.*s", {"%.*s"}},
      {"%I64d", {"%I64d"}},
      {"%lld", {"%lld"}},
      {"%hhx", {"%hhx"}},
      {"%ws", {"%ws"}},
      {"%%", {"%%"}},
      {"%1d", {"%1d"}},
      {"%5%", {"%5%"}},
      {"%05.3lf", {"%05.3lf"}},
      {"Size: %d%s", {"%d", "%s"}},
      {"%d%%", {"%d", "%%"}},
      // message inserts
      {"%1", {"%1"}},
      {"%12", {"%12"}},
      {"%0", {"%0"}},
      {"%12.", {"%12"}},
      // the two exclusions of printf conversions
      {"%1sec", {"%1"}},
      {"%10dB", {"%10"}},
      {"100% of", {}},
      {"100% lsx", {}},
      {"% d", {"% d"}},
      {"% d items", {"% d"}},
      // a digit is any decimal digit, a nonzero digit an ASCII one
      {"%\u0661", {"%\u0661"}},
      {"%\u0661!s!", {"%\u0661!s!"}},
      {"%\u0661sec", {"%\u0661s"}},
      {"%1\u0662sec", {"%1\u0662"}},
      // brace placeholders and macros
      {"{0} of {name}", {"{0}", "{name}"}},
      {"{}", {}},
      {"{a{b}", {"{b}"}},
      {"{a\nb}", {}},
      {"$(ProductName)", {"$(ProductName)"}},
      {"$()", {}},
      {"$(a(b)", {}},
      {"50%", {}},
      {"Файл %s «%1» {ім'я}", {"%s", "%1", "{ім'я}"}},
  };
  for (const auto& [text, found] : cases) {
    EXPECT_EQ(placeholders(text), found) << text;
  }
}

// The markers are the cuts between the fields, so there is one field more than there are markers:
// three markers here give four fields. A named marker takes its TAB and its name with it.
TEST(StructuredMarkers, CutTextIntoFields) {
  const StructuredText cut = structured_markers("Head^$Body\tIDUSECMDLINKS^$1^$x");
  EXPECT_EQ(cut.markers, (Texts{"^$", "\tIDUSECMDLINKS^$", "^$"}));
  EXPECT_EQ(cut.fields, (Texts{"Head", "Body", "1", "x"}));

  const std::vector<std::pair<std::string, Texts>> markers = {
      {"plain", {}},          {"IDOK_2^$", {"IDOK_2^$"}},
      {"ID^$", {"^$"}},    // a name needs at least one character
      {"IDab^$", {"^$"}},  // upper case only
      {"x\t^$", {"^$"}},   // the TAB belongs only to a named marker
      {"^$^$", {"^$", "^$"}},
  };
  for (const auto& [text, expected] : markers) {
    EXPECT_EQ(structured_markers(text).markers, expected) << text;
  }
  // The TAB stays in the field when no name follows it, and a marker at the end leaves an empty
  // last field.
  EXPECT_EQ(structured_markers("x\t^$").fields, (Texts{"x\t", ""}));
  EXPECT_EQ(structured_markers("plain").fields, (Texts{"plain"}));
}

// Numbered forms can change places in a translation, and "%%" takes no argument, so they are left
// out. "%5%" stays, because the test for a literal percent sign covers the plain "%%" alone.
TEST(OrderedPrintfTokens, LeaveOutNumberedAndLiteralForms) {
  EXPECT_EQ(ordered_printf_tokens("%s of %d, %1!s! %2$d %1 %% %5%"), (Texts{"%s", "%d", "%5%"}));
  EXPECT_EQ(ordered_printf_tokens("{0} $(A) %\u0663"), Texts{});
}

// A pattern has one dot, so the run in "*.sldprt;*.sldasm" stops before the second dot and gives
// "*.sldprt;*". A mask is judged as a whole: one semicolon at the end is accepted, but an empty
// part, a space or other text is not.
TEST(FilePatterns, RunsAndWholeMasks) {
  EXPECT_EQ(file_patterns("*.sldprt;*.sldasm"), Texts{"*.sldprt;*"});
  EXPECT_EQ(file_patterns("Parts (*.sldprt) or *.p?t"), (Texts{"*.sldprt", "*.p?t"}));
  for (const char* mask : {"*.sldprt;*.sldasm", "*.*", "*.a*.b", "*.x;", "*.sldprt"}) {
    EXPECT_TRUE(is_filter_mask(mask)) << mask;
  }
  for (const char* other : {"", "*.", "*.a;;*.b", "Parts (*.sldprt)", "*.SLD PRT", "x*.a"}) {
    EXPECT_FALSE(is_filter_mask(other)) << other;
  }
}

struct CheckCase {
  std::string source;
  std::string target;
  Texts errors;
};

// Texts are compared between their NUL characters, field by field. When the number of separators
// differs, the fields cannot be paired and that is the only message. Patterns are compared with
// their case, so "*.SLDPRT" does not match "*.sldprt".
TEST(NulTextErrors, FieldByField) {
  const std::string source = "Parts (*.sldprt)\0*.sldprt\0"s;
  const std::vector<CheckCase> cases = {
      {"a", "b", {}},
      {source, "Деталі (*.sldprt)\0*.sldprt\0"s, {}},
      {source,
       "Деталі\0*.SLDPRT\0"s,
       {"NUL field 0 file patterns differ", "NUL field 1 file patterns differ",
        "NUL field 1 filter mask changed"}},
      {source, "Деталі (*.sldprt) *.sldprt", {"NUL separator count differs"}},
      {"a\0\0"s, "\0b\0"s, {"NUL field 0 emptiness differs", "NUL field 1 emptiness differs"}},
      {"%s\0x"s, "%d\0x"s, {"NUL field 0 placeholders differ"}},
  };
  for (const auto& [from, to, errors] : cases) {
    // PrintToString shows the NUL characters, which would be hard to see in plain output.
    EXPECT_EQ(nul_text_errors(from, to), errors) << testing::PrintToString(to);
  }
}

// The checks on fields apply to texts with markers: "&File" may lose its accelerator, but
// "&File^$x" may not. The order of unnumbered printf arguments is checked in both. In "Head\n\nx"
// against "Заг\nх\n" the control characters are the same, and only the place of the empty line
// tells them apart. One text can collect several messages, as the row with a NUL shows.
TEST(StructuredTextErrors, InTheOrderOfTheChecks) {
  const std::vector<CheckCase> cases = {
      {"%s %d", "%d %s", {"Unnumbered printf argument order differs"}},
      {"%1 %2", "%2 %1", {}},
      {"Head^$Body", "Заг Тіло", {"Structured message markers or their order differ"}},
      {"a^$b\tIDX^$c", "а\tIDX^$б^$в", {"Structured message markers or their order differ"}},
      {"Head\n\nx^$y", "Заг\nх\n^$у", {"Structured field 0 empty lines differ"}},
      {"Head\nx^$y", "Заг x^$у", {"Structured field 0 control characters differ"}},
      {"&File^$x", "Файл^$х", {"Structured field 0 accelerator markers differ"}},
      {"&File", "Файл", {}},
      {"a&&b^$x", "а&б^$х", {"Structured field 0 accelerator markers differ"}},
      {"a&&&b^$x", "а&&б^$х", {}},
      {"Q^$1\tIDUSECMDLINKS^$x",
       "П^$2\tIDUSECMDLINKS^$х",
       {"Structured command-link flag differs"}},
      {"Q^$1IDUSECMDLINKS^$x", "П^$2IDUSECMDLINKS^$х", {"Structured command-link flag differs"}},
      {"Q^$1\tIDUSECMDLINKS^$x", "П^$1\tIDUSECMDLINKS^$х", {}},
      {"{0}^$x", "{1}^$х", {"Structured field 0 placeholders differ"}},
      {"a\0%s^$b"s,
       "а\0%d^$\tб"s,
       {"NUL field 1 placeholders differ", "Unnumbered printf argument order differs",
        "Structured field 0 placeholders differ", "Structured field 1 control characters differ"}},
      {"anything\r\n", "інше {0} &x", {}},
  };
  for (const auto& [from, to, errors] : cases) {
    EXPECT_EQ(structured_text_errors(from, to), errors) << from << " → " << to;
  }
}

// The first number counts pairs, taken from the left, and the second counts single signs with no
// other beside them. The third sign of "&&&" touches a pair and is not counted, so "a&&&b" and
// "а&&б" above agree.
TEST(Accelerators, DoubledFromTheLeftAndSingleAlone) {
  EXPECT_EQ(accelerators("&&&"), (Accelerators{1, 0}));
  EXPECT_EQ(accelerators("&a &&b &"), (Accelerators{1, 2}));
  EXPECT_EQ(accelerators("&&&&"), (Accelerators{2, 0}));
  // Line breaks and TABs are kept in order and all else is dropped, so two texts can be compared
  // by their layout alone.
  EXPECT_EQ(control_sequence("a\r\nb\tc\n"), "\r\n\t\n");
}

}  // namespace
}  // namespace olva::prepare_catalogs
