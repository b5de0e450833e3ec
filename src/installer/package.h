// Language packs: the *.olva-lang.zip file with its manifest and payloads,
// verified in full before anything else looks at it.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.h"
#include "installer/transaction.h"

namespace olva::package_install {

namespace fs = std::filesystem;

inline constexpr std::uint64_t MAX_PACKAGE_BYTES = 536870912;
inline constexpr std::uint64_t MAX_MANIFEST_BYTES = 1048576;
// "<digest>  <pack file name>" and a line end need a hundred-odd bytes.
inline constexpr std::uint64_t MAX_SIDECAR_BYTES = 1024;
inline constexpr std::uint64_t MAX_PAYLOAD_BYTES = 67108864;

struct DisplayFile {
  std::string_view path;
  std::string_view mode;  // how the display texts of the file are found
};

// The supplemental XML files a pack may replace, with the way their display
// fields are found. Paths compare by full case folding.
inline constexpr std::array<DisplayFile, 9> FILES{{
    {"calloutformat-ah.xml", "messages"},
    {"graphics/mapping/dspbr_materials.xml", "attributes"},
    {"graphics/mapping/pw_materials.xml", "attributes"},
    {"colorswatches/greys.sldclr", "attributes"},
    {"colorswatches/pastels.sldclr", "attributes"},
    {"colorswatches/standard.sldclr", "attributes"},
    {"sldmaterials/SolidWorks DIN Materials.sldmat", "attributes"},
    {"sldmaterials/solidworks materials.sldmat", "attributes"},
    {"sldmaterials/sustainability extras.sldmat", "attributes"},
}};

// Whether a pack may carry a file at this relative path: a .dll or .xaml
// anywhere, trans.xml directly in the target, or one of FILES.
bool is_payload_type(const std::string& relative);

struct LoadedPackage {
  Json manifest;    // the whole package.json object, unknown keys included
  FileMap payload;  // each item's path, as written, → the member's bytes
};

// The name every pack file ends with, in any letter case.
inline constexpr const char* PACK_EXTENSION = ".olva-lang.zip";
bool is_pack_file_name(const fs::path& path);

// Whether an error is load_package refusing the file (as opposed to a fault
// of the program): OsError, ValidationError, DamagedArchiveError or
// MissingKeyError.
bool is_refusal(const std::exception& error);

// Opens and verifies a pack file; ValidationError, OsError,
// DamagedArchiveError or MissingKeyError when it is refused. Changes nothing
// on disk.
LoadedPackage load_package(const fs::path& path);
// The same checks, in the same order, for a caller that needs only the
// manifest: each payload is dropped once hashed, so memory is bounded by the
// largest member rather than the pack.
Json verify_package(const fs::path& path);

}  // namespace olva::package_install
