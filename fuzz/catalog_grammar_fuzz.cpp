// Arbitrary source and target texts through the placeholder, printf, filter
// and structured-marker grammars of the catalog checks.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/text.h"
#include "catalogs/prepare_catalogs.h"
#include "fuzz_support.h"

namespace pc = olva::prepare_catalogs;

namespace {

// Puts one text through each grammar. The results of placeholders and structured_markers are
// checked against the text; the remaining calls discard theirs and matter only for a crash or an
// exception.
void read_text(const std::string& text) {
  for (const std::string& token : pc::placeholders(text)) {
    olva::fuzz::check(text.find(token) != std::string::npos, "placeholder not in the text");
  }
  const pc::StructuredText cut = pc::structured_markers(text);
  // Two markers, for example, must come with three fields. This check aborts otherwise, so
  // fields[0] and fields[i + 1] below stay in range, even for a text without markers.
  olva::fuzz::check(cut.fields.size() == cut.markers.size() + 1, "fields and markers disagree");
  std::string joined = cut.fields[0];
  for (std::size_t i = 0; i < cut.markers.size(); ++i) joined += cut.markers[i] + cut.fields[i + 1];
  olva::fuzz::check(joined == text, "fields and markers do not make up the text");
  pc::ordered_printf_tokens(text);
  pc::file_patterns(text);
  pc::is_filter_mask(text);
  pc::control_sequence(text);
  pc::accelerators(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // Source ends at a backslash followed by another character, or at the end of the data; target
  // takes what is left and may be empty.
  const std::string source = input.ConsumeRandomLengthString(size);
  const std::string target = input.ConsumeRemainingBytesAsString();
  const bool valid = olva::text::is_valid_utf8(source) && olva::text::is_valid_utf8(target);

  // One body serves both branches below, which differ only in the exceptions they accept.
  const auto run = [&] {
    read_text(source);
    read_text(target);
    pc::nul_text_errors(source, target);
    pc::structured_text_errors(source, target);
    pc::same_multiset(pc::placeholders(source), pc::placeholders(target));
  };
  if (valid) {
    // The checks answer with texts; over valid UTF-8 they throw nothing.
    try {
      run();
    } catch (const std::exception& error) {
      olva::fuzz::finding(std::string("exception over valid UTF-8: ") + error.what());
    }
  } else {
    // If either text is invalid UTF-8, an olva::Error is an accepted refusal.
    olva::fuzz::refuse_or_return(run);
  }
  return 0;
}
