// Arbitrary bytes as the body of the site's pack catalogue, decoded and
// parsed as the catalogue fetch does, then through the catalogue's check
// and the checks of each entry.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "desktop/online_packs.h"
#include "fuzz_support.h"
#include "installer/package.h"

namespace op = olva::online_packs;

namespace {

using olva::Json;
using olva::fuzz::check;

// What download() builds from an accepted entry: a name inside the cache
// folder, never a path that leaves it or names the folder itself.
void check_file_name(const Json& entry) {
  const std::string name = entry.at("application_version").get<std::string>() + "-" +
                           entry.at("package_id").get<std::string>() +
                           olva::package_install::PACK_EXTENSION;
  const std::filesystem::path path = olva::files::path_from_text(name);
  check(!path.has_parent_path() && !path.has_root_path() && path.filename() == path,
        "an accepted entry names a file outside the cache folder");
  check(olva::package_install::is_pack_file_name(path), "an accepted entry names no pack file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.size() > op::MAX_MANIFEST_BYTES) return 0;
  olva::fuzz::refuse_or_return([&] {
    const Json manifest = olva::json::parse(olva::json::decode_bytes(bytes));
    const std::vector<Json> entries = op::parse_manifest(manifest);
    const Json& listed = manifest.at("packages");
    check(entries.size() <= listed.size(), "more entries than the catalogue lists");
    std::size_t next = 0;
    for (const Json& entry : entries) {
      check(op::valid_entry(entry), "an accepted entry fails its own check");
      check(op::secure(entry.at("download_url").get<std::string>()),
            "an accepted entry downloads from an insecure address");
      check(entry.at("size_bytes").is_number_integer() &&
                (entry.at("size_bytes").is_number_unsigned() ||
                 entry.at("size_bytes").get<std::int64_t>() > 0),
            "an accepted entry has no positive size");
      check_file_name(entry);
      // The accepted entries are the catalogue's own, in its order.
      while (next < listed.size() && listed[next] != entry) ++next;
      check(next < listed.size(), "an accepted entry is not the catalogue's, or out of order");
      ++next;
      // Looking the build up finds this entry or an earlier one of the same build.
      const auto found = op::find_entry(entries, entry.at("application_version").get<std::string>(),
                                        entry.at("application_sha256").get<std::string>());
      check(found && found->at("application_version") == entry.at("application_version") &&
                found->at("application_sha256") == entry.at("application_sha256"),
            "an accepted entry's build is not found");
    }
  });
  return 0;
}
