/*
 * Builds ZIP archives in memory and the language packs made from them. zip_bytes packs each
 * member, collects local headers with data in one string and the central directory in another,
 * then joins the two and adds the end records. make_pack turns a manifest and payloads into
 * members, which a test may alter through Pack::member and Pack::remove before the archive is
 * written. The UTF-16 and UTF-32 helpers give replacement bytes for a member's data.
 */
#include "support/pack_builder.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <fstream>
#include <stdexcept>

#include "base/hashing.h"
#include "base/text.h"

namespace olva::test {
namespace {

// Little-endian; bits above the low 16 are dropped, so 0x12345 is written as 45 23.
void put16(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

std::string deflate_raw(const std::string& data) {
  z_stream stream{};
  // Negative window bits select raw deflate: ZIP's method 8 has no zlib header or checksum around
  // the stream.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound is the worst case, which lets a single Z_FINISH call complete the stream.
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  // Checked after deflateEnd, so zlib's state is freed on failure too.
  if (status != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

std::string bzip2(const std::string& data) {
  // libbz2 asks for 1% more than the input plus 600 bytes. `length` goes in as this capacity and
  // comes back as the size used.
  std::string out(data.size() + data.size() / 100 + 600, '\0');
  unsigned int length = static_cast<unsigned int>(out.size());
  if (BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(data.data()),
                               static_cast<unsigned int>(data.size()), 9, 0, 0) != BZ_OK) {
    throw std::runtime_error("bzip2 compression failed");
  }
  out.resize(length);
  return out;
}

// ZIP's LZMA layout: version 9.20 of the LZMA SDK, the 5 property bytes, then
// the raw stream with an end marker (flag bit 1 says so). liblzma's "alone"
// format carries the same properties and stream behind an 8-byte size.
std::string lzma(const std::string& data) {
  lzma_options_lzma options;
  // This liblzma call returns true on failure, not on success.
  if (lzma_lzma_preset(&options, 6)) throw std::runtime_error("lzma preset failed");
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_alone_encoder(&stream, &options) != LZMA_OK) {
    throw std::runtime_error("lzma encoder failed");
  }
  std::string alone(data.size() + data.size() / 2 + 1024, '\0');
  stream.next_in = reinterpret_cast<const std::uint8_t*>(data.data());
  stream.avail_in = data.size();
  stream.next_out = reinterpret_cast<std::uint8_t*>(alone.data());
  stream.avail_out = alone.size();
  const lzma_ret status = lzma_code(&stream, LZMA_FINISH);
  alone.resize(stream.total_out);
  lzma_end(&stream);
  if (status != LZMA_STREAM_END || alone.size() < 13) {
    throw std::runtime_error("lzma compression failed");
  }
  // Bytes 9 and 20 are the version, then 5 as a 16-bit property size. The explicit length 4 keeps
  // the final zero byte, which a C string would lose. Of `alone`, bytes 0-4 are the properties,
  // 5-12 the size that is skipped, and the stream starts at 13.
  return std::string("\x09\x14\x05\x00", 4) + alone.substr(0, 5) + alone.substr(13);
}

std::string compress(const ZipMember& member) {
  switch (member.method) {
    case 8:
      return deflate_raw(member.data);
    case 12:
      return bzip2(member.data);
    case 14:
      return lzma(member.data);
    default:
      return member.data;
  }
}

// The ZIP specification version times ten: 4.6 brought bzip2, 6.3 LZMA, and 2.0 covers deflate.
std::uint16_t version_needed(int method) {
  switch (method) {
    case 12:
      return 46;
    case 14:
      return 63;
    default:
      return 20;
  }
}

}  // namespace

std::string zip_bytes(const std::vector<ZipMember>& members, bool zip64) {
  constexpr std::uint32_t SATURATED = 0xFFFFFFFF;
  std::string body;
  std::string directory;
  for (const ZipMember& member : members) {
    const std::string packed = compress(member);
    // Changes only the external attributes below; a folder entry's data is still packed by its
    // method.
    const bool folder = member.name.ends_with("/");
    std::uint32_t crc =
        static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(member.data.data()),
                                         static_cast<uInt>(member.data.size())));
    // Flipping every bit guarantees a value different from the true CRC.
    if (member.bad_crc) crc ^= 0xFFFFFFFF;
    std::uint16_t flags = 0x0800;  // UTF-8 names
    if (member.encrypted) flags |= 0x0001;
    if (member.method == 14) flags |= 0x0002;
    // Only the uncompressed size can be overridden. The packed size stays true, so a reader can
    // still step over the data.
    const std::uint32_t size = member.declared_size.value_or(member.data.size());
    // Taken before this member is appended, so it is the position of its local header.
    const std::uint32_t offset = static_cast<std::uint32_t>(body.size());

    // ZIP64 extra fields: the local one holds both sizes, the central one
    // the offset as well.
    std::string local_extra;
    std::string central_extra;
    // Field id 0x0001, then the length: two 8-byte values make 16, three make 24. Each value is
    // written as its low half and a zero high half. The order is fixed: uncompressed size, packed
    // size, offset.
    if (zip64) {
      std::string sizes;
      put32(sizes, size);
      put32(sizes, 0);
      put32(sizes, static_cast<std::uint32_t>(packed.size()));
      put32(sizes, 0);
      put16(local_extra, 0x0001);
      put16(local_extra, 16);
      local_extra += sizes;
      put16(central_extra, 0x0001);
      put16(central_extra, 24);
      central_extra += sizes;
      put32(central_extra, offset);
      put32(central_extra, 0);
    }

    // The fields from "version needed" to the name length, shared by both
    // headers.
    std::string common;
    put16(common, zip64 ? 45 : version_needed(member.method));
    put16(common, flags);
    put16(common, static_cast<std::uint32_t>(member.method));
    // DOS time keeps the hour from bit 11 up: 12 << 11 = 0x6000.
    put16(common, 0x6000);  // 12:00:00
    // DOS date is years since 1980 << 9, month << 5, day: 45 << 9 | 1 << 5 | 1 = 0x5A21.
    put16(common, 0x5A21);  // 2025-01-01
    put32(common, crc);
    put32(common, zip64 ? SATURATED : static_cast<std::uint32_t>(packed.size()));
    put32(common, zip64 ? SATURATED : size);
    put16(common, static_cast<std::uint32_t>(member.name.size()));

    body += "PK\x03\x04";
    body += common;
    put16(body, static_cast<std::uint32_t>(local_extra.size()));
    body += member.name;
    body += local_extra;
    body += packed;

    directory += "PK\x01\x02";
    // The high byte 3 (Unix) makes readers take the high half of the external attributes as a Unix
    // mode.
    put16(directory, 0x0314);  // made by Unix, version 2.0
    directory += common;
    put16(directory, static_cast<std::uint32_t>(central_extra.size()));
    put16(directory, 0);  // comment length
    put16(directory, 0);  // disk number
    put16(directory, 0);  // internal attributes
    // Mode 040755 is a directory and 0100644 a regular file; 0x10 is the DOS directory bit.
    put32(directory, folder ? (040755u << 16) | 0x10 : 0100644u << 16);
    put32(directory, zip64 ? SATURATED : offset);
    directory += member.name;
    directory += central_extra;
  }
  std::string out = body + directory;
  const auto count = static_cast<std::uint32_t>(members.size());
  if (zip64) {
    // Position of the ZIP64 end record, needed by the locator that follows it, so it is read
    // before anything is appended.
    const auto end64 = static_cast<std::uint32_t>(out.size());
    out += "PK\x06\x06";
    // The record has 56 bytes; its signature and this 8-byte field, 12 in all, are not counted.
    put32(out, 44);  // size of the rest of the record
    put32(out, 0);
    put16(out, 0x032D);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    // Four 64-bit values as low and high halves: entries on this disk, entries in total, directory
    // size, directory offset. The directory directly follows the bodies, so its offset is
    // body.size().
    for (std::uint32_t value : {count, 0u, count, 0u, static_cast<std::uint32_t>(directory.size()),
                                0u, static_cast<std::uint32_t>(body.size()), 0u}) {
      put32(out, value);
    }
    // The locator: disk of the ZIP64 end record, its 64-bit position, and the number of disks.
    out += "PK\x06\x07";
    put32(out, 0);
    put32(out, end64);
    put32(out, 0);
    put32(out, 1);
  }
  out += "PK\x05\x06";
  put16(out, 0);
  put16(out, 0);
  // Saturated fields send the reader to the ZIP64 record for the real values.
  put16(out, zip64 ? 0xFFFF : count);
  put16(out, zip64 ? 0xFFFF : count);
  put32(out, zip64 ? SATURATED : static_cast<std::uint32_t>(directory.size()));
  put32(out, zip64 ? SATURATED : static_cast<std::uint32_t>(body.size()));
  put16(out, 0);
  return out;
}

void write_zip(const std::filesystem::path& path, const std::vector<ZipMember>& members,
               bool zip64) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << zip_bytes(members, zip64);
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

Json pack_manifest(const std::string& application_version, const std::string& application_sha256,
                   const Payloads& payloads) {
  Json files = Json::array();
  for (const auto& [path, content] : payloads) {
    // The original is taken to hold the text "original <path>"; an installed a.dll matches only if
    // its content is "original a.dll".
    files.push_back({{"path", path},
                     {"sha256", sha256_hex(content)},
                     {"original_sha256", sha256_hex("original " + path)},
                     {"bytes", content.size()}});
  }
  return {{"schema_version", 1},
          {"application", "SOLIDWORKS"},
          {"language", "uk-UA"},
          {"base_language_folder", "english"},
          {"package_id", "0123456789abcdef0123"},
          {"application_version", application_version},
          {"application_sha256", application_sha256},
          {"files", files}};
}

// The reference points into `members`, so adding or removing members may invalidate it.
ZipMember& Pack::member(std::string_view name) {
  for (ZipMember& member : members) {
    if (member.name == name) return member;
  }
  throw std::out_of_range("no pack member " + std::string(name));
}

// The pointer difference gives the index of the first match; a missing name throws from member().
void Pack::remove(std::string_view name) {
  members.erase(members.begin() + (&member(name) - members.data()));
}

Pack make_pack(const Json& manifest, const Payloads& payloads) {
  Pack pack;
  pack.members.push_back({"package.json", json::pretty(manifest)});
  pack.members.push_back({"preview.json", "{}"});
  for (const auto& [path, content] : payloads) pack.members.push_back({"files/" + path, content});
  return pack;
}

std::string utf16_bytes(std::string_view utf8, bool big_endian, bool bom) {
  std::u16string units = text::utf8_to_utf16(utf8);
  // Added as a code unit before the byte order is applied, so it comes out as FE FF or FF FE.
  if (bom) units.insert(units.begin(), u'\uFEFF');
  std::string out;
  for (char16_t unit : units) {
    const char high = static_cast<char>(unit >> 8);
    const char low = static_cast<char>(unit & 0xFF);
    out += big_endian ? high : low;
    out += big_endian ? low : high;
  }
  return out;
}

std::string utf32_bytes(std::string_view utf8, bool big_endian, bool bom) {
  const std::u16string units = text::utf8_to_utf16(utf8);
  std::u32string points;
  if (bom) points += U'\uFEFF';
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t point = units[i];
    // Joins a surrogate pair into one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600. The bound check leaves a high surrogate at the very end as it is.
    if (point >= 0xD800 && point < 0xDC00 && i + 1 < units.size()) {
      point = 0x10000 + ((point - 0xD800) << 10) + (units[++i] - 0xDC00);
    }
    points += point;
  }
  std::string out;
  for (char32_t point : points) {
    for (int byte = 0; byte < 4; ++byte) {
      // Big-endian shifts run 24, 16, 8, 0 and little-endian ones 0, 8, 16, 24.
      const int shift = big_endian ? (3 - byte) * 8 : byte * 8;
      out += static_cast<char>((point >> shift) & 0xFF);
    }
  }
  return out;
}

}  // namespace olva::test
