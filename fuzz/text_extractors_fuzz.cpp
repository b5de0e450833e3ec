// Arbitrary bytes as a XAML resource dictionary or as trans.xml of an
// installation's language folder, through the extractor that makes their
// translation catalogs, and the encoding that prepare records for them.
//
// Input: the file, then the selector as the last byte (0 XAML, 1 trans.xml).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "base/hashing.h"
#include "base/json.h"
#include "base/text.h"
#include "catalogs/translation_project.h"
#include "fuzz_support.h"

namespace pc = olva::prepare_catalogs;

namespace {

using olva::Json;
using olva::fuzz::check;

void extract(const std::string& relative, const std::string& bytes, const std::string& prefix) {
  const std::optional<pc::Extraction> found = pc::extract_bytes(relative, bytes);
  check(found.has_value(), "the file has no extractor");
  const std::string sha256 = olva::sha256_hex(bytes);
  std::set<std::string> ids;
  bool unique = true;
  for (const Json& entry : found->entries) {
    const std::string& id = entry.at("id").get_ref<const std::string&>();
    const std::string& source = entry.at("source").get_ref<const std::string&>();
    check(id.starts_with(prefix), "an entry has an identifier of another kind");
    check(!source.empty() && olva::text::is_valid_utf8(source), "an entry's source is no text");
    unique = ids.insert(id).second && unique;
    // A catalog as prepare writes it passes validate's checks.
    const pc::TranslationCheck checked = pc::check_translation(relative, sha256, entry, entry);
    check(checked.findings.empty() && !checked.translated,
          "an untranslated entry fails validate's checks");
  }
  check(unique || prefix == "xaml/", "trans.xml records share an identifier");
  if (!unique) {
    try {
      pc::catalog_document_of(relative, relative, bytes);
    } catch (const olva::ValidationError&) {
      return;
    }
    olva::fuzz::finding("a catalog repeats an identifier");
  }

  const Json document = *pc::catalog_document_of(relative, relative, bytes);
  check(document.at("entries") == found->entries, "the catalog holds other entries");
  // The catalog file reads back as written.
  check(olva::json::parse(olva::json::decode_bytes(pc::json_file_text(document))) == document,
        "a catalog does not read back as written");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const bool trans = input.ConsumeIntegralInRange<int>(0, 1) == 1;
  const std::string bytes = input.ConsumeRemainingBytesAsString();
  olva::fuzz::refuse_or_return([&] { pc::text_encoding_of(bytes); });
  olva::fuzz::refuse_or_return([&] {
    if (trans) {
      extract("trans.xml", bytes, "xml/rec/");
    } else {
      extract("pmdictionary.xaml", bytes, "xaml/");
    }
  });
  return 0;
}
