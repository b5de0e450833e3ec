/*
 * Checks the facts reported about the system: space on a volume, the Windows-only queries, and the
 * description strings. Expected values come from uname, compiler macros or relations between
 * results, as the real figures differ from machine to machine.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "base/files.h"
#include "platform/platform.h"
#include "support/scoped_environment.h"
#include "support/temp_folder.h"

namespace olva::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(VolumeSpaceTest, ReadsTheVolumeOfAnExistingPath) {
  test::TempFolder scratch;
  const auto file = scratch.path() / "file";
  files::write_atomic(file, "x");
  for (const fs::path& path : {fs::path("/"), scratch.path(), file}) {
    SCOPED_TRACE(path.string());
    const VolumeSpace space = volume_space(path);
    EXPECT_GT(space.total_bytes, 0u);
    EXPECT_LE(space.free_bytes, space.total_bytes);
  }
  // Both paths share a volume, so the totals agree; free space is not compared because it can
  // change between the calls.
  const VolumeSpace folder = volume_space(scratch.path());
  const VolumeSpace inside = volume_space(file);
  EXPECT_EQ(folder.total_bytes, inside.total_bytes);
}

TEST(VolumeSpaceTest, MissingPathIsAnOsError) {
  test::TempFolder scratch;
  // Two levels are missing, and the error must name the whole path asked for, not the first
  // missing folder.
  const auto missing = scratch.path() / "missing" / "deeper";
  try {
    volume_space(missing);
    ADD_FAILURE() << "no error";
  } catch (const OsError& error) {
    EXPECT_EQ(error.errno_value(), ENOENT);
    EXPECT_EQ(error.filename(), files::path_text(missing));
    EXPECT_THAT(error.message(), StartsWith("[Errno 2] "));
  }
}

TEST(WindowsOnlyFactsTest, AreAbsentHere) {
  test::TempFolder scratch;
  const auto file = scratch.path() / "file";
  files::write_atomic(file, "x");
  EXPECT_EQ(file_attributes(file), std::nullopt);
  EXPECT_EQ(probe_delete_access(file), std::nullopt);
  // Expected even when the tests run as root.
  EXPECT_EQ(is_elevated(), false);
}

TEST(SystemDescriptionTest, NamesSystemRuntimeAndArchitecture) {
  utsname name{};
  ASSERT_EQ(::uname(&name), 0);
  EXPECT_THAT(os_description(), StartsWith(std::string(name.sysname) + " " + name.release + " #"));
  EXPECT_EQ(architecture(), name.machine);
#if defined(__x86_64__)
  EXPECT_EQ(architecture(), "x86_64");
#endif
#if defined(__GNUC__) && !defined(__clang__)
  // Clang defines __GNUC__ too, so it is excluded here. __VERSION__ is a string literal and joins
  // its neighbours.
  EXPECT_THAT(runtime_description(), StartsWith("GCC " __VERSION__ " libstdc++ "));
#endif
  EXPECT_THAT(runtime_description(), HasSubstr(" glibc 2."));
}

}  // namespace
}  // namespace olva::platform
