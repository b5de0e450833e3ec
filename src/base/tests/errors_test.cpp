/*
 * Checks how errors keep their kind, link to causes and contexts, carry notes, and arise from
 * system codes or filesystem failures. Most tests throw inside captured(), which hands the
 * exception back as a pointer; they then read the object through as_error or rethrow it to see
 * which handler takes it. Chains are compared as lists of messages, so one comparison covers both
 * order and length. References obtained from as_error point into the captured exception, so its
 * pointer has to stay in scope while they are used.
 */
#include "base/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace olva {
namespace {

namespace fs = std::filesystem;

// Runs the callable and keeps its exception alive beyond the handler. The callable runs outside
// this function's handler, so an error it throws has a context only if a handler was already
// active around the throw. When nothing is thrown, the test is marked failed and the result is
// null.
std::exception_ptr captured(const std::function<void()>& thrower) {
  try {
    thrower();
  } catch (...) {
    return std::current_exception();
  }
  // FAIL() contains a bare return and cannot be used in a function that returns a value.
  ADD_FAILURE() << "nothing was thrown";
  return nullptr;
}

std::vector<std::string> messages(const std::exception& error) {
  std::vector<std::string> out;
  for (const auto* item : error_chain(error)) out.emplace_back(item->what());
  return out;
}

// The compiler records the path as the build passed it, so only the last component can be
// compared.
std::string file_name_of(const std::source_location& where) {
  return fs::path(where.file_name()).filename().string();
}

// A throw expression copies the static type of its operand. If with_cause returned a reference to
// a base class, the thrown object would be cut down to that base and the handler for the concrete
// kind would not match.
TEST(ErrorKinds, WithCauseKeepsTheThrownKind) {
  auto error = captured([] {
    try {
      throw ValidationError("inner");
    } catch (...) {
      throw OnlineError("outer").with_cause(std::current_exception());
    }
  });
  try {
    std::rethrow_exception(error);
  } catch (const OnlineError& e) {
    EXPECT_STREQ(e.kind_name(), "OnlineError");
    ASSERT_NE(as_error(e.cause()), nullptr);
    EXPECT_EQ(as_error(e.cause())->message(), "inner");
  } catch (...) {
    FAIL() << "the kind was lost";
  }

  // The OsError branch has its own with_cause; the concrete kind must survive there too.
  auto denied = captured([] {
    // The info's fields are, in order, the Windows code, the errno value and the two file names.
    // Chaining without_context after with_cause checks that both calls keep the concrete type.
    throw AccessDenied("denied", OsErrorInfo{{}, EACCES, "f", {}})
        .with_cause(std::make_exception_ptr(std::runtime_error("low")))
        .without_context();
  });
  try {
    std::rethrow_exception(denied);
  } catch (const AccessDenied& e) {
    EXPECT_STREQ(e.kind_name(), "AccessDenied");
    EXPECT_EQ(e.errno_value(), EACCES);
    EXPECT_EQ(e.filename(), "f");
  } catch (...) {
    FAIL() << "the kind was lost";
  }
}

// Each EXPECT_NO_THROW passes only if the inner handler takes the error. A kind that does not
// derive from the named base escapes the inner try and fails the check.
TEST(ErrorKinds, HierarchyAndNames) {
  // Callers catch by base kind: these relations decide which handler runs.
  EXPECT_NO_THROW(try { throw DecodingError("x"); } catch (const ValidationError&){});
  EXPECT_NO_THROW(try { throw ReportSendError("x"); } catch (const ValidationError&){});
  EXPECT_NO_THROW(try { throw NotFoundError("x"); } catch (const OsError&){});
  EXPECT_NO_THROW(try { throw AccessDenied("x"); } catch (const OsError&){});
  for (const auto& error :
       {captured([] { throw StructureError("x"); }), captured([] { throw XmlSyntaxError("x"); }),
        captured([] { throw ConsistencyError("x"); }), captured([] { throw OnlineError("x"); })}) {
    // The ValidationError handler comes first, so it would win if one of these kinds derived from
    // it. The empty Error handler is the expected way out.
    try {
      std::rethrow_exception(error);
    } catch (const ValidationError& e) {
      ADD_FAILURE() << e.kind_name() << " must not be a ValidationError";
    } catch (const Error&) {
    }
  }

  // Kinds of this library report their own names. Foreign exceptions are sorted into broader ones:
  // a plain runtime_error is "Exception", while bad_alloc and filesystem_error have their own
  // mapping.
  EXPECT_EQ(kind_name_of(DecodingError("x")), "DecodingError");
  EXPECT_EQ(kind_name_of(ReportSendError("x")), "ReportSendError");
  EXPECT_EQ(kind_name_of(std::runtime_error("x")), "Exception");
  EXPECT_EQ(kind_name_of(std::bad_alloc()), "MemoryError");
  EXPECT_EQ(kind_name_of(fs::filesystem_error("x", std::make_error_code(std::errc::io_error))),
            "OsError");
}

TEST(ErrorContext, CapturedOnlyInsideACatchBlock) {
  EXPECT_FALSE(ValidationError("outside").context());

  // Declared outside the try so that the first error can still be examined once its handler has
  // ended.
  std::exception_ptr context;
  try {
    throw OsError("first");
  } catch (...) {
    // The error is only constructed, never thrown, which shows that the context is taken at
    // construction.
    ValidationError second("second");
    context = second.context();
    EXPECT_FALSE(second.context_hidden());
    // With no cause set, the chain goes on to the context.
    EXPECT_EQ(messages(second), (std::vector<std::string>{"second", "first"}));
  }
  ASSERT_NE(as_error(context), nullptr);
  EXPECT_EQ(as_error(context)->message(), "first");

  // After the handler has finished, nothing is being handled any more.
  EXPECT_FALSE(ValidationError("after").context());
}

// The outer error is built inside a handler and so would list "first" as well; without_context has
// to keep it out of the chain.
TEST(ErrorContext, WithoutContextHidesIt) {
  auto error = captured([] {
    try {
      throw OsError("first");
    } catch (...) {
      throw ValidationError("second").without_context();
    }
  });
  const Error& e = *as_error(error);
  EXPECT_TRUE(e.context_hidden());
  EXPECT_EQ(messages(e), (std::vector<std::string>{"second"}));
}

TEST(ErrorChain, FollowsCausesOutermostFirst) {
  auto c = captured([] { throw OsError("C"); });
  // make_exception_ptr also stores the static type it is given, so with_cause must return the
  // concrete kind here too. B is made outside a handler, which leaves the cause as its only link.
  auto b = std::make_exception_ptr(ValidationError("B").with_cause(c));
  auto a = captured([&] { throw OnlineError("A").with_cause(b); });
  EXPECT_EQ(messages(*as_error(a)), (std::vector<std::string>{"A", "B", "C"}));
}

TEST(ErrorChain, CauseIsPreferredOverContext) {
  // Made before the handler below, so it carries no context of its own.
  auto cause = std::make_exception_ptr(ValidationError("cause"));
  auto error = captured([&] {
    try {
      throw OsError("context");
    } catch (...) {
      throw OnlineError("outer").with_cause(cause);
    }
  });
  const Error& e = *as_error(error);
  // Shows that a context was recorded, so its absence from the list below comes from the
  // preference for the cause and not from a missing context.
  ASSERT_TRUE(e.context());
  EXPECT_EQ(messages(e), (std::vector<std::string>{"outer", "cause"}));
}

// A standard exception has a message but no links of its own, so it is listed and ends the chain.
TEST(ErrorChain, EndsAtAForeignException) {
  auto error = captured([] {
    throw OnlineError("outer").with_cause(std::make_exception_ptr(std::runtime_error("plain")));
  });
  EXPECT_EQ(messages(*as_error(error)), (std::vector<std::string>{"outer", "plain"}));

  // A thrown int has no what() to show, so the chain stops before it.
  auto not_std =
      captured([] { throw OnlineError("outer").with_cause(std::make_exception_ptr(7)); });
  EXPECT_EQ(messages(*as_error(not_std)), (std::vector<std::string>{"outer"}));
}

// The links are set after capture, since an error can only point to itself or to a later one once
// both exist. A walk that did not remember the errors it had visited would never end here.
// Starting from B instead of A shows that the list begins with the error asked about.
TEST(ErrorChain, CyclesListEachErrorOnce) {
  auto self = captured([] { throw ValidationError("self"); });
  as_mutable_error(self)->set_cause(self);
  EXPECT_EQ(messages(*as_error(self)), (std::vector<std::string>{"self"}));

  auto a = captured([] { throw ValidationError("A"); });
  auto b = captured([] { throw ValidationError("B"); });
  as_mutable_error(a)->set_cause(b);
  as_mutable_error(b)->set_cause(a);
  EXPECT_EQ(messages(*as_error(a)), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(messages(*as_error(b)), (std::vector<std::string>{"B", "A"}));

  // exception_ptr cycles keep each other alive; break them so nothing leaks.
  as_mutable_error(self)->set_cause(nullptr);
  // One cut is enough for the pair: A no longer holds B, so B goes with its last local pointer and
  // then lets go of A.
  as_mutable_error(a)->set_cause(nullptr);
}

// Each handler catches by non-const reference and uses a bare `throw;`, which passes on the same
// object with its notes. Writing `throw e;` would copy it as a plain Error and lose the OsError
// kind.
TEST(ErrorAnnotations, TravelWithTheRethrownObject) {
  auto error = captured([] {
    try {
      try {
        throw OsError("failed");
      } catch (Error& e) {
        e.phase = "transaction.commit";
        // Records that the probe ran and found nothing, which the end of the test tells apart from
        // a probe that was never set.
        e.access_probe.set(std::nullopt);
        throw;
      }
    } catch (Error& e) {
      e.recovery = "restored";
      e.resources_done = true;
      throw;
    }
  });
  const Error& e = *as_error(error);
  EXPECT_EQ(e.phase, "transaction.commit");
  EXPECT_EQ(e.recovery, "restored");
  EXPECT_TRUE(e.resources_done);
  EXPECT_TRUE(e.access_probe.is_set());
  EXPECT_FALSE(e.access_probe.result().has_value());
}

// result() is empty both before a probe and after one that found nothing, so is_set() is needed to
// tell these two states apart.
TEST(ErrorAnnotations, AccessProbeHasThreeStates) {
  AccessProbe never;
  EXPECT_FALSE(never.is_set());
  EXPECT_FALSE(never.result().has_value());

  AccessProbe nothing;
  nothing.set(std::nullopt);
  EXPECT_TRUE(nothing.is_set());
  EXPECT_FALSE(nothing.result().has_value());

  AccessProbe found;
  found.set(ProbeResult{"C:/sw/lang/english/sldresu.dll", 32});
  EXPECT_TRUE(found.is_set());
  EXPECT_EQ(found.result(), (ProbeResult{"C:/sw/lang/english/sldresu.dll", 32}));
}

// Each row pairs an error with the `__LINE__` of its own source line, so a row must not be
// wrapped. The rows include helpers that throw on the caller's behalf; for these the location must
// be the call, not a line within the helper.
TEST(ErrorWhere, NamesTheThrowingLine) {
  struct Case {
    std::exception_ptr error;
    int line;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {captured([] { throw ValidationError("x"); }), __LINE__},
      {captured([] { throw OsError("x", OsErrorInfo{}); }), __LINE__},
      {captured([] { throw AccessDenied("x"); }), __LINE__},
      {captured([] { throw OnlineError("x").with_cause(nullptr); }), __LINE__},
      {captured([] { throw_errno(ENOENT, "f"); }), __LINE__},
      {captured([] { throw_winerror(5, "Access is denied", "f"); }), __LINE__},
  };
  // clang-format on
  for (const auto& c : cases) {
    const Error& e = *as_error(c.error);
    EXPECT_EQ(file_name_of(e.where()), "errors_test.cpp") << e.kind_name();
    EXPECT_EQ(e.where().line(), static_cast<unsigned>(c.line)) << e.kind_name();
  }
}

TEST(OsErrors, ThrowErrnoPicksTheKindAndKeepsTheCodes) {
  struct Case {
    int errno_value;
    bool access_denied;
  };
  for (const Case c : {Case{EACCES, true}, Case{EPERM, true}, Case{ENOENT, false},
                       Case{EEXIST, false}, Case{EISDIR, false}}) {
    auto error = captured([&] { throw_errno(c.errno_value, "a.txt", "b.txt"); });
    const auto* e = dynamic_cast<const OsError*>(as_error(error));
    ASSERT_NE(e, nullptr) << c.errno_value;
    // The cast looks at the type actually thrown, while is_access_denied further down judges the
    // stored codes; the two must agree.
    EXPECT_EQ(dynamic_cast<const AccessDenied*>(e) != nullptr, c.access_denied) << c.errno_value;
    EXPECT_EQ(e->errno_value(), c.errno_value);
    EXPECT_FALSE(e->winerror().has_value());
    EXPECT_EQ(e->filename(), "a.txt");
    EXPECT_EQ(e->filename2(), "b.txt");
    EXPECT_EQ(is_access_denied(e->info()), c.access_denied);
  }

  // With one file name the message ends in that name in quotes, and the second name stays unset.
  auto missing = captured([] { throw_errno(ENOENT, "state.json"); });
  const auto& e = dynamic_cast<const OsError&>(*as_error(missing));
  EXPECT_EQ(e.message(), "[Errno 2] No such file or directory: 'state.json'");
  EXPECT_FALSE(e.filename2().has_value());

  // Without a file name the colon and the quoted part are left out.
  auto unnamed = captured([] { throw_errno(ENOENT); });
  EXPECT_EQ(as_error(unnamed)->message(), "[Errno 2] No such file or directory");
  EXPECT_FALSE(dynamic_cast<const OsError&>(*as_error(unnamed)).filename().has_value());
}

// Only the Windows code is filled in, so the answer cannot come from an errno value.
TEST(OsErrors, ABareWindowsCodeIsClassifiedByTheCodeTable) {
  for (const std::int64_t code : {5, 32, 33, 19, 65}) {
    EXPECT_TRUE(is_access_denied(OsErrorInfo{code, {}, {}, {}})) << code;
  }
  for (const std::int64_t code : {2, 39, 112, 1224}) {
    EXPECT_FALSE(is_access_denied(OsErrorInfo{code, {}, {}, {}})) << code;
  }
}

// Both the kind and the errno value are derived from the Windows code. The codes expected to be
// denied all become EACCES, and 2 and 3 both become ENOENT, so the original code must stay
// readable through winerror().
TEST(OsErrors, ThrowWinerrorMapsCodes) {
  struct Case {
    std::int64_t code;
    bool access_denied;
    int errno_value;
  };
  for (const Case& c : {Case{5, true, EACCES}, Case{32, true, EACCES}, Case{33, true, EACCES},
                        Case{19, true, EACCES}, Case{65, true, EACCES}, Case{2, false, ENOENT},
                        Case{3, false, ENOENT}, Case{183, false, EEXIST}, Case{112, false, ENOSPC},
                        Case{145, false, ENOTEMPTY}, Case{1224, false, EINVAL}}) {
    auto error = captured([&] { throw_winerror(c.code, "System text", "x.dll"); });
    const auto* e = dynamic_cast<const OsError*>(as_error(error));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(dynamic_cast<const AccessDenied*>(e) != nullptr, c.access_denied) << c.code;
    EXPECT_EQ(e->winerror(), c.code);
    EXPECT_EQ(e->errno_value(), c.errno_value) << c.code;
    // The system text is supplied by the test, so the message does not depend on the system's
    // language. Code 5 gives "[WinError 5] System text: 'x.dll'".
    EXPECT_EQ(e->message(), "[WinError " + std::to_string(c.code) + "] System text: 'x.dll'");
  }
}

TEST(OsErrors, OsCallConvertsFilesystemErrorsAndHidesThem) {
  // The rename fails because its source does not exist, so the test relies on nothing having
  // created that path. Both names must survive the conversion.
  const fs::path missing = fs::temp_directory_path() / "olva-base-test-surely-missing";
  const fs::path other = fs::temp_directory_path() / "olva-base-test-other";
  auto error = captured([&] { os_call([&] { fs::rename(missing, other); }); });
  try {
    std::rethrow_exception(error);
  } catch (const OsError& e) {
    EXPECT_STREQ(e.kind_name(), "OsError");
    EXPECT_EQ(e.errno_value(), ENOENT);
    EXPECT_EQ(e.filename(), missing.string());
    EXPECT_EQ(e.filename2(), other.string());
    EXPECT_EQ(e.message(), "[Errno 2] No such file or directory: '" + missing.string() + "' -> '" +
                               other.string() + "'");
    // The filesystem_error that was converted must not appear as a second entry.
    EXPECT_EQ(error_chain(e).size(), 1u);
  } catch (...) {
    FAIL() << "not converted";
  }

  // The location is the os_call, not the conversion inside the library.
  // clang-format off
  auto located = captured([&] { os_call([&] { fs::rename(missing, other); }); }); const auto line = __LINE__;
  // clang-format on
  EXPECT_EQ(file_name_of(as_error(located)->where()), "errors_test.cpp");
  // The call and its `__LINE__` share one source line above, which is why formatting is switched
  // off there.
  EXPECT_EQ(as_error(located)->where().line(), static_cast<unsigned>(line));

  // Even inside a handler the converted error is one failure, not two.
  auto nested = captured([&] {
    try {
      throw ValidationError("earlier");
    } catch (...) {
      os_call([&] { fs::rename(missing, other); });
    }
  });
  // The converted error is created while "earlier" is being handled, yet a chain of one shows that
  // this context is hidden.
  EXPECT_EQ(error_chain(*as_error(nested)).size(), 1u);
}

TEST(OsErrors, OsCallPassesEverythingElseThrough) {
  // The callable's return value comes back through os_call.
  EXPECT_EQ(os_call([] { return 42; }), 42);

  auto ours = captured([] { os_call([] { throw MissingKeyError("key"); }); });
  EXPECT_STREQ(as_error(ours)->kind_name(), "MissingKeyError");

  // One of ours handed to the conversion keeps its context.
  auto with_context = captured([] {
    try {
      throw OsError("first");
    } catch (...) {
      throw ValidationError("second");
    }
  });
  auto rethrown = captured([&] { rethrow_as_os_error(with_context); });
  // Compares addresses: the same object must come out, not a converted copy.
  EXPECT_EQ(as_error(rethrown), as_error(with_context));
  EXPECT_FALSE(as_error(rethrown)->context_hidden());

  auto foreign = captured([] { os_call([] { throw std::runtime_error("plain"); }); });
  // A runtime_error carries no system code and is not converted, so as_error finds none of our
  // kinds while the original text is still readable.
  EXPECT_EQ(as_error(foreign), nullptr);
  EXPECT_STREQ(as_std_exception(foreign)->what(), "plain");

  // A system_error without file names is converted as well, and its code decides the kind:
  // permission_denied is EACCES, hence AccessDenied.
  auto system = captured([] {
    os_call([] { throw std::system_error(std::make_error_code(std::errc::permission_denied)); });
  });
  const auto* denied = dynamic_cast<const AccessDenied*>(as_error(system));
  ASSERT_NE(denied, nullptr);
  EXPECT_EQ(denied->errno_value(), EACCES);
}

}  // namespace
}  // namespace olva
