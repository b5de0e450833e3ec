// The desktop's own services, as far as a POSIX system has them without a
// GUI toolkit.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/platform.h"

namespace olva::platform {

void show_in_folder(const fs::path& file) noexcept {
  const std::string folder = file.parent_path().empty() ? "." : file.parent_path().string();
  // Started from a grandchild, so that no zombie waits for this process
  // and the file manager outlives it.
  const pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    if (::fork() == 0) {
      ::execlp("xdg-open", "xdg-open", folder.c_str(), static_cast<char*>(nullptr));
    }
    ::_exit(0);
  }
  if (child > 0) ::waitpid(child, nullptr, 0);
}

bool graphical_session() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const auto value = environment_variable(name);
    if (value && !value->empty()) return true;
  }
  return false;
}

void declare_dpi_aware() noexcept {}

bool show_error_box(const std::string&, const std::string&) noexcept {
  return false;
}

}  // namespace olva::platform
