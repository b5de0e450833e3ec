/*
 * Exercises the ZIP writer and reader against real archives: what the writer produces must read
 * back unchanged, and archives built by the test helpers, many of them damaged on purpose, must be
 * listed, read or refused with the right kind of error. The fixture supplies a temporary folder
 * and distinct file names. Some faults must show when a Reader is constructed and others only when
 * a member is read, so the place where each test expects the failure matters as much as its
 * message. Several cases edit ZIP records byte by byte and rely on the fixed layout of those
 * records.
 */
#include "base/zip.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "base/errors.h"
#include "base/files.h"
#include "support/expect_error.h"
#include "support/pack_builder.h"
#include "support/temp_folder.h"

namespace olva::zip {
namespace {

using test::ZipMember;

// Compressible and long enough to span several reads of the reader.
std::string sample(std::size_t size) {
  std::string out;
  // Numbered lines repeat after 97, which keeps the text compressible; the last line is cut to
  // reach the exact size.
  for (std::size_t i = 0; out.size() < size; ++i) out += "line " + std::to_string(i % 97) + "\n";
  out.resize(size);
  return out;
}

// A damaged-archive error whose message holds `part` (for libarchive's own
// messages, which carry computed values).
::testing::AssertionResult damaged(const std::function<void()>& work, std::string_view part) {
  // With an empty `part` only the type of the error is checked.
  return test::fails_containing<DamagedArchiveError>(work, part);
}

// Gives each test a folder of its own and builds archives in it. Both helpers share one counter,
// so a test may call them repeatedly, as the loops do, without one archive overwriting another.
class ZipTest : public ::testing::Test {
 protected:
  fs::path write(const std::vector<ZipMember>& members, bool zip64 = false) {
    const fs::path path = temp.path() / ("archive" + std::to_string(++count) + ".zip");
    test::write_zip(path, members, zip64);
    return path;
  }
  fs::path write_bytes(const std::string& bytes) {
    const fs::path path = temp.path() / ("raw" + std::to_string(++count) + ".zip");
    // The temporary stream is destroyed at the end of this statement, so the bytes are flushed and
    // the file closed before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  test::TempFolder temp;
  int count = 0;
};

TEST_F(ZipTest, WriterOutputReadsBackWithNamesSizesAndMethods) {
  const fs::path path = temp.path() / "out.zip";
  const std::string big = sample(300000);
  const auto when = std::chrono::system_clock::now();
  {
    // The block ends the writer's life before the reader opens the same file, so the reader sees
    // the finished archive.
    Writer writer(path);
    writer.add("SOLIDWORKS/lang/english/sldresu.dll", big, when);
    writer.add("SOLIDWORKS/Звіт.json", "{\"a\": 1}", when, Compression::stored);
    writer.add("empty", "", when);
    writer.finish();
  }
  Reader reader(path);
  const auto& members = reader.members();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].name, "SOLIDWORKS/lang/english/sldresu.dll");
  EXPECT_EQ(members[0].method, DEFLATE);
  EXPECT_EQ(members[0].size, big.size());
  // Shows that the data was really deflated, which the method number alone would not prove.
  EXPECT_LT(members[0].compressed_size, big.size());
  EXPECT_EQ(members[1].name, "SOLIDWORKS/Звіт.json");
  EXPECT_EQ(members[1].method, STORED);
  // A stored member takes as many bytes as its content, and {"a": 1} has 8.
  EXPECT_EQ(members[1].compressed_size, 8u);
  EXPECT_EQ(reader.read(members[0]), big);
  EXPECT_EQ(reader.read(members[1]), "{\"a\": 1}");
  EXPECT_EQ(reader.read(members[2]), "");
}

// Checks add_file() from both ends: the pieces handed to the observer, joined, must equal the
// source, and so must the member read back from the archive.
TEST_F(ZipTest, StreamedFilesReachTheObserverExactlyAsStored) {
  // Larger than one read of the writer, and one file after another through
  // the same read buffer.
  const std::vector<std::string> contents = {sample(2 * 1024 * 1024 + 333), "", sample(5000)};
  const fs::path path = temp.path() / "out.zip";
  std::vector<std::string> seen(contents.size());
  std::vector<std::size_t> pieces(contents.size());
  {
    Writer writer(path);
    for (std::size_t i = 0; i < contents.size(); ++i) {
      const fs::path source = temp.path() / ("source" + std::to_string(i));
      files::write_new_durable(source, contents[i]);
      writer.add_file("m" + std::to_string(i), source, std::chrono::system_clock::now(),
                      Compression::deflate, [&](std::string_view piece) {
                        // Pieces are joined in the order they arrive, so a lost, repeated or
                        // swapped piece, or bytes left over from the previous file, makes the
                        // comparison below fail.
                        seen[i] += piece;
                        ++pieces[i];
                      });
    }
    writer.finish();
  }
  // More than one piece proves that the first file was streamed instead of loaded whole.
  EXPECT_GT(pieces[0], 1u);
  // An empty file yields no piece at all, so an observer cannot count on being called.
  EXPECT_EQ(pieces[1], 0u);
  Reader reader(path);
  ASSERT_EQ(reader.members().size(), contents.size());
  for (std::size_t i = 0; i < contents.size(); ++i) {
    EXPECT_EQ(seen[i], contents[i]) << i;
    EXPECT_EQ(reader.members()[i].method, DEFLATE) << i;
    EXPECT_EQ(reader.read(reader.members()[i]), contents[i]) << i;
  }
}

// The constructor itself must fail with EEXIST. FAIL() returns from the test at once, so the check
// of the file's content runs only after the expected error.
TEST_F(ZipTest, WriterCreatesExclusivelyAndLeavesAnExistingFileAlone) {
  const fs::path path = write_bytes("keep");
  try {
    Writer writer(path);
    FAIL() << "an existing file was opened";
  } catch (const OsError& error) {
    EXPECT_EQ(error.errno_value(), EEXIST);
    EXPECT_EQ(error.filename(), files::path_text(path));
  }
  EXPECT_EQ(files::read_bytes(path), "keep");
}

// Listing follows the central directory literally: folders, encrypted members and repeated names
// all stay, in their order. The list is not a map from names to members.
TEST_F(ZipTest, ListsEveryCentralRecordInOrderWithDuplicatesAndFlags) {
  const fs::path path = write({
      {"b.txt", "second", 0},
      {"files/", "", 0},
      {"a.txt", sample(5000), 8},
      {"b.txt", "again", 0},
      {"locked", "x", 0, true},
      {"patched", "abc", 0, false, 70000},
  });
  Reader reader(path);
  const auto& m = reader.members();
  ASSERT_EQ(m.size(), 6u);
  const std::vector<std::string> names{"b.txt", "files/", "a.txt", "b.txt", "locked", "patched"};
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(m[i].name, names[i]);
  EXPECT_TRUE(m[1].folder);
  EXPECT_FALSE(m[0].folder);
  EXPECT_EQ(m[2].size, 5000u);
  EXPECT_LT(m[2].compressed_size, 5000u);
  EXPECT_TRUE(m[4].encrypted);
  EXPECT_FALSE(m[3].encrypted);
  // The listing reports the declared 70000 although only 3 bytes are stored. Opening accepts the
  // mismatch; it matters only once the member is read.
  EXPECT_EQ(m[5].size, 70000u);
  EXPECT_EQ(m[5].compressed_size, 3u);
  // Both copies of a duplicated name are readable, each with its own bytes.
  EXPECT_EQ(reader.read(m[0]), "second");
  EXPECT_EQ(reader.read(m[3]), "again");
  // For a repeated name find() gives the first record, as a pointer into the reader's own list.
  // The second copy is reached only by its index.
  EXPECT_EQ(reader.find("b.txt"), &m[0]);
  // Names are compared with their case.
  EXPECT_EQ(reader.find("B.TXT"), nullptr);
}

TEST_F(ZipTest, ReadsEveryAllowedMethodInAnyOrder) {
  const std::string data = sample(200000);
  std::vector<ZipMember> members;
  for (int method : {STORED, DEFLATE, BZIP2, LZMA}) {
    // The method number at the end makes each member's data different, so reading the wrong member
    // cannot pass unnoticed.
    members.push_back({"m" + std::to_string(method), data + std::to_string(method), method});
  }
  for (bool zip64 : {false, true}) {
    Reader reader(write(members, zip64));
    const auto& m = reader.members();
    ASSERT_EQ(m.size(), 4u);
    // Backwards, then again from the start: the reader must rewind.
    for (std::size_t i : {3, 2, 1, 0, 0, 3}) {
      // The index order covers going back, reading the same member twice in a row (0, 0) and
      // skipping forward over others (0 to 3).
      EXPECT_EQ(m[i].method, members[i].method);
      EXPECT_EQ(m[i].size, members[i].data.size());
      EXPECT_EQ(reader.read(m[i]), members[i].data) << "method " << m[i].method;
    }
  }
}

// Each case opens without error and fails only when its member is read. The reader must report the
// fault and not return shortened, lengthened or altered data.
TEST_F(ZipTest, RefusesMembersThatCannotBeReadFaithfully) {
  const std::string data = sample(100000);
  struct Case {
    const char* what;
    ZipMember member;
    std::string message;
  };
  // The data has 100000 bytes. "Shorter" cases declare 100001, one more than there is, and
  // "longer" cases 99999, one fewer. Where the expected text is just ": x", only the member's name
  // in the message is pinned.
  const std::vector<Case> cases{
      {"encrypted", {"x", "secret", 0, true}, "Encrypted ZIP member: x"},
      {"zstd", {"x", "whatever", 93}, "Unsupported ZIP compression method 93: x"},
      {"ppmd", {"x", "whatever", 98}, "Unsupported ZIP compression method 98: x"},
      {"bad CRC, stored", {"x", data, 0, false, {}, true}, "CRC"},
      {"bad CRC, bzip2", {"x", data, 12, false, {}, true}, "CRC"},
      {"shorter, stored", {"x", data, 0, false, 100001}, "wrong size"},
      {"shorter, deflate", {"x", data, 8, false, 100001}, "wrong size"},
      {"longer, stored",
       {"x", data, 0, false, 99999},
       "ZIP member is larger than its declared size: x"},
      {"shorter, bzip2", {"x", data, 12, false, 100001}, ": x"},
      {"shorter, LZMA", {"x", data, 14, false, 100001}, ": x"},
      {"longer, LZMA", {"x", data, 14, false, 99999}, ": x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The faulty member sits between two good ones that use other methods, so recovery is tested
    // in both directions.
    Reader reader(write({{"before", "ok", 8}, c.member, {"after", "fine", 12}}));
    const auto& m = reader.members();
    EXPECT_TRUE(damaged([&] { reader.read(m[1]); }, c.message));
    // A failed member leaves the others readable.
    EXPECT_EQ(reader.read(m[2]), "fine");
    // This member lies ahead of the failed one, so the reader has to go back past the failure.
    EXPECT_EQ(reader.read(m[0]), "ok");
  }
}

TEST_F(ZipTest, InflationStopsOneByteAfterTheDeclaredSize) {
  // 64 MiB of zeros deflate to about 64 KiB; the member claims 1000 bytes.
  // Reading everything first would fail only at the end, with libarchive's
  // "wrong size" message: this one proves the read stopped at 1001 bytes.
  Reader reader(write({{"bomb", std::string(64 << 20, '\0'), 8, false, 1000}}));
  // Makes sure that the archive is small on disk: the 64 MiB exist only once inflated.
  EXPECT_LT(reader.members()[0].compressed_size, 1u << 20);
  EXPECT_TRUE(
      test::fails_with<DamagedArchiveError>([&] { reader.read(reader.members()[0]); },
                                            "ZIP member is larger than its declared size: bomb"));
}

// Content that is no archive gives DamagedArchiveError, while a path that cannot be opened as a
// file gives OsError with its errno, so callers can tell the two apart.
TEST_F(ZipTest, DamagedOrMissingFilesFailWithTheirKinds) {
  const std::string good = test::zip_bytes({{"a", "alpha", 8}, {"b", "beta", 8}});
  EXPECT_TRUE(damaged([&] { Reader r(write_bytes("just some text, no archive")); },
                      "Unrecognized archive format"));
  EXPECT_TRUE(damaged([&] { Reader r(write_bytes("")); }, "Unrecognized archive format"));
  // Cut inside the central directory, and cut off the end record.
  EXPECT_TRUE(damaged([&] { Reader r(write_bytes(good.substr(0, good.size() - 30))); }, ""));
  // Twelve of the end record's 22 bytes remain: its signature is still there, but its fields are
  // cut off.
  EXPECT_TRUE(damaged([&] { Reader r(write_bytes(good.substr(0, good.size() - 10))); }, ""));
  // A directory past the limit is refused before it is read, here one
  // whose end record claims 17 MiB within an archive of that size.
  std::string huge = good;
  // The padding makes the file larger than the claimed directory, so the claim cannot be refused
  // merely for exceeding the file.
  huge.insert(0, 17 << 20, '\0');
  const std::uint32_t claimed = 17 << 20;
  // The end record is the last 22 bytes, as the archive has no comment, and the directory size is
  // the 4-byte field at offset 12 in it.
  huge.replace(huge.size() - 22 + 12, 4, reinterpret_cast<const char*>(&claimed), 4);
  EXPECT_TRUE(damaged([&] { Reader r(write_bytes(huge)); },
                      "Damaged ZIP central directory: larger than 16 MiB"));

  const fs::path missing = temp.path() / "missing.zip";
  try {
    Reader reader(missing);
    FAIL() << "a missing file was opened";
  } catch (const OsError& error) {
    EXPECT_EQ(error.errno_value(), ENOENT);
    EXPECT_EQ(error.filename(), files::path_text(missing));
  }
  try {
    // A folder exists but is no file, so the expected error is EISDIR and not ENOENT.
    Reader reader(temp.path());
    FAIL() << "a folder was opened";
  } catch (const OsError& error) {
    EXPECT_EQ(error.errno_value(), EISDIR);
  }
}

// Repeats the file-based checks through Reader::in_memory(), including zip64, a repeated name and
// damaged input, so that both sources keep the same behaviour.
TEST_F(ZipTest, AnArchiveInMemoryReadsAsItsFileDoes) {
  const std::string data = sample(200000);
  const std::vector<ZipMember> members = {{"b.txt", "second", STORED},
                                          {"a", data, DEFLATE},
                                          {"b.txt", "again", BZIP2},
                                          {"c", data, LZMA}};
  for (bool zip64 : {false, true}) {
    const std::string bytes = test::zip_bytes(members, zip64);
    // `bytes` is declared before the reader and therefore outlives it.
    Reader reader = Reader::in_memory(bytes);
    const auto& m = reader.members();
    ASSERT_EQ(m.size(), members.size());
    // Backwards, then from the start again: the memory must seek like a file.
    for (std::size_t i : {3, 2, 1, 0, 0, 3}) {
      EXPECT_EQ(m[i].name, members[i].name);
      EXPECT_EQ(m[i].method, members[i].method);
      EXPECT_EQ(reader.read(m[i]), members[i].data) << m[i].name;
    }
  }
  // Only the second member has a wrong CRC. The archive still opens and its first member reads;
  // the fault appears when the second is read.
  const std::string good = test::zip_bytes({{"a", "alpha", 8}, {"b", data, 8, false, {}, true}});
  EXPECT_TRUE(damaged([&] { Reader::in_memory("just some text, no archive"); },
                      "Unrecognized archive format"));
  EXPECT_TRUE(damaged([&] { Reader::in_memory(""); }, "Unrecognized archive format"));
  EXPECT_TRUE(
      damaged([&] { Reader::in_memory(std::string_view(good).substr(0, good.size() - 10)); }, ""));
  Reader reader = Reader::in_memory(good);
  EXPECT_EQ(reader.read(reader.members()[0]), "alpha");
  EXPECT_TRUE(damaged([&] { reader.read(reader.members()[1]); }, "CRC"));
}

// Central records that libarchive does not read the way they are listed.
TEST_F(ZipTest, RefusesADirectoryThatDisagreesWithTheLocalHeaders) {
  const std::string good = test::zip_bytes({{"a.dll", "alpha", 0}, {"b.dll", "beta", 0}});
  // The first central signature marks the start of the directory. The search is reliable because
  // the members are stored uncompressed and their contents do not hold these bytes.
  const std::size_t directory = good.find("PK\x01\x02");
  const std::size_t end = good.size() - 22;
  // Writes a 16-bit little-endian field in place, so values must stay below 65536. For a wider
  // field it changes the low half only, which is enough here because the upper half is already
  // zero.
  auto put = [](std::string& bytes, std::size_t at, std::size_t value) {
    bytes[at] = static_cast<char>(value & 0xFF);
    bytes[at + 1] = static_cast<char>(value >> 8);
  };

  // The size in the central record alone says 6.
  std::string resized = good;
  // Offset 24 of a central record holds the uncompressed size. It goes from 5, the length of
  // alpha, to 6, while the local header keeps 5.
  put(resized, directory + 24, 6);
  EXPECT_TRUE(test::fails_with<DamagedArchiveError>(
      [&] { Reader r(write_bytes(resized)); },
      "Damaged ZIP archive: local and central sizes of a member differ: a.dll"));

  // A second record for the first local header: libarchive drops it silently.
  std::string doubled = good;
  // The second search starts 4 bytes on, past the first record's own signature, so the cut ends
  // where the record of b.dll begins.
  const std::string first =
      good.substr(directory, good.find("PK\x01\x02", directory + 4) - directory);
  // The copy goes after the two existing records and still points to the local header of a.dll.
  doubled.insert(end, first);
  const std::size_t record = end + first.size();
  // The end record has moved back by the length of the copy and must agree with the longer
  // directory: 3 entries on this disk, 3 in total, and the new size. Otherwise the archive would
  // be refused for wrong counts, not for the doubled record. The directory's offset stays valid,
  // since the insertion lies behind its start.
  put(doubled, record + 8, 3);
  put(doubled, record + 10, 3);
  put(doubled, record + 12, record - directory);
  EXPECT_TRUE(damaged([&] { Reader r(write_bytes(doubled)); }, "Damaged ZIP archive"));
}

}  // namespace
}  // namespace olva::zip
