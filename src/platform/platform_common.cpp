// The parts of the platform layer that are the same on every system.
#include <mutex>

#include "base/files.h"
#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace olva::platform {
namespace {

std::mutex seam_mutex;
std::function<std::vector<std::string>()> process_names_seam;

}  // namespace

std::vector<std::string> process_names() {
  std::function<std::vector<std::string>()> replacement;
  {
    std::lock_guard lock(seam_mutex);
    replacement = process_names_seam;
  }
  // Called outside the lock so that a replacement may itself ask for the
  // real list or swap the seam.
  if (replacement) return replacement();
  return detail::system_process_names();
}

std::optional<fs::path> local_app_data() {
  const std::optional<std::string> local = environment_variable("LOCALAPPDATA");
  if (!local || local->empty()) return std::nullopt;
  return files::path_from_text(*local);
}

void set_process_names_for_tests(std::function<std::vector<std::string>()> names) {
  std::lock_guard lock(seam_mutex);
  process_names_seam = std::move(names);
}

namespace detail {

std::string compiler_description() {
  std::string text;
#if defined(__clang__)
  text = "Clang " __clang_version__;
#elif defined(__GNUC__)
  text = "GCC " __VERSION__;
#elif defined(_MSC_VER)
  text = "MSVC " + std::to_string(_MSC_FULL_VER);
#else
  text = "unknown compiler";
#endif
  while (!text.empty() && text.back() == ' ') text.pop_back();
#if defined(_LIBCPP_VERSION)
  text += " libc++ " + std::to_string(_LIBCPP_VERSION);
#elif defined(__GLIBCXX__)
  text += " libstdc++ " + std::to_string(__GLIBCXX__);
#elif defined(_MSVC_STL_VERSION)
  text += " MSVC STL " + std::to_string(_MSVC_STL_VERSION);
#endif
  return text;
}

}  // namespace detail
}  // namespace olva::platform
