# Cross build for 64-bit Windows with Debian's MinGW-w64 (the POSIX thread
# model, which std::thread and std::mutex need).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(OLVA_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${OLVA_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OLVA_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${OLVA_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${OLVA_MINGW_PREFIX})
# The third-party libraries that scripts/windows-deps cross-built. An
# environment variable, because try_compile projects see it too.
if(DEFINED ENV{OLVA_WINDOWS_DEPS})
  list(PREPEND CMAKE_FIND_ROOT_PATH $ENV{OLVA_WINDOWS_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
