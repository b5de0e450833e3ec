/*
 * Exercises the file helpers on a real file system and compares what is left on disk, as well as
 * the errors thrown, with exact expectations. Tests that create files do so in a TempFolder,
 * usually with the helpers themselves, then read the bytes or list the folder again. An expected
 * failure goes through os_error_of, which turns the thrown OsError into a value whose errno and
 * file names can be checked. names_in reveals leftover temporary files, and is_sibling_name
 * recognises such files although part of their name changes from call to call.
 */
#include "base/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "base/errors.h"
#include "support/temp_folder.h"

namespace olva::files {
namespace {

using namespace std::string_literals;
using test::TempFolder;

// Directory iteration has no defined order, so the names are sorted to be comparable with a
// literal list. The listing is not recursive, but it includes hidden entries, so a leftover
// temporary file would show up.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(path_text(entry.path().filename()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Whether `name` is `prefix` followed by 32 lowercase hexadecimal digits and `suffix`.
// (No std::regex: GCC 12 warns inside it when built with the sanitizers.)
bool is_sibling_name(const std::string& name, const std::string& prefix,
                     const std::string& suffix) {
  // With the exact length settled first, prefix and suffix cannot overlap and the substr below
  // takes precisely the characters between them. For "state.json." and ".tmp" the name must have
  // 11 + 32 + 4 = 47 bytes.
  if (name.size() != prefix.size() + 32 + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  const std::string digits = name.substr(prefix.size(), 32);
  return digits.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Runs `work` and returns the OsError it must throw.
template <class Work>
OsError os_error_of(Work work) {
  // Only OsError is caught. An exception of another type passes through and fails the test in
  // GoogleTest.
  try {
    work();
  } catch (const OsError& e) {
    return e;
  }
  // ADD_FAILURE records the failure without returning, which a function with a result needs, since
  // FAIL works only in void functions. The placeholder error then lets the caller run on into its
  // own checks.
  ADD_FAILURE() << "no OsError";
  return OsError("none");
}

TEST(ReadBytes, ReturnsEveryByteUnchanged) {
  TempFolder dir;
  // The s suffix keeps the embedded NUL, where a plain literal would end. The line endings, the
  // NUL and 0xFF would expose text translation. The 13 bytes are doubled 14 times, to 212992.
  std::string bytes = "line\r\nnext\n\0\xFF"s;
  while (bytes.size() < 200000) bytes += bytes;  // spans several reads
  write_new_durable(dir / "data.bin", bytes);
  EXPECT_EQ(read_bytes(dir / "data.bin"), bytes);
  // An empty file must come back as an empty string, not as an error.
  write_new_durable(dir / "empty", "");
  EXPECT_EQ(read_bytes(dir / "empty"), "");
}

TEST(ReadBytes, FailuresNameTheFile) {
  TempFolder dir;
  const auto missing = os_error_of([&] { read_bytes(dir / "missing.json"); });
  EXPECT_EQ(missing.errno_value(), ENOENT);
  EXPECT_EQ(missing.filename(), path_text(dir / "missing.json"));

  // Linux lets a folder be opened for reading and refuses only the read itself, with EISDIR. The
  // error must carry the path in that case too.
  const auto folder = os_error_of([&] { read_bytes(dir.path()); });
  EXPECT_EQ(folder.errno_value(), EISDIR);
  EXPECT_EQ(folder.filename(), path_text(dir.path()));
}

TEST(InputFile, ReadAtTakesARangeAndStopsAtTheEnd) {
  TempFolder dir;
  std::string bytes;
  // Counting upwards makes a range taken from the wrong offset differ from the expected text. The
  // numbers 0 to 9999 with their commas take 48890 bytes and 16852 six-byte entries follow, so the
  // text ends at 150002 bytes.
  for (int i = 0; bytes.size() < 150000; ++i) bytes += std::to_string(i) + ",";
  write_new_durable(dir / "data.bin", bytes);
  InputFile file(dir / "data.bin");
  EXPECT_EQ(file.size(), bytes.size());
  // Cuts the buffer to the count that read_at returns, so a short read shows up as a shorter
  // string instead of trailing NULs.
  const auto read_at = [&](std::uint64_t offset, std::size_t size) {
    std::string out(size, '\0');
    out.resize(file.read_at(offset, out.data(), size));
    return out;
  };
  EXPECT_EQ(read_at(70000, 5000), bytes.substr(70000, 5000));
  EXPECT_EQ(read_at(0, 3), bytes.substr(0, 3));
  // Asks for 100 bytes where 10 remain and must get just those 10. An offset beyond the end, as in
  // the next check, gives zero bytes rather than an error.
  EXPECT_EQ(read_at(bytes.size() - 10, 100), bytes.substr(bytes.size() - 10));
  EXPECT_EQ(read_at(bytes.size() + 1, 10), "");
}

TEST(ReadBuffer, GrowsInAlignedStepsAndKeepsItsRoomUntilThen) {
  // 2 << 20 is 2097152 bytes, or 2 MiB. Both the capacity and the address are expected to be
  // multiples of it.
  constexpr std::size_t step = std::size_t{2} << 20;
  ReadBuffer buffer;
  EXPECT_EQ(buffer.capacity(), 0u);
  char* first = buffer.room(1);
  EXPECT_EQ(buffer.capacity(), step);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % step, 0u);
  first[step - 1] = 'x';  // the whole step is usable
  // A request that still fits must return the same address, so bytes already in the buffer stay
  // where they are. One byte more moves the capacity to two steps, 4194304 bytes.
  EXPECT_EQ(buffer.room(step), first);
  buffer.room(step + 1);
  EXPECT_EQ(buffer.capacity(), 2 * step);

  // The target holds memory of its own before the assignment, so the move is tested on a buffer
  // that has something to give up, not only on an empty one.
  ReadBuffer moved;
  moved.room(1);
  moved = std::move(buffer);
  EXPECT_EQ(moved.capacity(), 2 * step);
  EXPECT_EQ(buffer.capacity(), 0u);  // NOLINT: a moved-from buffer is empty and usable
  // Rounding this size up to a whole step would wrap around SIZE_MAX and give a tiny buffer. The
  // request must end in bad_alloc instead and leave the capacity at zero.
  EXPECT_THROW(buffer.room(SIZE_MAX - 1), std::bad_alloc);
  EXPECT_EQ(buffer.capacity(), 0u);
}

TEST(ReadPrefix, StopsAfterTheCountAndAtTheEnd) {
  TempFolder dir;
  std::string bytes;
  for (int i = 0; bytes.size() < 150000; ++i) bytes += std::to_string(i) + ",";
  write_new_durable(dir / "data.bin", bytes);
  // Covers nothing, one byte, both sides of 64 KiB and a count just short of the end, as the text
  // is 150002 bytes long. The two checks after the loop ask for the exact size and for one byte
  // more, and both must give the whole file.
  for (std::uint64_t count : {0ull, 1ull, 65536ull, 65537ull, 149999ull}) {
    EXPECT_EQ(read_prefix(dir / "data.bin", count), bytes.substr(0, count)) << count;
  }
  EXPECT_EQ(read_prefix(dir / "data.bin", bytes.size()), bytes);
  EXPECT_EQ(read_prefix(dir / "data.bin", bytes.size() + 1), bytes);
  // A file without an end is read no further than asked.
  EXPECT_EQ(read_prefix("/dev/zero", 200001), std::string(200001, '\0'));
  EXPECT_EQ(os_error_of([&] { read_prefix(dir / "missing", 10); }).errno_value(), ENOENT);
}

TEST(WriteNew, BothWritersCreateExclusively) {
  using Writer = void (*)(const fs::path&, std::string_view);
  // Both writers have the same signature, so one body checks them through a function pointer. The
  // folder is made anew in each round because the file names repeat and exclusive creation would
  // otherwise fail at once in the second round.
  for (const Writer write : {Writer(write_new_durable), Writer(write_new)}) {
    TempFolder dir;
    const auto path = dir / "backup.dll";
    write(path, "first\r\n");
    EXPECT_EQ(read_bytes(path), "first\r\n");

    // The refused write must also leave the first content untouched, which the read after it
    // confirms: opening with truncation before noticing the existing file would lose it.
    const auto error = os_error_of([&] { write(path, "second"); });
    EXPECT_STREQ(error.kind_name(), "OsError");
    EXPECT_EQ(error.errno_value(), EEXIST);
    EXPECT_EQ(error.filename(), path_text(path));
    EXPECT_EQ(read_bytes(path), "first\r\n");

    // A folder of that name counts as existing too.
    fs::create_directory(dir / "folder");
    EXPECT_EQ(os_error_of([&] { write(dir / "folder", "x"); }).errno_value(), EEXIST);

    // A missing parent is an error and is not created on the way. Making folders is left to
    // create_folders.
    const auto no_parent = os_error_of([&] { write(dir / "absent" / "f", "x"); });
    EXPECT_EQ(no_parent.errno_value(), ENOENT);
    EXPECT_FALSE(fs::exists(dir / "absent"));
  }
}

TEST(SyncFile, SyncsAWrittenFileAndRefusesAMissingOne) {
  TempFolder dir;
  write_new(dir / "backup.dll", "bytes");
  // Durability cannot be observed from here, so this shows only that the call succeeds and leaves
  // the bytes as they were.
  sync_file(dir / "backup.dll");
  EXPECT_EQ(read_bytes(dir / "backup.dll"), "bytes");
  const auto missing = os_error_of([&] { sync_file(dir / "missing"); });
  EXPECT_EQ(missing.errno_value(), ENOENT);
  EXPECT_EQ(missing.filename(), path_text(dir / "missing"));
}

TEST(TemporarySibling, NamedBesideTheFile) {
  // Only names are compared, so /data/store need not exist. The Cyrillic name checks that the text
  // before the random digits survives the conversion to a path and back.
  const fs::path target = path_from_text("/data/store/стан.json");
  const fs::path a = temporary_sibling(target);
  const fs::path b = temporary_sibling(target);
  EXPECT_EQ(a.parent_path(), target.parent_path());
  EXPECT_TRUE(is_sibling_name(path_text(a.filename()), "стан.json.", ".tmp")) << path_text(a);
  // Two calls for one target must give different names, or two writers of the same file could
  // collide on one temporary file.
  EXPECT_NE(a, b);
  EXPECT_TRUE(is_sibling_name(path_text(temporary_sibling(target, "part").filename()), "стан.json.",
                              ".part"));

  // A bare file name has no parent, and its sibling must stay bare as well so that both resolve
  // against the same current folder.
  const fs::path bare = temporary_sibling("state.json");
  EXPECT_TRUE(bare.parent_path().empty());
  EXPECT_TRUE(is_sibling_name(path_text(bare), "state.json.", ".tmp"));
}

TEST(Replace, MovesOverAnExistingFile) {
  TempFolder dir;
  write_new_durable(dir / "new", "new");
  write_new_durable(dir / "target", "old");
  replace(dir / "new", dir / "target");
  EXPECT_EQ(read_bytes(dir / "target"), "new");
  // The source name must be gone after the move, leaving the target as the only entry.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});

  // A failed move names both paths, the source in filename and the destination in filename2. The
  // existing target must keep its content.
  const auto error = os_error_of([&] { replace(dir / "gone", dir / "target"); });
  EXPECT_EQ(error.errno_value(), ENOENT);
  EXPECT_EQ(error.filename(), path_text(dir / "gone"));
  EXPECT_EQ(error.filename2(), path_text(dir / "target"));
  EXPECT_EQ(read_bytes(dir / "target"), "new");
}

TEST(RenameNew, MovesButNeverOverAnExistingFile) {
  TempFolder dir;
  write_new_durable(dir / "new", "new");
  rename_new(dir / "new", dir / "target");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});

  write_new_durable(dir / "second", "second");
  // Where replace would overwrite, rename_new must report EEXIST, and both files keep their own
  // bytes.
  const auto error = os_error_of([&] { rename_new(dir / "second", dir / "target"); });
  EXPECT_EQ(error.errno_value(), EEXIST);
  EXPECT_EQ(read_bytes(dir / "target"), "new");
  EXPECT_EQ(read_bytes(dir / "second"), "second");
}

TEST(WriteAtomic, ReplacesAndLeavesNoTemporaryFile) {
  TempFolder dir;
  const auto path = dir / "state.json";
  // The first call creates the file and the second replaces it, so both starting states are
  // covered before the folder is searched for leftovers.
  write_atomic(path, "{}\n");
  EXPECT_EQ(read_bytes(path), "{}\n");
  write_atomic(path, "{\"a\": 1}\n");
  EXPECT_EQ(read_bytes(path), "{\"a\": 1}\n");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(WriteAtomic, FailureLeavesTheOldStateAndNoTemporaryFile) {
  TempFolder dir;
  const auto path = dir / "state.json";
  // A folder in the target's place lets a temporary file be written beside it, but a file cannot
  // be renamed over a folder, hence EISDIR. The file inside shows that the folder was not emptied
  // or swapped.
  fs::create_directory(path);
  write_new_durable(path / "inside", "old");
  bool cleanup_reported = false;

  const auto error = os_error_of(
      [&] { write_atomic(path, "new", [&](const std::exception&) { cleanup_reported = true; }); });
  EXPECT_EQ(error.errno_value(), EISDIR);
  // The callback is for a failed cleanup only. Here the temporary file can be removed, so it must
  // stay silent although the write failed.
  EXPECT_FALSE(cleanup_reported);
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(read_bytes(path / "inside"), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});

  // With the folder missing there is no place even for the temporary file, and the folder must not
  // be created.
  const auto no_folder = os_error_of([&] { write_atomic(dir / "absent" / "x.json", "new"); });
  EXPECT_EQ(no_folder.errno_value(), ENOENT);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(WriteAtomic, CleanupFailureGoesToTheCallbackAndTheWriteErrorWins) {
  TempFolder dir;
  // Below a regular file, neither writing nor removing the temporary file can work.
  write_new_durable(dir / "file", "keep");
  // The whole path goes into the prefix, since the errors are expected to carry the full path of
  // the temporary file and not just its last part.
  const std::string temporary_prefix = path_text(dir / "file" / "x.json.");
  std::vector<std::string> cleanup_errors;
  const auto error = os_error_of([&] {
    write_atomic(dir / "file" / "x.json", "new", [&](const std::exception& e) {
      cleanup_errors.push_back(kind_name_of(e));
      const auto* os = dynamic_cast<const OsError*>(&e);
      // ASSERT_NE returns from the lambda alone, so the pointer is not dereferenced when null and
      // the checks after write_atomic still run.
      ASSERT_NE(os, nullptr);
      EXPECT_EQ(os->errno_value(), ENOTDIR);
      EXPECT_TRUE(is_sibling_name(os->filename().value_or(""), temporary_prefix, ".tmp"));
    });
  });
  EXPECT_EQ(error.errno_value(), ENOTDIR);
  // value_or turns an error without a file name into an empty string, which fails the name check
  // instead of throwing.
  EXPECT_TRUE(is_sibling_name(error.filename().value_or(""), temporary_prefix, ".tmp"));
  // Comparing the whole vector also proves that the callback ran exactly once.
  EXPECT_EQ(cleanup_errors, std::vector<std::string>{"OsError"});
  EXPECT_EQ(read_bytes(dir / "file"), "keep");

  // Without a callback the cleanup failure is dropped and the write error still comes out.
  EXPECT_EQ(os_error_of([&] { write_atomic(dir / "file" / "x.json", "new"); }).errno_value(),
            ENOTDIR);
}

TEST(RemoveIfExists, IgnoresOnlyAbsence) {
  TempFolder dir;
  EXPECT_NO_THROW(remove_if_exists(dir / "absent"));
  write_new_durable(dir / "f", "x");
  remove_if_exists(dir / "f");
  EXPECT_FALSE(fs::exists(dir / "f"));

  // A folder with content must give ENOTEMPTY, which shows that removal does not descend into
  // folders.
  fs::create_directories(dir / "full" / "sub");
  const auto error = os_error_of([&] { remove_if_exists(dir / "full"); });
  EXPECT_EQ(error.errno_value(), ENOTEMPTY);
  EXPECT_EQ(error.filename(), path_text(dir / "full"));
}

TEST(IsFile, OnlyAbsenceAnswersNoAndOtherFailuresAreErrors) {
  TempFolder dir;
  write_new_durable(dir / "f", "x");
  fs::create_directories(dir / "folder");
  // The link text is relative and is resolved from the folder that holds the link, so it leads to
  // the regular file f.
  fs::create_symlink("f", dir / "link");
  EXPECT_TRUE(is_file(dir / "f"));
  EXPECT_TRUE(is_file(dir / "link"));
  EXPECT_FALSE(is_file(dir / "folder"));
  EXPECT_FALSE(is_file(dir / "absent"));
  EXPECT_FALSE(is_file(dir / "f" / "below"));  // ENOTDIR: nothing can be there

  // A link to itself never resolves. That is ELOOP, which must be thrown and not taken for
  // absence.
  fs::create_symlink("loop", dir / "loop");
  const auto loop = os_error_of([&] { is_file(dir / "loop"); });
  EXPECT_EQ(loop.errno_value(), ELOOP);
  EXPECT_EQ(loop.filename(), path_text(dir / "loop"));
  // 300 bytes exceed the 255 that common Linux file systems allow for one name, so the lookup
  // itself fails.
  EXPECT_EQ(os_error_of([&] { is_file(dir / std::string(300, 'n')); }).errno_value(), ENAMETOOLONG);
}

// A link is reported, listed and removed as itself when asked to, never
// entered: pruning a store must not reach through a link into the files it
// names.
TEST(FolderEntries, ListLinksWithoutEnteringThem) {
  TempFolder dir;
  create_folders(dir / "store" / "a" / "b");
  write_new_durable(dir / "store" / "a" / "b" / "f", "x");
  create_folders(dir / "outside");
  write_new_durable(dir / "outside" / "kept", "x");
  // The link's target lies outside the store, so a listing that entered the link would also return
  // the path of "kept" below it.
  fs::create_directory_symlink(dir / "outside", dir / "store" / "link");

  EXPECT_EQ(entry_kind(dir / "store" / "link"), EntryKind::folder);
  // Passing false looks at the link itself, which is neither a file nor a folder. The call above,
  // without the argument, follows it and reports the folder.
  EXPECT_EQ(entry_kind(dir / "store" / "link", false), EntryKind::other);
  EXPECT_EQ(entry_kind(dir / "store" / "a" / "b" / "f", false), EntryKind::file);
  EXPECT_EQ(entry_kind(dir / "absent", false), EntryKind::none);

  // True asks for the entries of subfolders too. Without it, as in the call on "a" below, only
  // direct children are returned and f does not appear.
  std::vector<fs::path> all = folder_entries(dir / "store", true);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<fs::path>{dir / "store" / "a", dir / "store" / "a" / "b",
                                        dir / "store" / "a" / "b" / "f", dir / "store" / "link"}));
  EXPECT_EQ(folder_entries(dir / "store" / "a"), std::vector<fs::path>{dir / "store" / "a" / "b"});
  EXPECT_EQ(os_error_of([&] { folder_entries(dir / "absent"); }).errno_value(), ENOENT);

  // Removing the link must take away just the link, so the file behind it is checked afterwards.
  remove_if_exists(dir / "store" / "link");
  EXPECT_EQ(entry_kind(dir / "store" / "link", false), EntryKind::none);
  EXPECT_TRUE(is_file(dir / "outside" / "kept"));
}

TEST(CreateFolders, NamesTheFoldersThatGainedAnEntry) {
  TempFolder dir;
  // The result holds the parents of the new folders, not the new folders themselves: making a, b
  // and c adds an entry to the root, to a and to a/b. These are the folders to sync for the new
  // entries to be durable.
  EXPECT_EQ(create_folders(dir / "a" / "b" / "c"),
            (std::vector<fs::path>{dir.path(), dir / "a", dir / "a" / "b"}));
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
  // Only d is missing now, so only its parent gained an entry. When nothing is missing, the list
  // is empty.
  EXPECT_EQ(create_folders(dir / "a" / "b" / "d"), std::vector<fs::path>{dir / "a" / "b"});
  EXPECT_EQ(create_folders(dir / "a"), std::vector<fs::path>{});

  write_new_durable(dir / "f", "x");
  // A regular file in the way gives ENOTDIR both as a parent and as the last part of the path.
  EXPECT_EQ(os_error_of([&] { create_folders(dir / "f" / "g"); }).errno_value(), ENOTDIR);
  EXPECT_EQ(os_error_of([&] { create_folders(dir / "f"); }).errno_value(), ENOTDIR);
  EXPECT_EQ(os_error_of([&] { sync_folder(dir / "absent"); }).errno_value(), ENOENT);
  EXPECT_NO_THROW(sync_folder(dir / "a"));
}

TEST(Paths, StrictlyInside) {
  struct Case {
    const char* inner;
    const char* outer;
    bool inside;
  };
  // The "/ab" row shows that whole path components are compared and not leading characters. A
  // trailing slash changes nothing on either side, and a path is not inside itself, not even the
  // root.
  for (const auto& c : std::vector<Case>{
           {"/a/b", "/a", true},
           {"/a/b/c", "/a", true},
           {"/a/b", "/a/", true},
           {"/a", "/a", false},
           {"/a/", "/a", false},
           {"/a", "/a/", false},
           {"/ab", "/a", false},
           {"/a", "/a/b", false},
           {"/b/a", "/a", false},
           {"/", "/", false},
           {"/a", "/", true},
       }) {
    EXPECT_EQ(strictly_inside(c.inner, c.outer), c.inside) << c.inner << " in " << c.outer;
  }
}

TEST(Paths, TextRoundTrip) {
  // Non-ASCII letters and a space must come back byte for byte from the conversion to a path.
  const std::string text = "/дані/SOLIDWORKS 2024/lang/english/sldresu.dll";
  EXPECT_EQ(path_text(path_from_text(text)), text);
  EXPECT_EQ(path_from_text(text).filename(), path_from_text("sldresu.dll"));
}

}  // namespace
}  // namespace olva::files
