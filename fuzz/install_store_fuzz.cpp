// Arbitrary bytes as the engine's store files in a small installation laid
// out again for every input: as state.json, read and checked, with the
// status and the managed files that rest on it; or as the journal of an
// interrupted transaction, which recovery completes or rolls back.
//
// Input: the document, then from the end which files the language folder
// holds (original, translated, half-way, changed by another program) and
// the selector (0: state.json, 1: the journal). The digest of the
// installation's SLDWORKS.exe depends on the image this target builds; the
// document's "@application_sha256@" stands for it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/hashing.h"
#include "base/json.h"
#include "fuzz_support.h"
#include "installer/status.h"
#include "installer/store.h"
#include "installer/target.h"
#include "installer/transaction.h"
#include "support/pe_builder.h"

namespace pi = olva::package_install;
namespace fs = std::filesystem;

namespace {

using olva::Json;
using olva::fuzz::check;
using olva::fuzz::finding;

const std::string VERSION = "32.5.0.48";
const std::string TOKEN = "@application_sha256@";
const std::string BACKUPS = ".olva-ukr/backups/0123456789abcdef0123456789abcdef/files/";
// Each managed file: its original and its translation.
struct Managed {
  const char* path;
  const char* original;
  const char* translated;
};
const Managed FILES[] = {
    {"sldresu.dll", "MZ original sldresu.dll", "MZ translated sldresu.dll"},
    {"trans.xml", "<?xml version=\"1.0\"?><t>original</t>", "<?xml version=\"1.0\"?><t>переклад</t>"},
};

struct Installation {
  fs::path folder = olva::fuzz::process_folder() / "SOLIDWORKS";
  fs::path target = folder / "lang" / "english";
  std::string application_sha256;

  Installation() {
    fs::create_directories(folder);
    const std::string image = olva::test::PeBuilder().version(VERSION).build().bytes;
    olva::files::write_atomic(folder / pi::APPLICATION_EXE, image);
    application_sha256 = olva::sha256_hex(image);
  }

  // The language folder as an interrupted or finished transaction leaves
  // it; `contents`: 0 originals, 1 translations, 2 only the first file
  // translated, 3 the first file changed by another program.
  void reset(int contents) const {
    fs::remove_all(target);
    fs::create_directories(target / BACKUPS);
    for (std::size_t i = 0; i < std::size(FILES); ++i) {
      const Managed& file = FILES[i];
      const bool translated = contents == 1 || (contents == 2 && i == 0);
      std::string bytes = translated ? file.translated : file.original;
      if (contents == 3 && i == 0) bytes = "changed by another program";
      write(target / file.path, bytes);
      write(target / BACKUPS / file.path, file.original);
    }
  }

  static void write(const fs::path& path, std::string_view bytes) {
    olva::files::remove_if_exists(path);
    olva::files::write_new(path, bytes);
  }
};

std::string with_digest(std::string text, const std::string& digest) {
  for (std::size_t at = text.find(TOKEN); at != std::string::npos;
       at = text.find(TOKEN, at + digest.size())) {
    text.replace(at, TOKEN.size(), digest);
  }
  return text;
}

void state_file(const Installation& installation) {
  const fs::path& target = installation.target;
  const std::optional<Json> state = pi::read_state(target);
  check(state.has_value(), "a state file was not read");
  const fs::path root = fs::weakly_canonical(target);
  for (const pi::ManagedFile& managed : pi::managed_files(target, state)) {
    check(olva::files::strictly_inside(managed.file, root) &&
              olva::files::strictly_inside(managed.backup, root),
          "a managed file or its backup lies outside the language folder");
  }
  const Json status = pi::status(target);
  check(status.at("status") == (pi::is_active(state) ? "installed" : "original"),
        "the status does not follow the state");
  check((status.at("integrity") == "ok") == status.at("problems").empty(),
        "the integrity does not follow the problems");
  // What the store writes of an accepted state reads back the same.
  pi::atomic_json(pi::state_path(target), *state);
  check(pi::read_state(target) == state, "a state does not read back as written");
}

void journal_file(const Installation& installation, const std::string& document) {
  const fs::path& target = installation.target;
  const Json result = pi::recover(target);
  check(result.value("recovered", Json()) == true, "a pending journal was not recovered");
  check(!pi::journal_pending(target), "the journal stayed after recovery");

  // Recovery accepted the journal, so it is JSON.
  const Json journal = olva::json::parse(document);
  check(result.at("phase") == journal.at("phase"), "recovery reports another phase");
  const bool committed = journal.at("phase") == "committed";
  const Json& final_state = journal.at(committed ? "new_state" : "old_state");
  std::optional<Json> state;
  try {
    state = pi::read_state(target);
  } catch (const olva::Error& error) {
    finding("recovery left a state that no operation can read: " + error.message());
  }
  check(final_state.is_null() ? !state : state == final_state,
        "recovery did not end with the journal's state");
  for (const Json& item : journal.at("files")) {
    const Json& expected = item.at(committed ? "after_sha256" : "before_sha256");
    check(pi::file_has_sha256(pi::safe_path(target, item.at("path")), {expected}),
          committed ? "a committed file does not hold its new content"
                    : "a rolled back file does not hold its original");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Installation installation;
  FuzzedDataProvider input(data, size);
  const int mode = input.ConsumeIntegralInRange<int>(0, 1);
  const int contents = input.ConsumeIntegralInRange<int>(0, 3);
  const std::string document =
      with_digest(input.ConsumeRemainingBytesAsString(), installation.application_sha256);
  installation.reset(contents);
  if (mode == 0) {
    Installation::write(pi::state_path(installation.target), document);
    olva::fuzz::refuse_or_return([&] { state_file(installation); });
  } else {
    Installation::write(pi::journal_path(installation.target), document);
    olva::fuzz::refuse_or_return([&] { journal_file(installation, document); });
  }
  return 0;
}
