/*
 * Checks that quote_arguments joins arguments into one line from which a C runtime recovers the
 * same list. One test compares exact lines from a table; the other feeds the quoted line through
 * split_like_the_c_runtime, a reader written here, and expects the original arguments back. A last
 * test pins what run_elevated returns on this platform.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"

namespace olva::platform {
namespace {

// How the Microsoft C runtime splits a command line into arguments (the
// rules since 2008): 2n backslashes before a double quote give n and the
// quote toggles quoting, 2n+1 give n and a literal quote; other backslashes
// are literal; "" inside quotes is a literal quote.
std::vector<std::string> split_like_the_c_runtime(const std::string& line) {
  std::vector<std::string> arguments;
  std::size_t at = 0;
  while (true) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    if (at == line.size()) return arguments;
    std::string argument;
    bool quoted = false;
    while (at < line.size() && (quoted || (line[at] != ' ' && line[at] != '\t'))) {
      // A run of backslashes is counted first, since its meaning depends on whether a quote
      // follows: \\" gives one backslash and a toggle, \\\" gives one backslash and a literal
      // quote, and \\x keeps both.
      std::size_t backslashes = 0;
      while (at < line.size() && line[at] == '\\') {
        ++backslashes;
        ++at;
      }
      if (at < line.size() && line[at] == '"') {
        argument.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          argument += '"';
        } else if (quoted && at + 1 < line.size() && line[at + 1] == '"') {
          // Quoting stays on here. Outside quotes the same pair opens and closes instead, which is
          // how "" alone yields an empty argument.
          argument += '"';
          ++at;
        } else {
          quoted = !quoted;
        }
        ++at;
      } else {
        argument.append(backslashes, '\\');
        // The run may have ended at a blank or at the end of the line, which closes an unquoted
        // argument without taking a character.
        if (at < line.size() && (quoted || (line[at] != ' ' && line[at] != '\t'))) {
          argument += line[at++];
        }
      }
    }
    arguments.push_back(argument);
  }
}

TEST(QuoteArguments, WritesEachArgumentAsTheCRuntimeExpects) {
  struct Case {
    std::vector<std::string> arguments;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"--action", "install"}, "--action install"},
      {{""}, "\"\""},
      {{"--target", ""}, "--target \"\""},
      {{R"(C:\Program Files\SOLIDWORKS Corp\SOLIDWORKS)"},
       R"("C:\Program Files\SOLIDWORKS Corp\SOLIDWORKS")"},
      {{R"(C:\Program Files\)"}, R"("C:\Program Files\\")"},
      {{"tab\there"}, "\"tab\there\""},
      {{R"(C:\plain\)"}, R"(C:\plain\)"},
      {{R"(a"b)"}, R"(a\"b)"},
      {{R"(a\"b)"}, R"(a\\\"b)"},
      {{R"(a\\"b c)"}, R"("a\\\\\"b c")"},
      {{"\""}, R"(\")"},
      {{"line\nbreak", "Папка"}, "line\nbreak Папка"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(quote_arguments(c.arguments), c.line);
  }
}

TEST(QuoteArguments, TheCRuntimeGetsTheSameArgumentsBack) {
  const std::vector<std::string> arguments = {
      "--target",
      R"(C:\Program Files\SOLIDWORKS Corp\SOLIDWORKS\lang\english\)",
      "",
      R"(\\server\share\)",
      R"(say "hi" \")",
      R"(\\\")",
      "  ",
      "--package-file=D:\\Пакети\\olva 1.olva-lang.zip",
      "\t\\",
      "--explicit-result"};
  EXPECT_EQ(split_like_the_c_runtime(quote_arguments(arguments)), arguments);
}

TEST(RunElevated, IsNotSupportedOutsideWindows) {
  EXPECT_EQ(run_elevated({"--action", "install"}), (ElevatedStart{false, 50}));
}

}  // namespace
}  // namespace olva::platform
