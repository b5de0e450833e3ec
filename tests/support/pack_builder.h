// Writes ZIP archives and language packs for tests, byte by byte, so that any
// rule can be broken on purpose: duplicate names, folder entries, sizes that
// lie, bad CRCs, the encryption flag, any compression method. Members with
// methods 0, 8, 12 and 14 are really compressed (zlib, libbz2, liblzma);
// any other method stores the given bytes under that method number.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace olva::test {

struct ZipMember {
  std::string name;
  std::string data = {};  // the uncompressed content
  int method = 8;
  bool encrypted = false;  // sets the flag only; the data stays plain
  // Written in both headers in place of data.size().
  std::optional<std::uint32_t> declared_size = {};
  bool bad_crc = false;  // both headers carry a CRC-32 that does not match
};

// The bytes of a ZIP archive holding exactly these members, in this order.
// A name ending in "/" is written as a folder entry. With `zip64`, sizes,
// offsets and counts go into ZIP64 extra fields and end records.
std::string zip_bytes(const std::vector<ZipMember>& members, bool zip64 = false);
void write_zip(const std::filesystem::path& path, const std::vector<ZipMember>& members,
               bool zip64 = false);

using Payloads = std::vector<std::pair<std::string, std::string>>;  // path, content

// A valid manifest for a build (file version and SLDWORKS.exe SHA-256) that
// changes these payloads.
Json pack_manifest(const std::string& application_version, const std::string& application_sha256,
                   const Payloads& payloads);

// The members of a language pack: "package.json", "preview.json" and
// "files/<path>" for each payload, in that order, all deflated. Tests change
// members in place before writing.
struct Pack {
  std::vector<ZipMember> members;

  // The first member of that name; std::out_of_range when there is none.
  ZipMember& member(std::string_view name);
  void remove(std::string_view name);
  void write(const std::filesystem::path& path) const { write_zip(path, members); }
};

// `manifest` is written as UTF-8 JSON; replace the package.json member's
// data to give other bytes.
Pack make_pack(const Json& manifest, const Payloads& payloads);

// UTF-8 text as UTF-16 / UTF-32 bytes, with a byte order mark when asked.
std::string utf16_bytes(std::string_view utf8, bool big_endian, bool bom);
std::string utf32_bytes(std::string_view utf8, bool big_endian, bool bom);

}  // namespace olva::test
