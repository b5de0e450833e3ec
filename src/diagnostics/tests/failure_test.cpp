// Failure records, phases and the sharing-conflict test.
#include <gmock/gmock.h>

#include <fstream>
#include <stdexcept>

#include "base/errors.h"
#include "diagnostics/tests/diagnostics_fixture.h"

namespace olva::desktop_diagnostics::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

OsErrorInfo os_info(std::optional<std::int64_t> winerror, std::optional<int> errno_value,
                    std::optional<std::string> filename = std::nullopt,
                    std::optional<std::string> filename2 = std::nullopt) {
  OsErrorInfo info;
  info.winerror = winerror;
  info.errno_value = errno_value;
  info.filename = std::move(filename);
  info.filename2 = std::move(filename2);
  return info;
}

class FailureTest : public DiagnosticsTest {
 protected:
  void SetUp() override {
    DiagnosticsTest::SetUp();
    session_ = start_in(root() / "logs");
    existing_ = root() / "b-existing.dll";
    std::ofstream(existing_) << "abc";
  }

  std::shared_ptr<Session> session_;
  fs::path existing_;
};

TEST_F(FailureTest, RecordListsTheChainAnnotationsAndPaths) {
  const fs::path missing = root() / "a-missing.dll";
  const auto innermost = std::make_exception_ptr(
      AccessDenied("[WinError 5] Access is denied", os_info(5, 13, files::path_text(existing_))));
  const auto middle = std::make_exception_ptr(
      OsError("[Errno 2] No such file or directory",
              os_info(std::nullopt, 2, files::path_text(missing), files::path_text(existing_)))
          .with_cause(innermost));
  const int outer_line = __LINE__ + 1;
  ValidationError outer("Could not replace C:\\Users\\Name\\x");
  outer.with_cause(middle);
  outer.recovery = "restored";
  outer.resources_done = true;

  session_->failure(outer, "demo.failed", {{"recovery", "from caller"}, {"target", "T"}});

  const Json entry = session_->events().back();
  EXPECT_THAT(keys_of(entry), ElementsAre("time_utc", "event", "errors", "access_probe", "recovery",
                                          "resources_done", "traceback", "paths", "target"));
  EXPECT_EQ(entry["event"], "demo.failed");
  const Json expected_errors = Json::parse(R"([
    {"type": "ValidationError", "message": "Could not replace %USERPROFILE%\\x", "errno": null,
     "winerror": null, "filename": null, "filename2": null, "phase": null},
    {"type": "OsError", "message": "[Errno 2] No such file or directory", "errno": 2,
     "winerror": null, "filename": "MISSING", "filename2": "EXISTING", "phase": null},
    {"type": "AccessDenied", "message": "[WinError 5] Access is denied", "errno": 13,
     "winerror": 5, "filename": "EXISTING", "filename2": null, "phase": null}
  ])");
  Json errors = entry["errors"];
  for (Json& error : errors) {
    for (const char* key : {"filename", "filename2"}) {
      if (error[key] == files::path_text(missing)) error[key] = "MISSING";
      if (error[key] == files::path_text(existing_)) error[key] = "EXISTING";
    }
  }
  EXPECT_EQ(errors, expected_errors);
  EXPECT_TRUE(entry["access_probe"].is_null());
  EXPECT_EQ(entry["recovery"], "from caller");
  EXPECT_EQ(entry["resources_done"], true);
  EXPECT_EQ(entry["target"], "T");

  // Every distinct file name once, in code-point order, with its metadata.
  ASSERT_EQ(entry["paths"].size(), 2u);
  const Json& absent = entry["paths"][0];
  EXPECT_THAT(keys_of(absent), ElementsAre("path", "stat_error", "winerror"));
  EXPECT_EQ(absent["path"], files::path_text(missing));
  EXPECT_THAT(absent["stat_error"].get<std::string>(), HasSubstr("[Errno 2]"));
  EXPECT_TRUE(absent["winerror"].is_null());
  EXPECT_EQ(entry["paths"][1], (Json{{"path", files::path_text(existing_)},
                                     {"exists", true},
                                     {"size", 3},
                                     {"attributes", nullptr},
                                     {"readonly", false}}));

  const std::string traceback = entry["traceback"];
  const std::size_t first = traceback.find("ValidationError: Could not replace");
  const std::size_t second = traceback.find("Caused by OsError: [Errno 2]");
  const std::size_t third = traceback.find("Caused by AccessDenied: [WinError 5]");
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_NE(third, std::string::npos);
  EXPECT_THAT(traceback, HasSubstr("failure_test.cpp:" + std::to_string(outer_line)));

  Json expected_last = entry;
  expected_last.erase("time_utc");
  expected_last.erase("event");
  EXPECT_EQ(session_->last_error(), expected_last);
}

TEST_F(FailureTest, ChainEndsAtARepeatAndFollowsHandledErrors) {
  const auto looped = std::make_exception_ptr(ValidationError("loop"));
  Error* self = as_mutable_error(looped);
  self->set_cause(looped);
  EXPECT_EQ(failure_details(*self)["errors"].size(), 1u);
  self->set_cause(nullptr);  // the cycle would keep the error alive forever

  try {
    try {
      throw std::runtime_error("disk gone");
    } catch (const std::exception&) {
      throw ValidationError("Could not save");
    }
  } catch (const ValidationError& error) {
    const Json details = failure_details(error);
    ASSERT_EQ(details["errors"].size(), 2u);
    EXPECT_EQ(details["errors"][1]["type"], "Exception");
    EXPECT_EQ(details["errors"][1]["message"], "disk gone");
    EXPECT_THAT(details["traceback"].get<std::string>(),
                HasSubstr("While handling Exception: disk gone"));
  }
}

TEST_F(FailureTest, NestedPhasesLogOneFailurePerPhaseInnermostFirst) {
  const std::size_t before = session_->events().size();
  try {
    phase("outer", {{"target", "T"}}, [] {
      phase("middle", [] { traced("inner", []() -> int { throw ValidationError("deep"); }); });
    });
    FAIL() << "the error must pass on";
  } catch (const ValidationError& error) {
    EXPECT_EQ(error.message(), "deep");
    EXPECT_EQ(error.phase, "inner");
  }

  EXPECT_THAT(names_since(*session_, before),
              ElementsAre("outer.started", "middle.started", "inner.started", "inner.failed",
                          "middle.failed", "outer.failed"));
  const std::vector<Json> events = session_->events();
  for (std::size_t i = before + 3; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["errors"][0]["phase"], "inner") << events[i]["event"];
  }
  const Json& outer_failed = events.back();
  EXPECT_THAT(keys_of(outer_failed),
              ElementsAre("time_utc", "event", "errors", "access_probe", "recovery",
                          "resources_done", "traceback", "paths", "target"));
  EXPECT_EQ(events[before]["target"], "T");
}

TEST_F(FailureTest, PhaseKeepsANamedPhaseAndReturnsResults) {
  for (const std::optional<std::string>& initial :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("elevation")}) {
    ValidationError error("refused");
    error.phase = initial;
    try {
      phase("action", [&] { throw error; });
    } catch (const ValidationError& passed) {
      EXPECT_EQ(passed.phase, initial && !initial->empty() ? *initial : "action");
    }
  }

  const std::size_t before = session_->events().size();
  EXPECT_EQ(phase("calc", {{"k", 1}}, [] { return 42; }), 42);
  int runs = 0;
  phase("step", [&] { ++runs; });
  EXPECT_EQ(runs, 1);
  const std::vector<Json> events = session_->events();
  ASSERT_EQ(events.size(), before + 4);
  EXPECT_EQ(events[before + 1]["event"], "calc.completed");
  EXPECT_EQ(events[before + 1]["k"], 1);
  EXPECT_EQ(events[before + 3]["event"], "step.completed");
}

TEST_F(FailureTest, SharingErrorByCodeAndProbe) {
  struct Case {
    const char* label;
    std::optional<std::int64_t> winerror;
    bool with_file;
    bool as_destination;
    bool expected;
    bool probed;
  };
  const Case cases[] = {
      {"sharing violation", 32, false, false, true, false},
      {"lock violation", 33, false, false, true, false},
      {"access denied, no file", 5, false, false, false, false},
      // The probe runs but gives nothing on this system.
      {"access denied, file name", 5, true, false, false, true},
      {"access denied, destination", 5, false, true, false, true},
      {"other code", 2, true, false, false, false},
      {"no code", std::nullopt, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    OsError error("failed",
                  os_info(c.winerror, std::nullopt,
                          c.with_file ? std::optional(files::path_text(existing_)) : std::nullopt));
    const std::optional<fs::path> destination =
        c.as_destination ? std::optional<fs::path>(existing_) : std::nullopt;
    EXPECT_EQ(sharing_error(error, destination), c.expected);
    EXPECT_EQ(error.access_probe.is_set(), c.probed);
    EXPECT_EQ(error.access_probe.result(), std::nullopt);
  }

  ValidationError not_os("refused");
  EXPECT_FALSE(sharing_error(not_os));
  EXPECT_FALSE(not_os.access_probe.is_set());
}

TEST_F(FailureTest, AnEarlierProbeIsTrustedAndShownInTheRecord) {
  OsError error("[WinError 5] Access is denied",
                os_info(5, std::nullopt, files::path_text(existing_)));
  error.access_probe.set(ProbeResult{"C:\\Users\\Name\\held.dll", 32});

  EXPECT_TRUE(sharing_error(error));
  EXPECT_EQ(error.access_probe.result(), (ProbeResult{"C:\\Users\\Name\\held.dll", 32}));

  failure(error);
  const Json entry = session_->events().back();
  EXPECT_EQ(entry["event"], "operation.failed");
  EXPECT_EQ(entry["access_probe"], (Json{{"path", "%USERPROFILE%\\held.dll"}, {"winerror", 32}}));
}

}  // namespace
}  // namespace olva::desktop_diagnostics::testing
