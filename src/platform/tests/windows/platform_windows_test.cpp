// The Win32 backend against the real system calls (run under Wine on the
// build machine): registry views, the named mutex across processes, the
// process snapshot, replacing renames, the sharing probe and the command
// line as a child process splits it.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/system_proxy.h"
#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace olva::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAre;

// Drives the platform and file helpers with real registry keys, mutexes, processes and files, and
// goes to Win32 directly where the stored form or a conflicting holder matters. Fixtures own the
// state on disk and in the registry and clean it up in TearDown. Child starts a helper executable
// from the test program's own folder, which gives the lock, snapshot and command-line tests a
// second process. Its exit code is the only answer it returns directly; longer results come back
// through files. Expected failures arrive as exceptions whose Windows and errno codes are
// compared.
std::wstring wide(const std::string& text) {
  return files::path_from_text(text).wstring();
}

// Binary mode keeps NUL bytes and line ends as stored, which the command-line test depends on. A
// file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The process id separates runs that overlap and the tick count separates moments within a run. A
// later call may give another label, so a test that needs one name twice must keep the result.
std::string unique_label() {
  return std::to_string(GetCurrentProcessId()) + "_" + std::to_string(GetTickCount64());
}

// ---- Child processes ---------------------------------------------------------

const char* const child_name = "olva_platform_test_child.exe";

// Owns one helper process for the length of a scope. The helper's "wait" mode never ends by
// itself, so the destructor terminates a process that is still running. A failed start leaves
// hProcess null, and both the destructor and exit_code() test for that.
class Child {
 public:
  explicit Child(const std::vector<std::string>& arguments) {
    const fs::path program = executable_path().parent_path() / child_name;
    // The program path is quoted here because its folder may contain spaces. The line is a mutable
    // string because CreateProcessW may write into the buffer it is given.
    std::wstring line = L"\"" + program.wstring() + L"\" " + wide(quote_arguments(arguments));
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process_)) {
      // A constructor cannot use the ASSERT macros, which return from the function, so the failure
      // is recorded and the object stays without a process.
      ADD_FAILURE() << "CreateProcessW failed: " << GetLastError();
    }
  }
  ~Child() {
    if (process_.hProcess == nullptr) return;
    // A zero timeout does not wait; WAIT_TIMEOUT here just means that the process is still
    // running.
    if (WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) {
      TerminateProcess(process_.hProcess, 9);
      // TerminateProcess returns before the process is gone. Waiting lets the system close its
      // handles first, so that a file or mutex it held does not disturb what follows.
      WaitForSingleObject(process_.hProcess, 10000);
    }
    CloseHandle(process_.hThread);
    CloseHandle(process_.hProcess);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The exit code, or -1 when it did not end in time.
  long exit_code() {
    if (process_.hProcess == nullptr) return -1;
    // The wait is limited to 30 seconds so that a stuck child fails the test instead of hanging
    // it. The helper itself returns 0, 1 or 2, so -1 stays distinct from its answers.
    if (WaitForSingleObject(process_.hProcess, 30000) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(process_.hProcess, &code);
    return static_cast<long>(code);
  }

 private:
  PROCESS_INFORMATION process_{};
};

long run_child(const std::vector<std::string>& arguments) {
  // The temporary lives until the exit code has been taken; its destructor then ends a child that
  // ran out of time.
  return Child(arguments).exit_code();
}

class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("olva_platform_test_" + unique_label());
    fs::create_directories(folder_);
  }
  void TearDown() override {
    // With an error code, a file that cannot be removed does not throw out of TearDown and fail a
    // test that passed.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  fs::path folder_;
};

// ---- Registry -----------------------------------------------------------------

const std::string test_root = "Software\\OLVA-ZUD platform tests";

// Keeps the keys of these tests below one root, so TearDown can delete whole trees without knowing
// what a test wrote or how far it got.
class Registry : public ::testing::Test {
 protected:
  void TearDown() override {
    const std::wstring root = wide(test_root);
    RegDeleteTreeW(HKEY_CURRENT_USER, root.c_str());
    // The machine hive has a separate Software tree for each view, so the test root must be
    // deleted in both. A view that cannot be opened with full access is skipped.
    for (const REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
      HKEY software = nullptr;
      if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software", 0, KEY_ALL_ACCESS | view, &software) ==
          ERROR_SUCCESS) {
        RegDeleteTreeW(software, L"OLVA-ZUD platform tests");
        RegCloseKey(software);
      }
    }
  }
  // GoogleTest builds a new fixture object for each test, so the label is taken anew while staying
  // fixed within one test.
  const std::string key = test_root + "\\" + unique_label();
};

TEST_F(Registry, ValuesOfEveryTypeComeBackAsWritten) {
  // The explicit length is needed because the data starts with a NUL byte; without it the string
  // would be empty.
  const std::string binary("\x00\x01\xff\x00", 4);
  const std::string qword("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  // The empty name addresses the key's default value, and the empty text is stored as a lone
  // terminator. REG_QWORD has no type of its own in RegistryType, so it checks that other types
  // keep their number and raw bytes.
  const std::vector<std::pair<std::string, RegistryValue>> values = {
      {"text", RegistryValue::text_value("Українська мова")},
      {"", RegistryValue::text_value("the key's default value")},
      {"empty", RegistryValue::text_value("")},
      {"expand", RegistryValue::text_value("%SystemRoot%\\x", RegistryType::expand_sz)},
      {"dword", RegistryValue::dword_value(0xDEADBEEF)},
      {"binary", RegistryValue::binary_value(binary)},
      {"qword", RegistryValue::other_value(REG_QWORD, qword)},
  };
  // Everything is written before anything is read, so a write that damaged another value would
  // show up.
  for (const auto& [name, value] : values) {
    set_registry_value(Hive::current_user, View::native, key, name, value);
  }
  for (const auto& [name, value] : values) {
    EXPECT_EQ(registry_value(Hive::current_user, View::native, key, name), value) << name;
  }
  // The byte order Windows stores and other programs read.
  HKEY opened = nullptr;
  // Reading through the raw API matters: a writer and reader that shared the same wrong byte order
  // would still pass the round trip above.
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, wide(key).c_str(), 0, KEY_READ, &opened),
            ERROR_SUCCESS);
  BYTE raw[4] = {};
  DWORD size = sizeof(raw);
  DWORD type = 0;
  EXPECT_EQ(RegQueryValueExW(opened, L"dword", nullptr, &type, raw, &size), ERROR_SUCCESS);
  RegCloseKey(opened);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  // Least significant byte first: 0xDEADBEEF is stored as EF BE AD DE.
  EXPECT_THAT(raw, ElementsAreArray({0xEF, 0xBE, 0xAD, 0xDE}));
}

TEST_F(Registry, MissingKeysAndValuesAreNotFound) {
  // This write creates the key, so the "absent" lookups below fail on the value and not on the
  // key.
  set_registry_value(Hive::current_user, View::native, key, "present",
                     RegistryValue::dword_value(1));
  // Takes any callable and requires a NotFoundError with both codes: Windows error 2 and ENOENT.
  // An exception of another type is not caught here and fails the test.
  const auto expect_not_found = [](auto call, const char* what) {
    try {
      call();
      ADD_FAILURE() << what << ": no error";
    } catch (const NotFoundError& error) {
      EXPECT_EQ(error.winerror(), 2) << what;
      EXPECT_EQ(error.errno_value(), ENOENT) << what;
    }
  };
  const std::string missing = key + "\\missing";
  expect_not_found([&] { registry_value(Hive::current_user, View::native, key, "absent"); },
                   "value");
  expect_not_found([&] { registry_value(Hive::current_user, View::native, missing, "x"); }, "key");
  expect_not_found([&] { registry_subkeys(Hive::current_user, View::native, missing); }, "subkeys");
  expect_not_found([&] { delete_registry_value(Hive::current_user, View::native, key, "absent"); },
                   "delete");
  // Asking whether a key exists answers false for a missing one, where the calls above throw.
  EXPECT_FALSE(registry_key_exists(Hive::current_user, View::native, missing));
  EXPECT_TRUE(registry_key_exists(Hive::current_user, View::native, key));

  delete_registry_value(Hive::current_user, View::native, key, "present");
  expect_not_found([&] { registry_value(Hive::current_user, View::native, key, "present"); },
                   "deleted value");
}

TEST_F(Registry, UndecodableTextIsAnErrorOtherThanNotFound) {
  // Written only to create the key, since RegOpenKeyExW does not create one.
  set_registry_value(Hive::current_user, View::native, key, "x", RegistryValue::dword_value(1));
  HKEY opened = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, wide(key).c_str(), 0, KEY_SET_VALUE, &opened),
            ERROR_SUCCESS);
  // 0xD800 opens a surrogate pair that L'b' does not complete, so strict conversion to UTF-8 must
  // fail. It is written with the raw API because set_registry_value takes UTF-8 and rejects
  // invalid text.
  const wchar_t lone_surrogate[] = {L'a', 0xD800, L'b', 0};
  EXPECT_EQ(RegSetValueExW(opened, L"broken", 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(lone_surrogate), sizeof(lone_surrogate)),
            ERROR_SUCCESS);
  RegCloseKey(opened);
  try {
    registry_value(Hive::current_user, View::native, key, "broken");
    ADD_FAILURE() << "no error";
  } catch (const NotFoundError&) {
    // A caller that handles NotFoundError as "not set" would silently pass over damaged data, so
    // this outcome gets a failure message of its own.
    ADD_FAILURE() << "taken for a missing value";
  } catch (const OsError& error) {
    EXPECT_EQ(error.message(), "Registry value text is not valid UTF-16");
  }
}

TEST_F(Registry, SubkeysAreEnumerated) {
  for (const char* name : {"Beta", "alpha", "Ґудзик", "a longer name with spaces"}) {
    // Writing a value creates the missing keys on its path, so the first pass creates the parent
    // as well as "Beta".
    set_registry_value(Hive::current_user, View::native, key + "\\" + name, "v",
                       RegistryValue::dword_value(1));
  }
  // The registry promises no order of subkeys, so none is compared. The longest name has 25
  // characters, which gives the backend a buffer of 26 with the terminator.
  EXPECT_THAT(registry_subkeys(Hive::current_user, View::native, key),
              UnorderedElementsAre("Beta", "alpha", "Ґудзик", "a longer name with spaces"));
  // An existing key without subkeys gives an empty list; only a missing key is an error.
  EXPECT_TRUE(registry_subkeys(Hive::current_user, View::native, key + "\\Beta").empty());
}

TEST_F(Registry, The32And64BitViewsOfTheMachineHiveAreApart) {
  const std::string machine_key =
      "Software\\OLVA-ZUD platform tests\\" + unique_label() + "\\Install";
  // Only the 32-bit view is written at first, so the next two checks can show that the key is
  // absent elsewhere. The test uses the machine hive because Windows keeps separate views of its
  // Software key; writing there needs administrator rights.
  set_registry_value(Hive::local_machine, View::view32, machine_key, "path",
                     RegistryValue::text_value("C:\\x86"));
  EXPECT_FALSE(registry_key_exists(Hive::local_machine, View::view64, machine_key));
  EXPECT_FALSE(registry_key_exists(Hive::local_machine, View::native, machine_key));
  // The same path gets a different value: if the views shared one key, this write would replace
  // "C:\x86" and the first check below would fail.
  set_registry_value(Hive::local_machine, View::view64, machine_key, "path",
                     RegistryValue::text_value("C:\\x64"));
  EXPECT_EQ(registry_value(Hive::local_machine, View::view32, machine_key, "path").text, "C:\\x86");
  EXPECT_EQ(registry_value(Hive::local_machine, View::view64, machine_key, "path").text, "C:\\x64");
  // A 64-bit program without a view flag sees the 64-bit view.
  EXPECT_EQ(registry_value(Hive::local_machine, View::native, machine_key, "path").text, "C:\\x64");
}

// ---- Named lock -----------------------------------------------------------------

TEST(NamedLock, IsRefusedToASecondHandleAndASecondProcessUntilReleased) {
  const std::string name = "Local\\OLVA_UKR_test_" + unique_label();
  {
    // The inner block sets the lifetime of the lock; leaving it releases the mutex and closes its
    // handle before the last two checks.
    const std::unique_ptr<NamedLock> held = try_lock(name, {});
    ASSERT_NE(held, nullptr);
    // Windows lets the owning thread wait on its mutex again and succeed. try_lock refuses all the
    // same, because it goes by ERROR_ALREADY_EXISTS from the creation and does not wait.
    EXPECT_EQ(try_lock(name, {}), nullptr);
    // The helper exits with 1 only for a refusal; an error gives 2, so a broken child cannot pass
    // for a refused one.
    EXPECT_EQ(run_child({"lock", name}), 1);
    // The refused attempts left the holder's mutex alone.
    EXPECT_EQ(try_lock(name, {}), nullptr);
  }
  // The child has ended when run_child returns, so its own mutex is gone before the next line
  // tries the name.
  EXPECT_EQ(run_child({"lock", name}), 0);
  EXPECT_NE(try_lock(name, {}), nullptr);
}

// An elevated holder's mutex answers a plain process's CreateMutexW with
// "access denied" (Wine has no integrity levels, so the answer is given
// here): the name is held, not a failure; other failures stay errors.
TEST(NamedLock, AMutexThatRefusesItsOpeningIsHeld) {
  // The null handle and the code stand for the result of CreateMutexW, so the decision is tested
  // without a second, elevated process.
  EXPECT_EQ(detail::lock_of_created_mutex(nullptr, ERROR_ACCESS_DENIED), nullptr);
  EXPECT_THROW(detail::lock_of_created_mutex(nullptr, ERROR_INVALID_NAME), OsError);
}

// ---- Processes ---------------------------------------------------------------------

TEST(ProcessNames, TheSnapshotSeesARunningChild) {
  // The test's own process must be in the snapshot, which checks the listing before a child is
  // involved. The executable has to be built under exactly this name.
  EXPECT_THAT(process_names(), Contains("olva_platform_windows_tests.exe"));
  // The child needs a name: a temporary would be terminated at the end of this statement, before
  // the snapshot is taken.
  const Child child({"wait"});
  EXPECT_THAT(process_names(), Contains(child_name));
}

// ---- Command line ----------------------------------------------------------------------

TEST_F(Folder, QuotedArgumentsComeBackFromAChildsCommandLine) {
  // The cases aim at the rule that backslashes are special only before a quote. An argument with a
  // space needs quotes, so the last backslash of "trail space\" must be doubled to keep the
  // closing quote, while "trail\" can stand as it is. For two backslashes and a quote, five
  // backslashes must precede the quote. An empty argument survives only as a quoted pair.
  const std::vector<std::string> arguments = {
      "plain",         "",           "two words",    "tab\there",
      "quote\"inside", "\"",         "back\\slash",  "trail\\",
      "trail space\\", "run\\\\\"x", "run \\\\\" y", "\\\\server\\share\\",
      "line\nbreak",   "Ґ ї é",      "end\\\\",
  };
  const fs::path out = folder_ / "arguments";
  // The helper writes its arguments from index 3 on, after the program, "echo" and the file, so
  // the result can be compared with the list directly.
  std::vector<std::string> command = {"echo", files::path_text(out)};
  command.insert(command.end(), arguments.begin(), arguments.end());
  ASSERT_EQ(run_child(command), 0);
  // The C runtime and CommandLineToArgvW split a line with separate code, and a started program
  // may use either, so the quoting must suit both.
  for (const char* parser : {".crt", ".shell"}) {
    std::vector<std::string> received;
    // The += operator appends to the file name and gives "arguments.crt"; the / operator would
    // name an entry inside a folder.
    const std::string bytes = read_file(fs::path(out) += parser);
    // Each argument ends with a NUL, so an empty one appears as two NULs in a row: "a", NUL, NUL,
    // "b", NUL gives "a", "" and "b".
    for (std::size_t start = 0, end; (end = bytes.find('\0', start)) != std::string::npos;
         start = end + 1) {
      received.push_back(bytes.substr(start, end - start));
    }
    EXPECT_EQ(received, arguments) << parser;
  }
}

// ---- Environment -------------------------------------------------------------------------

TEST(Environment, NamesAreCaseInsensitiveAndEmptyIsNotUnset) {
  const std::string label = unique_label();
  const std::wstring name = L"OLVA_PLATFORM_TEST_" + wide(label);
  const std::string lower = "olva_platform_test_" + label;
  ASSERT_TRUE(SetEnvironmentVariableW(name.c_str(), L"\u0407 value"));
  EXPECT_EQ(environment_variable(lower), "Ї value");
  // GetEnvironmentVariableW can return zero for an empty variable as well as for a missing one, so
  // the backend needs the last error to tell them apart.
  ASSERT_TRUE(SetEnvironmentVariableW(name.c_str(), L""));
  EXPECT_EQ(environment_variable(lower), "");
  // A null value removes the variable, which also cleans up after the test.
  SetEnvironmentVariableW(name.c_str(), nullptr);
  EXPECT_EQ(environment_variable(lower), std::nullopt);
}

// ---- Proxy settings ----------------------------------------------------------------------

// The user's proxy settings in the record that Windows' Internet Options
// keep (version, change counter, flags, then the proxy list, the bypass
// list and the script's address, each after its length), read back through
// WinHTTP. The test's prefix has no record of its own; any is put back.
class ProxySettingsTest : public ::testing::Test {
 protected:
  static constexpr DWORD direct = 1;
  static constexpr DWORD named_proxy = 2;

  void SetUp() override {
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key_path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key_, nullptr),
              ERROR_SUCCESS);
    DWORD size = 0;
    // A query without a buffer returns only the size. When there is no record, saved_ stays empty,
    // and TearDown then deletes the value instead of restoring it.
    if (RegQueryValueExW(key_, value_name, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
      saved_.emplace(size, '\0');
      RegQueryValueExW(key_, value_name, nullptr, nullptr,
                       reinterpret_cast<BYTE*>(saved_->data()), &size);
    }
  }
  void TearDown() override {
    if (saved_) {
      RegSetValueExW(key_, value_name, 0, REG_BINARY,
                     reinterpret_cast<const BYTE*>(saved_->data()),
                     static_cast<DWORD>(saved_->size()));
    } else {
      RegDeleteValueW(key_, value_name);
    }
    RegCloseKey(key_);
  }

  // Builds the record byte by byte: numbers take four bytes in the machine's order, and each text
  // follows its length. "stale.example:80" becomes the number 16 and then its 16 characters.
  void write(DWORD flags, const std::string& proxies, const std::string& bypass) {
    std::string record;
    auto number = [&](DWORD value) { record.append(reinterpret_cast<const char*>(&value), 4); };
    auto text = [&](const std::string& value) {
      number(static_cast<DWORD>(value.size()));
      record += value;
    };
    number(0x46);
    number(7);
    number(flags);
    text(proxies);
    text(bypass);
    // The empty script address still needs its zero length, because a field is found only by
    // passing over those before it.
    text("");
    record.append(32, '\0');
    ASSERT_EQ(RegSetValueExW(key_, value_name, 0, REG_BINARY,
                             reinterpret_cast<const BYTE*>(record.data()),
                             static_cast<DWORD>(record.size())),
              ERROR_SUCCESS);
  }

 private:
  static constexpr const wchar_t* key_path =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
  static constexpr const wchar_t* value_name = L"DefaultConnectionSettings";
  HKEY key_ = nullptr;
  std::optional<std::string> saved_;
};

TEST_F(ProxySettingsTest, TheUsersManualProxyIsReadAndADirectConnectionIsNone) {
  write(named_proxy, "http=plain.example:80;https=secure.example:8443", "<local>;*.corp.example");
  // Both lists must come back unchanged, with the separate proxies for http and https and the
  // wildcard in the bypass list.
  EXPECT_EQ(http::system_proxy_settings("https://files.example/pack.zip"),
            (http::ProxySettings{"http=plain.example:80;https=secure.example:8443",
                                 "<local>;*.corp.example"}));
  // A list kept from earlier, switched off.
  write(direct, "stale.example:80", "");
  // The record still contains a proxy list, so this shows that the flags decide and not the
  // presence of a list.
  EXPECT_EQ(http::system_proxy_settings("https://files.example/pack.zip"), std::nullopt);
}

// ---- Description of the system ------------------------------------------------------------

TEST(System, DescribesTheRealVersionAndArchitecture) {
  // RtlGetVersion answered: release name and the full version number.
  const std::string description = os_description();
  // "Windows 10 10.0.19045" matches, and the open end admits a service pack. The bare "Windows"
  // that os_description() returns when the version cannot be read does not match.
  EXPECT_TRUE(std::regex_match(description, std::regex(R"(Windows [0-9.]+ \d+\.\d+\.\d+.*)")))
      << description;
  // These two expectations tie the test to its build: it passes only on an x64 system and when
  // compiled with GCC.
  EXPECT_EQ(architecture(), "AMD64");
  EXPECT_THAT(runtime_description(), ::testing::StartsWith("GCC "));
  EXPECT_TRUE(documents_folder().is_absolute());
}

// ---- Files ----------------------------------------------------------------------------------

TEST_F(Folder, ReplaceMovesOverAnExistingFileAndRenameNewRefusesOne) {
  const fs::path from = folder_ / "new";
  const fs::path to = folder_ / "Старий файл";
  write_file(from, "new bytes");
  write_file(to, "old bytes");
  files::replace(from, to);
  EXPECT_EQ(read_file(to), "new bytes");
  EXPECT_FALSE(fs::exists(from));

  // The replace above moved the source away, so the refused rename needs a new one.
  write_file(from, "second");
  try {
    files::rename_new(from, to);
    ADD_FAILURE() << "rename_new replaced an existing file";
  } catch (const OsError& error) {
    EXPECT_EQ(error.winerror(), ERROR_ALREADY_EXISTS);
  }
  // The refusal must also leave the target's content untouched.
  EXPECT_EQ(read_file(to), "new bytes");

  try {
    files::replace(folder_ / "absent", to);
    ADD_FAILURE() << "replace moved a missing file";
  } catch (const OsError& error) {
    EXPECT_EQ(error.winerror(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(error.errno_value(), ENOENT);
    // An operation on two paths reports both: the source as filename and the target as filename2.
    EXPECT_EQ(error.filename(), files::path_text(folder_ / "absent"));
    EXPECT_EQ(error.filename2(), files::path_text(to));
  }
}

TEST_F(Folder, ExclusiveCreationRefusesAnExistingFileAndReadsShareWithAWriter) {
  const fs::path file = folder_ / "log.txt";
  files::write_new_durable(file, "first");
  try {
    files::write_new_durable(file, "second");
    ADD_FAILURE() << "an existing file was overwritten";
  } catch (const OsError& error) {
    // Windows has two codes for a name already taken: creating a file gives ERROR_FILE_EXISTS,
    // while the rename in the previous test gives ERROR_ALREADY_EXISTS.
    EXPECT_EQ(error.winerror(), ERROR_FILE_EXISTS);
    EXPECT_EQ(error.errno_value(), EEXIST);
  }
  EXPECT_THROW(files::OutputFile{file}, OsError);
  // A file another program still writes (the running session's log) stays readable.
  HANDLE writer = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  // The writer's handle is still open here. Reading works only if the reader also shares write
  // access, since Windows checks a new opening against the access already granted.
  EXPECT_EQ(files::read_bytes(file), "first");
  CloseHandle(writer);
}

TEST_F(Folder, TheDeleteProbeReportsASharingViolationWhileTheFileIsHeld) {
  const fs::path file = folder_ / "held.dll";
  write_file(file, "x");
  {
    // Share mode 0 refuses every other opening that asks to read, write or delete, so the probe's
    // request for DELETE access fails.
    HANDLE held = CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(probe_delete_access(file), ERROR_SHARING_VIOLATION);
    CloseHandle(held);
  }
  // Zero means that DELETE access was granted; the probe only opens and closes the file, which
  // stays in place.
  EXPECT_EQ(probe_delete_access(file), 0);
  // The probe answers only for files, so a missing path and a folder both give no value and not an
  // error code.
  EXPECT_EQ(probe_delete_access(folder_ / "absent"), std::nullopt);
  EXPECT_EQ(probe_delete_access(folder_), std::nullopt);
}

// The form the system's calls take at any length: absolute, as the system
// reads it, with the extended-length prefix; a path in that form already
// is taken as it stands.
TEST(SystemPath, IsTheExtendedFormOfTheAbsolutePath) {
  // The first case resolves ".." and turns "/" into a backslash, and a share has its leading pair
  // of backslashes replaced by the UNC prefix. In a path that is already extended ".." must stay,
  // since Windows takes such paths literally. NUL is a device in any folder, so it gets the device
  // prefix.
  const struct {
    std::wstring given, expected;
  } cases[] = {
      {LR"(C:\Програми\SOLIDWORKS\..\lang/english\x.dll)",
       LR"(\\?\C:\Програми\lang\english\x.dll)"},
      {LR"(\\server\share\lang\english)", LR"(\\?\UNC\server\share\lang\english)"},
      {LR"(\\?\C:\a\..\b)", LR"(\\?\C:\a\..\b)"},
      {LR"(C:\a\NUL)", LR"(\\.\NUL)"},
  };
  for (const auto& [given, expected] : cases) {
    EXPECT_EQ(files::system_path(given).native(), expected) << files::path_text(given);
  }
  // A relative path is resolved against the current folder, which depends on where the test is
  // started, so the expected text is computed.
  EXPECT_EQ(files::system_path(L"relative").native(),
            LR"(\\?\)" + (fs::current_path() / L"relative").native());
}

// A deep installation: the store's folders take its managed files past the
// 260 characters of a plain path. Every helper a transaction uses works
// there, and the errors still name the path as given.
TEST_F(Folder, EveryFileHelperWorksPastTheLengthOfAPlainPath) {
  // Each step adds 41 characters, a separator and a name of 40, so a start of 60 characters ends
  // at 347. Every single name stays within the 255 characters allowed; only the whole path is too
  // long.
  fs::path deep = folder_;
  while (deep.native().size() < 320) deep /= std::wstring(40, L'ї');
  ASSERT_FALSE(files::create_folders(deep).empty());
  EXPECT_EQ(files::entry_kind(deep), files::EntryKind::folder);

  const fs::path file = deep / "sldresu.dll";
  files::write_new_durable(file, "original");
  files::write_new(deep / "new", "translated");
  files::sync_file(deep / "new");
  // This uses up "new", and the rename below takes away the original name, so "moved.dll" and
  // "state.json" are the two entries counted later.
  files::replace(deep / "new", file);
  EXPECT_EQ(files::read_bytes(file), "translated");
  files::rename_new(file, deep / "moved.dll");
  files::write_new_durable(deep / "state.json", "{}");
  files::copy_modified_time(deep / "state.json", deep / "moved.dll");
  EXPECT_TRUE(files::is_file(deep / "moved.dll"));
  EXPECT_EQ(files::entry_kind(deep / "sldresu.dll"), files::EntryKind::none);
  EXPECT_EQ(probe_delete_access(deep / "moved.dll"), 0);
  EXPECT_TRUE(file_attributes(deep / "moved.dll").has_value());
  // The detour through ".." leads back to the same folder, so both spellings must resolve to one
  // path.
  EXPECT_EQ(files::resolved(deep / ".." / deep.filename() / "moved.dll"),
            files::resolved(deep / "moved.dll"));
  try {
    files::read_bytes(deep / "absent");
    ADD_FAILURE() << "a missing file was read";
  } catch (const OsError& error) {
    EXPECT_EQ(error.winerror(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(error.filename(), files::path_text(deep / "absent"));
  }

  // The listing starts at the top folder and must descend to find the file at the bottom.
  std::vector<fs::path> entries = files::folder_entries(folder_, true);
  EXPECT_NE(std::find(entries.begin(), entries.end(), deep / "moved.dll"), entries.end());
  EXPECT_EQ(files::folder_entries(deep).size(), 2u);
  // Deepest first, as a store is pruned.
  std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
    // A path is longer than that of any folder containing it, so sorting by length puts contents
    // before their folder, and each folder is empty when its turn comes.
    return a.native().size() > b.native().size();
  });
  for (const fs::path& entry : entries) files::remove_if_exists(entry);
  EXPECT_TRUE(files::folder_entries(folder_).empty());
}

TEST_F(Folder, AttributesAndFreeSpaceOfRealFiles) {
  const fs::path file = folder_ / "read only";
  write_file(file, "x");
  ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
  // Wine adds the archive bit to every file; the others are the file's own.
  const std::uint32_t of_file = file_attributes(file).value_or(0) & ~FILE_ATTRIBUTE_ARCHIVE;
  EXPECT_EQ(of_file, static_cast<std::uint32_t>(FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(file_attributes(folder_).value_or(0) & FILE_ATTRIBUTE_DIRECTORY,
            static_cast<std::uint32_t>(FILE_ATTRIBUTE_DIRECTORY));
  // Windows refuses to delete a read-only file, so the attribute is cleared before TearDown
  // removes the folder.
  SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
  try {
    // A missing file is an error here, unlike in probe_delete_access, which returns no value.
    file_attributes(folder_ / "absent");
    ADD_FAILURE() << "attributes of a missing file";
  } catch (const OsError& error) {
    EXPECT_EQ(error.winerror(), ERROR_FILE_NOT_FOUND);
  }
  // A file's volume is its folder's.
  const VolumeSpace space = volume_space(file);
  // The disk space call accepts only folders, so a result for a file shows that the backend moved
  // up to the parent.
  EXPECT_GT(space.total_bytes, 0u);
  EXPECT_LE(space.free_bytes, space.total_bytes);
}

}  // namespace
}  // namespace olva::platform
