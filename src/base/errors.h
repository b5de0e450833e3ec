// The one error hierarchy of the code base.
//
// Every failure is thrown as a subclass of olva::Error. An error remembers
//  - its cause: the error it wraps, attached by the thrower with with_cause();
//  - its context: the error that was being handled when it was constructed
//    (captured automatically), unless the thrower hides it;
//  - its annotations, set by the code it passes through, which catches by
//    reference and rethrows with `throw;` so the same object travels on;
//  - where it was thrown.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace olva {

// What the sharing probe found: the file it tried, and the Windows code of
// the refusal (0 when the file could be opened for deletion).
struct ProbeResult {
  std::string path;
  std::int64_t winerror = 0;
  bool operator==(const ProbeResult&) const = default;
};

// The access_probe annotation has three states: never probed, probed without
// a result, probed with a result.
class AccessProbe {
 public:
  bool is_set() const { return set_; }
  const std::optional<ProbeResult>& result() const { return result_; }
  void set(std::optional<ProbeResult> result) {
    set_ = true;
    result_ = std::move(result);
  }

 private:
  bool set_ = false;
  std::optional<ProbeResult> result_;
};

class Error : public std::exception {
 public:
  explicit Error(std::string message,
                 std::source_location where = std::source_location::current());

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  // The name of the most specific kind, as written in failure records.
  virtual const char* kind_name() const noexcept { return "Error"; }

  const std::exception_ptr& cause() const { return cause_; }
  const std::exception_ptr& context() const { return context_; }
  bool context_hidden() const { return context_hidden_; }
  const std::source_location& where() const { return where_; }

  void set_cause(std::exception_ptr cause) { cause_ = std::move(cause); }
  void hide_context() { context_hidden_ = true; }
  // Puts "{name}: " before the message, for the file the failure came from.
  void name_file(std::string_view name) { message_ = std::string(name) + ": " + message_; }

  // Annotations.
  std::optional<std::string> phase;
  std::optional<std::string> recovery;
  bool resources_done = false;
  AccessProbe access_probe;

 private:
  std::string message_;
  std::exception_ptr cause_;
  std::exception_ptr context_;
  bool context_hidden_ = false;
  std::source_location where_;
};

// Declares an error kind. `with_cause` and `without_context` return the
// concrete kind so that `throw Kind(text).with_cause(...)` keeps the kind.
#define OLVA_ERROR_KIND(Name, Base)                                           \
  class Name : public Base {                                                  \
   public:                                                                    \
    using Base::Base;                                                         \
    const char* kind_name() const noexcept override { return #Name; }         \
    Name& with_cause(std::exception_ptr cause) {                              \
      set_cause(std::move(cause));                                            \
      return *this;                                                           \
    }                                                                         \
    Name& without_context() {                                                 \
      hide_context();                                                         \
      return *this;                                                           \
    }                                                                         \
  }

OLVA_ERROR_KIND(ValidationError, Error);
OLVA_ERROR_KIND(StructureError, Error);
OLVA_ERROR_KIND(XmlSyntaxError, Error);
OLVA_ERROR_KIND(ConsistencyError, Error);
OLVA_ERROR_KIND(OnlineError, Error);
OLVA_ERROR_KIND(MissingKeyError, Error);
OLVA_ERROR_KIND(DamagedArchiveError, Error);
OLVA_ERROR_KIND(TypeError, Error);
OLVA_ERROR_KIND(ReportSendError, ValidationError);
OLVA_ERROR_KIND(DecodingError, ValidationError);

// The codes of a failed system call. Every field may be absent: failures of
// the HTTP client, for one, have none.
struct OsErrorInfo {
  std::optional<std::int64_t> winerror;
  std::optional<int> errno_value;
  std::optional<std::string> filename;
  std::optional<std::string> filename2;
};

class OsError : public Error {
 public:
  OsError(std::string message, OsErrorInfo info = {},
          std::source_location where = std::source_location::current());
  const char* kind_name() const noexcept override { return "OsError"; }

  const std::optional<std::int64_t>& winerror() const { return info_.winerror; }
  const std::optional<int>& errno_value() const { return info_.errno_value; }
  const std::optional<std::string>& filename() const { return info_.filename; }
  const std::optional<std::string>& filename2() const { return info_.filename2; }
  const OsErrorInfo& info() const { return info_; }

  OsError& with_cause(std::exception_ptr cause) {
    set_cause(std::move(cause));
    return *this;
  }
  OsError& without_context() {
    hide_context();
    return *this;
  }

 private:
  OsErrorInfo info_;
};

OLVA_ERROR_KIND(AccessDenied, OsError);
// A registry key or value that does not exist (Windows code 2).
OLVA_ERROR_KIND(NotFoundError, OsError);

// Whether an OsError with these codes is an AccessDenied: errno EACCES or
// EPERM, or a Windows code that errno_for_winerror maps to EACCES (5, 32,
// 33, 19, 65, ...).
bool is_access_denied(const OsErrorInfo& info);

// Throws an OsError (or AccessDenied) for an errno value, with a message of
// the form "[Errno 2] No such file or directory: 'name'".
[[noreturn]] void throw_errno(int errno_value, const std::string& filename = {},
                              const std::string& filename2 = {},
                              std::source_location where = std::source_location::current());

// The POSIX-style error number that a Windows error code stands for, as the
// C runtime maps it: 5, 32, 33, 19 (write-protected) or 65 (network access
// denied) give EACCES, 2 and 3 ENOENT, 112 ENOSPC; unknown codes EINVAL.
int errno_for_winerror(std::int64_t code);

// Throws an OsError (or AccessDenied) for a Windows error code with the
// system's text for it, in the form "[WinError 5] Access is denied: 'name'".
// Its errno is errno_for_winerror(code).
[[noreturn]] void throw_winerror(std::int64_t code, const std::string& system_text,
                                 const std::string& filename = {},
                                 const std::string& filename2 = {},
                                 std::source_location where = std::source_location::current());

// Throws an OsError (or AccessDenied) for a code of std::system_category():
// an errno value on POSIX, a Windows error code on Windows. Defined with the
// platform's file helpers.
[[noreturn]] void throw_system_code(int code, const std::string& filename = {},
                                    const std::string& filename2 = {},
                                    std::source_location where = std::source_location::current());

// Rethrows a std::filesystem::filesystem_error (or any std::system_error)
// held in `error` as an OsError with its codes and paths (as UTF-8), thrown
// from `where`; other errors are rethrown unchanged.
[[noreturn]] void rethrow_as_os_error(std::exception_ptr error,
                                      std::source_location where = std::source_location::current());

// Runs `work`, turning std::filesystem / std::system_error failures into
// OsErrors that name the os_call line as where they were thrown. The one
// place where standard-library errors become ours.
template <class Work>
decltype(auto) os_call(Work&& work, std::source_location where = std::source_location::current()) {
  try {
    return work();
  } catch (const Error&) {
    throw;
  } catch (const std::system_error&) {
    rethrow_as_os_error(std::current_exception(), where);
  }
}

// Runs `work` on the one file `name`; a failure it throws names that file
// before its message, keeping its kind. Among hundreds of files "parse
// error at line 4" says nothing. An OsError names its paths already.
template <class Work>
decltype(auto) naming_file(std::string_view name, Work&& work) {
  try {
    return work();
  } catch (OsError&) {
    throw;
  } catch (Error& error) {
    error.name_file(name);
    throw;
  }
}

// The error object held by `error`, or nullptr when it is not an olva::Error.
// The pointer stays valid for as long as `error` does.
const Error* as_error(const std::exception_ptr& error) noexcept;
Error* as_mutable_error(const std::exception_ptr& error) noexcept;
// The std::exception held by `error`, or nullptr for anything else.
const std::exception* as_std_exception(const std::exception_ptr& error) noexcept;

// The error, then repeatedly its cause, or else its context unless hidden;
// outermost first, each object once, so a cyclic chain still ends. The
// pointers stay valid for as long as `error` does.
std::vector<const std::exception*> error_chain(const std::exception& error);

// The kind name of any exception: kind_name() for ours, a fixed name for the
// standard library's.
std::string kind_name_of(const std::exception& error);
// The message text of any exception: message() for ours, what() otherwise.
std::string message_of(const std::exception& error);

// The words that open the refusal of a running SOLIDWORKS; the user's
// message and the statistics recognise the refusal by them inside messages.
inline constexpr std::string_view SOLIDWORKS_RUNNING = "SOLIDWORKS is running";

}  // namespace olva
