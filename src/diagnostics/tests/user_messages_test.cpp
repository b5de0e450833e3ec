// The user's error texts: which of the five messages an error chain gets,
// and the code, path and recovery lines after it.
#include <gmock/gmock.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "base/errors.h"
#include "diagnostics/tests/diagnostics_fixture.h"

namespace olva::desktop_diagnostics::testing {
namespace {

// These texts are written out a second time because the constants in user_messages.cpp sit in an
// unnamed namespace and cannot be reached from here. A change of wording has to be made in both
// places.
const std::string ROW1 = "Збережіть документи та закрийте SOLIDWORKS. Потім повторіть дію.";
const std::string ROW2 =
    "Windows повідомляє, що файл зайнятий іншою програмою. Закрийте SOLIDWORKS та інші вікна "
    "інсталятора, потім повторіть дію.";
const std::string ROW3 = "На диску недостатньо вільного місця. Звільніть місце й повторіть дію.";
const std::string ROW4_ELEVATED =
    "Права адміністратора вже підтверджено, але Windows відмовила в доступі до файлу або "
    "налаштування. Надішліть звіт розробнику, щоб визначити причину.";
const std::string ROW4_NOT_ELEVATED =
    "Цей процес працює без прав адміністратора. Запустіть OLVA-ZUD від імені адміністратора та "
    "повторіть дію.";
const std::string ROW4_UNKNOWN =
    "Windows відмовила в доступі. Не вдалося перевірити права процесу. Надішліть звіт розробнику.";
// Unlike the other rows this one ends in an empty line, since the cut message of the error follows
// it directly.
const std::string ROW5 = "Операцію не завершено. Передайте звіт розробнику.\n\n";
const std::string RESTORED = "\nПопередній стан файлів відновлено.";
const std::string REQUIRED =
    "\nАвтоматичне відновлення не завершилося. Натисніть «Перевірити ще раз», щоб перейти до "
    "відновлення.";
const std::string COMMITTED =
    "\nНові файли вже записано. Натисніть «Перевірити ще раз», щоб завершити перевірку стану.";
const std::string RESOURCES_DONE =
    "\nМовні файли оброблено, але зміну налаштування мови не завершено. Натисніть «Перевірити ще "
    "раз».";
// This has to contain the text that compose searches for, SOLIDWORKS_RUNNING; the rest of the
// sentence does not matter for the choice of row.
const std::string RUNNING =
    "SOLIDWORKS is running. Close it before installing, updating, restoring or recovering; no "
    "process will be terminated.";

// The Windows code comes first and errno second; filename2 is the second path of a call such as a
// rename, and it is preferred for the path line.
OsErrorInfo codes(std::optional<std::int64_t> winerror, std::optional<int> errno_value,
                  std::optional<std::string> filename = std::nullopt,
                  std::optional<std::string> filename2 = std::nullopt) {
  return OsErrorInfo{winerror, errno_value, std::move(filename), std::move(filename2)};
}

// The cause must be attached before the exception pointer is made, because that call stores an
// object of its own. Keeping Kind as the type lets the dynamic casts in compose see the real
// class.
template <class Kind>
std::exception_ptr wrapped(Kind outer, std::exception_ptr cause) {
  outer.with_cause(std::move(cause));
  return std::make_exception_ptr(std::move(outer));
}

// The count is of pieces, not bytes: "ї" takes two bytes in UTF-8, so 1000 of them make 2000
// bytes.
std::string repeated(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// The text of an error as a caller holding it in a catch block gets it.
std::string message_for(const std::exception_ptr& error, std::optional<bool> is_elevated) {
  try {
    // Caught by non-const reference, because error_message may write the probe's answer into the
    // error.
    std::rethrow_exception(error);
  } catch (std::exception& caught) {
    return error_message(caught, is_elevated);
  }
}

class UserMessagesTest : public DiagnosticsTest {
 protected:
  void SetUp() override {
    DiagnosticsTest::SetUp();
    existing_ = files::path_text(root() / "sldresu.dll");
    // A plain writable file, so a denial on it must not add the line about the read-only
    // attribute.
    std::ofstream(root() / "sldresu.dll") << "data";
  }
  std::string existing_;
};

TEST_F(UserMessagesTest, ChainsGiveTheirExactTexts) {
  // Neither of these two files is created; only their paths are used.
  const std::string missing = files::path_text(root() / "missing.dll");
  const std::string held = files::path_text(root() / "held.dll");
  struct Case {
    const char* name;
    // A function instead of a ready exception, so each case gets a fresh error when it runs and no
    // probe answer carries over from another case.
    std::function<std::exception_ptr()> make;
    std::optional<bool> is_elevated;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"the running refusal itself, no code or path line",
       [] { return std::make_exception_ptr(ValidationError(RUNNING)); }, false, ROW1},
      {"the refusal only inside a wrapped error",
       [] {
         // The refusal is looked for in the outermost message only, so wrapping it leads to row 5
         // with the outer text.
         return wrapped(ValidationError("Install failed"),
                        std::make_exception_ptr(ValidationError(RUNNING)));
       },
       false, ROW5 + "Install failed"},
      {"code 5 on a rename whose destination another program holds open",
       [&] {
         AccessDenied denied("[WinError 5] Access is denied", codes(5, EACCES, missing, held));
         // The answer is set beforehand, so nothing is probed. Its 32 turns the denial into the
         // busy-file text, while the code line still shows the error's own 5 and the path line the
         // rename's destination.
         denied.access_probe.set(ProbeResult{held, 32});
         ValidationError outer("Update failed");
         outer.recovery = "restored";
         return wrapped(outer, std::make_exception_ptr(denied));
       },
       true, ROW2 + "\nКод Windows: 5.\nШлях: " + held + RESTORED},
      {"sharing violation",
       [&] {
         // The class is AccessDenied, but sharing errors are tested before denials, so the user is
         // told to close the other program.
         return std::make_exception_ptr(
             AccessDenied("[WinError 32] in use", codes(32, EACCES, existing_)));
       },
       std::nullopt, ROW2 + "\nКод Windows: 32.\nШлях: " + existing_},
      {"lock violation reached through the chain",
       [] {
         // The outer error is no OsError, so the search goes on to its cause. Without a file name
         // there is no path line.
         return wrapped(OnlineError("download"),
                        std::make_exception_ptr(OsError("[WinError 33]", codes(33, EACCES))));
       },
       std::nullopt, ROW2 + "\nКод Windows: 33."},
      {"handle disk full",
       [] { return std::make_exception_ptr(OsError("[WinError 39]", codes(39, EINVAL))); }, false,
       ROW3 + "\nКод Windows: 39."},
      {"disk full",
       [] { return std::make_exception_ptr(OsError("[WinError 112]", codes(112, ENOSPC))); }, false,
       ROW3 + "\nКод Windows: 112."},
      {"ENOSPC without a Windows code",
       [] { return std::make_exception_ptr(OsError("[Errno 28]", codes(std::nullopt, 28))); },
       false, ROW3},
      {"code 5, elevated, on a writable file",
       [&] {
         return std::make_exception_ptr(
             AccessDenied("[WinError 5] Access is denied", codes(5, EACCES, existing_)));
       },
       true, ROW4_ELEVATED + "\nКод Windows: 5.\nШлях: " + existing_},
      {"code 5, not elevated, on a missing file",
       [&] {
         // A file that does not exist has no read-only attribute to report, so the text stays at
         // the denial and its path.
         return std::make_exception_ptr(
             AccessDenied("[WinError 5] Access is denied", codes(5, EACCES, missing)));
       },
       false, ROW4_NOT_ELEVATED + "\nКод Windows: 5.\nШлях: " + missing},
      {"code 5, elevation unknown, no file",
       [] { return std::make_exception_ptr(OsError("[WinError 5]", codes(5, std::nullopt))); },
       std::nullopt, ROW4_UNKNOWN + "\nКод Windows: 5."},
      {"EPERM alone: row 4 without a code line",
       [] {
         // Without a Windows code the denial is known by its class or errno, and the code line is
         // left out.
         return std::make_exception_ptr(
             AccessDenied("[Errno 1] Operation not permitted", codes(std::nullopt, EPERM, "x")));
       },
       false, ROW4_NOT_ELEVATED + "\nШлях: x"},
      {"write-protected medium known only by its Windows code",
       [] { return std::make_exception_ptr(OsError("[WinError 19]", codes(19, std::nullopt))); },
       true, ROW4_ELEVATED + "\nКод Windows: 19."},
      {"the first OsError of the chain decides, not a deeper one",
       [&] {
         auto denied = std::make_exception_ptr(AccessDenied("denied", codes(5, EACCES, held)));
         auto absent = wrapped(
             OsError("[Errno 2] No such file or directory", codes(std::nullopt, ENOENT, missing)),
             denied);
         // Three links: the outer error, ENOENT, then the denial. The search stops at ENOENT, so
         // the message is row 5 and the path is the missing file, not the held one.
         return wrapped(ValidationError("Pack could not be read"), absent);
       },
       false, ROW5 + "Pack could not be read\nШлях: " + missing},
      {"an error thrown while handling a denial",
       [] {
         try {
           try {
             throw AccessDenied("[WinError 5]", codes(5, EACCES));
           } catch (const AccessDenied&) {
             // No with_cause here: the link to the denial arises because this error is made while
             // the denial is being handled.
             throw ValidationError("Rollback failed");
           }
         } catch (...) {
           return std::current_exception();
         }
       },
       false, ROW4_NOT_ELEVATED + "\nКод Windows: 5."},
      {"a long message is cut at 700 characters, not bytes",
       [] {
         ValidationError error(repeated("ї", 1000));
         // The recovery line is appended after the cut, so it stays whole below the 700
         // characters.
         error.recovery = "restored";
         return std::make_exception_ptr(error);
       },
       false, ROW5 + repeated("ї", 700) + RESTORED},
      {"resources done without a system error",
       [] {
         ValidationError error("Preference could not be set");
         error.resources_done = true;
         return std::make_exception_ptr(error);
       },
       false, ROW5 + "Preference could not be set" + RESOURCES_DONE},
      {"a download failure over a network error without codes",
       [] {
         // An OsError without codes is found, yet it matches no row, so the outer message is shown
         // as it is.
         return wrapped(OnlineError("Не вдалося завантажити переклад."),
                        std::make_exception_ptr(OsError("Could not resolve host")));
       },
       false, ROW5 + "Не вдалося завантажити переклад."},
      {"recovery required",
       [] {
         ValidationError error("Write failed");
         error.recovery = "required";
         return std::make_exception_ptr(error);
       },
       false, ROW5 + "Write failed" + REQUIRED},
      {"an unknown recovery value adds nothing",
       [] {
         ValidationError error("Write failed");
         // Only "restored", "required" and "committed" have a line of their own.
         error.recovery = "partial";
         return std::make_exception_ptr(error);
       },
       false, ROW5 + "Write failed"},
      {"recovery on an inner error only adds nothing",
       [] {
         ValidationError inner("inner");
         // Recovery and resources_done are read from the outermost error alone, so whoever wraps
         // an error has to copy them outwards.
         inner.recovery = "restored";
         inner.resources_done = true;
         return wrapped(ValidationError("outer"), std::make_exception_ptr(inner));
       },
       false, ROW5 + "outer"},
      {"an empty filename2 falls back to filename",
       [&] {
         // filename2 is present but empty; testing only for presence would print a path line with
         // nothing after it.
         return std::make_exception_ptr(
             OsError("[WinError 2]", codes(2, ENOENT, missing, std::string())));
       },
       false, ROW5 + "[WinError 2]\nКод Windows: 2.\nШлях: " + missing},
      {"every appended line, in order",
       [&] {
         ValidationError outer("Replacement failed");
         // The second path wins, so the path line names existing_. After the row come the code,
         // the path, the recovery outcome and last the note on resources.
         outer.with_cause(std::make_exception_ptr(
             AccessDenied("[WinError 5]", codes(5, EACCES, missing, existing_))));
         outer.recovery = "committed";
         outer.resources_done = true;
         return std::make_exception_ptr(outer);
       },
       false,
       ROW4_NOT_ELEVATED + "\nКод Windows: 5.\nШлях: " + existing_ + COMMITTED + RESOURCES_DONE},
      {"an outer OsError without codes is the system error, not the denial it wraps",
       [&] {
         // The outermost error itself counts as the first link, so its lack of codes hides the
         // denial below.
         return wrapped(OsError("Connection reset"),
                        std::make_exception_ptr(AccessDenied("[WinError 5]", codes(5, EACCES))));
       },
       false, ROW5 + "Connection reset"},
      {"a standard-library exception",
       [] { return std::make_exception_ptr(std::runtime_error("boom")); }, std::nullopt,
       ROW5 + "boom"},
  };
  for (const Case& c : cases) {
    // The case name is printed on failure, because the loop gives every case the same source line.
    EXPECT_EQ(message_for(c.make(), c.is_elevated), c.expected) << c.name;
  }
}

TEST_F(UserMessagesTest, ProbesTheSystemErrorOnceAndChangesNothingElse) {
  AccessDenied denied("[WinError 5] Access is denied", codes(5, EACCES, existing_));
  ValidationError outer("Install failed");
  outer.with_cause(std::make_exception_ptr(denied));
  // Making the exception pointer copied the error, so the local object never sees the probe. The
  // copy inside the chain is the one to look at.
  Error& inner = *as_mutable_error(outer.cause());
  ASSERT_FALSE(inner.access_probe.is_set());

  const std::string first = error_message(outer, false);

  // The system error carries the probe's answer (none on this system), so
  // a second call does not probe again and gives the same text.
  EXPECT_TRUE(inner.access_probe.is_set());
  // Only the system error is annotated. The wrapper stays untouched, and asking for a text does
  // not mark a phase on either error.
  EXPECT_FALSE(outer.access_probe.is_set());
  EXPECT_FALSE(outer.phase.has_value());
  EXPECT_FALSE(inner.phase.has_value());
  EXPECT_EQ(error_message(outer, false), first);
  EXPECT_EQ(first, ROW4_NOT_ELEVATED + "\nКод Windows: 5.\nШлях: " + existing_);
}

}  // namespace
}  // namespace olva::desktop_diagnostics::testing
