// The child process that the Windows tests of the platform layer start:
//   echo FILE ARG...  writes the arguments as the C runtime split them to
//                     FILE.crt and as CommandLineToArgvW split them to
//                     FILE.shell, each as UTF-8 ended by a NUL byte
//   lock NAME         exits 0 when it took the named lock, 1 when refused
//   hold NAME FILE    takes the named lock, creates FILE to say so, and
//                     keeps the lock until it is ended (exit 1 when refused)
//   wait              stays until it is ended
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/platform.h"

namespace {

std::string utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.pop_back();  // the terminator
  return out;
}

bool write_arguments(const std::wstring& file, int count, wchar_t** arguments) {
  std::ofstream out(std::filesystem::path(file), std::ios::binary);
  for (int i = 3; i < count; ++i) out << utf8(arguments[i]) << '\0';
  return static_cast<bool>(out);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  const std::wstring mode = argv[1];
  if (mode == L"echo" && argc >= 3) {
    int shell_count = 0;
    wchar_t** shell = CommandLineToArgvW(GetCommandLineW(), &shell_count);
    if (shell == nullptr) return 2;
    const bool written = write_arguments(std::wstring(argv[2]) + L".crt", argc, argv) &&
                         write_arguments(std::wstring(argv[2]) + L".shell", shell_count, shell);
    LocalFree(shell);
    return written ? 0 : 2;
  }
  if (mode == L"lock" && argc == 3) {
    try {
      return olva::platform::try_lock(utf8(argv[2]), {}) ? 0 : 1;
    } catch (...) {
      return 2;
    }
  }
  if (mode == L"hold" && argc == 4) {
    try {
      const auto lock = olva::platform::try_lock(utf8(argv[2]), {});
      if (!lock) return 1;
      std::ofstream(std::filesystem::path(argv[3])) << "held\n";
      Sleep(INFINITE);
    } catch (...) {
      return 2;
    }
  }
  if (mode == L"wait") {
    Sleep(INFINITE);
    return 0;
  }
  return 2;
}
