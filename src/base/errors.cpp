/*
 * Turns operating system failures into the program's own exceptions, and reads such exceptions
 * back for reporting. An errno or a Windows code becomes message text plus an OsErrorInfo, and
 * that info decides whether AccessDenied or a plain OsError is thrown. Standard-library system
 * errors are unpacked and sent down the same route. Errors constructed while another exception is
 * being handled keep it as their context, and error_chain later follows these links, together with
 * explicit causes, from the newest failure back to the oldest.
 */
#include "base/errors.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <unordered_set>

#include "base/files.h"

namespace olva {

// Outside a catch block current_exception() is null and the context stays empty. Inside one it
// holds the exception being handled, so the place of construction matters, not only the place of
// the throw.
Error::Error(std::string message, std::source_location where)
    : message_(std::move(message)), context_(std::current_exception()), where_(where) {}

OsError::OsError(std::string message, OsErrorInfo info, std::source_location where)
    : Error(std::move(message), where), info_(std::move(info)) {}

// Either code is enough. A Windows code of 32 with no errno counts as denied, because
// errno_for_winerror puts 19 to 36 under EACCES. EPERM is tested only on the errno, since the
// table never yields it.
bool is_access_denied(const OsErrorInfo& info) {
  if (info.errno_value && (*info.errno_value == EACCES || *info.errno_value == EPERM)) return true;
  // A Windows code alone is classified by the one code table below.
  return info.winerror && errno_for_winerror(*info.winerror) == EACCES;
}

namespace {

// The second name is shown only after a first one, as in "text: 'a' -> 'b'".
std::string with_names(std::string text, const std::string& filename,
                       const std::string& filename2) {
  if (!filename.empty()) {
    text += ": '" + filename + "'";
    if (!filename2.empty()) text += " -> '" + filename2 + "'";
  }
  return text;
}

// Empty names stay unset in the info, so a reader can tell "no file involved" from a name.
OsErrorInfo make_info(std::optional<std::int64_t> winerror, std::optional<int> errno_value,
                      const std::string& filename, const std::string& filename2) {
  OsErrorInfo info;
  info.winerror = winerror;
  info.errno_value = errno_value;
  if (!filename.empty()) info.filename = filename;
  if (!filename2.empty()) info.filename2 = filename2;
  return info;
}

// The type is chosen here from the codes alone, so a caller can catch AccessDenied without looking
// at numbers.
[[noreturn]] void throw_os(std::string message, OsErrorInfo info, std::source_location where) {
  if (is_access_denied(info)) throw AccessDenied(std::move(message), std::move(info), where);
  throw OsError(std::move(message), std::move(info), where);
}

}  // namespace

int errno_for_winerror(std::int64_t code) {
  // The C runtime's mapping, so that a Windows failure is classified by the
  // same errno as the POSIX one (access denied, missing file, disk full, ...).
  struct Mapping {
    std::int64_t code;
    int errno_value;
  };
  static constexpr Mapping mappings[] = {
      {2, ENOENT},   {3, ENOENT},   {15, ENOENT},     {18, ENOENT},   {53, ENOENT},   {67, ENOENT},
      {161, ENOENT}, {206, ENOENT}, {5, EACCES},      {16, EACCES},   {65, EACCES},   {82, EACCES},
      {83, EACCES},  {108, EACCES}, {132, EACCES},    {158, EACCES},  {167, EACCES},  {80, EEXIST},
      {183, EEXIST}, {4, EMFILE},   {6, EBADF},       {114, EBADF},   {130, EBADF},   {7, ENOMEM},
      {8, ENOMEM},   {9, ENOMEM},   {1816, ENOMEM},   {10, E2BIG},    {11, ENOEXEC},  {17, EXDEV},
      {89, EAGAIN},  {164, EAGAIN}, {215, EAGAIN},    {109, EPIPE},   {232, EPIPE},   {112, ENOSPC},
      {128, ECHILD}, {129, ECHILD}, {145, ENOTEMPTY}, {267, ENOTDIR}, {1113, EILSEQ},
  };
  // Codes listed in the table are settled first; the ranges below catch unlisted ones, for example
  // 193, which becomes ENOEXEC.
  for (const auto& mapping : mappings) {
    if (mapping.code == code) return mapping.errno_value;
  }
  // Write protection, sharing and lock conflicts and their neighbours.
  if (code >= 19 && code <= 36) return EACCES;
  // Damaged or foreign executable images.
  if (code >= 188 && code <= 202) return ENOEXEC;
  // An unknown code still gets an errno, so callers need no separate case for "not mapped".
  return EINVAL;
}

void throw_errno(int errno_value, const std::string& filename, const std::string& filename2,
                 std::source_location where) {
  std::string text = "[Errno " + std::to_string(errno_value) + "] " + std::strerror(errno_value);
  throw_os(with_names(std::move(text), filename, filename2),
           make_info(std::nullopt, errno_value, filename, filename2), where);
}

// Both codes are kept: 5 is shown as "[WinError 5]" while the info also carries EACCES, which
// makes throw_os raise AccessDenied.
void throw_winerror(std::int64_t code, const std::string& system_text,
                    const std::string& filename, const std::string& filename2,
                    std::source_location where) {
  std::string text = "[WinError " + std::to_string(code) + "] " + system_text;
  throw_os(with_names(std::move(text), filename, filename2),
           make_info(code, errno_for_winerror(code), filename, filename2), where);
}

namespace {

// Rethrowing is the way to learn the type behind an exception_ptr, which must not be null here.
// Exceptions that match neither handler, such as one of our own or bad_alloc, leave unchanged. The
// filesystem_error handler has to come first: it derives from system_error, and the general
// handler would lose the paths.
[[noreturn]] void convert_system_error(std::exception_ptr error, std::source_location where) {
  try {
    std::rethrow_exception(error);
  } catch (const std::filesystem::filesystem_error& e) {
    const auto& code = e.code();
    // UTF-8 whatever the platform: string() would use the ANSI code page on Windows.
    const std::string name1 = files::path_text(e.path1());
    const std::string name2 = files::path_text(e.path2());
    // The category says how to read the number: a generic value is an errno, a system value is the
    // platform's own code.
    if (code.category() == std::generic_category()) throw_errno(code.value(), name1, name2, where);
    if (code.category() == std::system_category()) {
      throw_system_code(code.value(), name1, name2, where);
    }
    // A code of any other category has no number that could be classified, so the info carries
    // only the names and the type is a plain OsError.
    throw OsError(with_names(code.message(), name1, name2), make_info({}, {}, name1, name2), where);
  } catch (const std::system_error& e) {
    const auto& code = e.code();
    if (code.category() == std::generic_category()) throw_errno(code.value(), {}, {}, where);
    if (code.category() == std::system_category()) throw_system_code(code.value(), {}, {}, where);
    throw OsError(e.what(), {}, where);
  }
}

}  // namespace

void rethrow_as_os_error(std::exception_ptr error, std::source_location where) {
  try {
    // This call always throws. The new error is built inside a handler and has therefore captured
    // the standard-library error as its context, which is what gets hidden below.
    convert_system_error(error, where);
  } catch (Error& converted) {
    // The standard-library error is the same failure, not an earlier one. One
    // of ours passes through untouched.
    if (&converted != as_error(error)) converted.hide_context();
    throw;
  }
}

const Error* as_error(const std::exception_ptr& error) noexcept {
  return as_mutable_error(error);
}

// The pointer refers to an exception owned elsewhere, so the caller must keep the exception_ptr
// alive while using it. Null and foreign exceptions both give nullptr, and the catch-all keeps the
// noexcept promise.
Error* as_mutable_error(const std::exception_ptr& error) noexcept {
  if (!error) return nullptr;
  try {
    std::rethrow_exception(error);
  } catch (Error& e) {
    return &e;
  } catch (...) {
    return nullptr;
  }
}

const std::exception* as_std_exception(const std::exception_ptr& error) noexcept {
  if (!error) return nullptr;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return &e;
  } catch (...) {
    return nullptr;
  }
}

// The result starts with the error itself and holds borrowed pointers, usable only while that
// error lives.
std::vector<const std::exception*> error_chain(const std::exception& error) {
  std::vector<const std::exception*> chain;
  std::unordered_set<const std::exception*> seen;
  const std::exception* current = &error;
  // The set of visited addresses ends the walk if the links ever form a loop.
  while (current && seen.insert(current).second) {
    chain.push_back(current);
    const auto* ours = dynamic_cast<const Error*>(current);
    if (!ours) break;
    // An explicit cause takes precedence: an error with cause B and context C continues with B,
    // and C is left out. A linked exception not derived from std::exception comes back as nullptr
    // and ends the chain.
    if (ours->cause()) {
      current = as_std_exception(ours->cause());
    } else if (ours->context() && !ours->context_hidden()) {
      current = as_std_exception(ours->context());
    } else {
      current = nullptr;
    }
  }
  return chain;
}

// Our own kinds are tested first, then standard types by base class, so a filesystem_error is also
// reported as "OsError".
std::string kind_name_of(const std::exception& error) {
  if (const auto* ours = dynamic_cast<const Error*>(&error)) return ours->kind_name();
  if (dynamic_cast<const std::bad_alloc*>(&error)) return "MemoryError";
  if (dynamic_cast<const std::system_error*>(&error)) return "OsError";
  return "Exception";
}

std::string message_of(const std::exception& error) {
  if (const auto* ours = dynamic_cast<const Error*>(&error)) return ours->message();
  return error.what();
}

}  // namespace olva
