# olva_mingw_dll(<name> RC <file.rc> BITS <32|64>)
#
# Builds <name>.dll in the current binary folder from an .rc file through
# scripts/resource-pe (the MinGW resource compiler and linker): a genuine
# resource-only PE DLL to cross-check the PE builder and reader against.
# Adds a target <name> that produces it and sets, in the caller's scope:
#   <name>_PATH   the DLL's path
#   <name>_ERROR  why it cannot be built (empty when it can); tests report it
#                 instead of the DLL being silently absent.
#
# The tools are looked up when the build is configured, so that a missing one
# is reported. A 32-bit DLL uses the i686 tools when installed, else the
# x86-64 resource compiler's pe-i386 output linked by a host ld that has the
# i386pe emulation.
function(olva_mingw_dll name)
  cmake_parse_arguments(D "" "RC;BITS" "" ${ARGN})
  set(dll ${CMAKE_CURRENT_BINARY_DIR}/${name}.dll)
  set(${name}_PATH ${dll} PARENT_SCOPE)
  set(error "")

  find_program(OLVA_MINGW64_WINDRES x86_64-w64-mingw32-windres)
  find_program(OLVA_MINGW64_LD x86_64-w64-mingw32-ld)
  if(D_BITS STREQUAL "64")
    set(windres ${OLVA_MINGW64_WINDRES})
    set(ld ${OLVA_MINGW64_LD})
    if(NOT OLVA_MINGW64_WINDRES OR NOT OLVA_MINGW64_LD)
      set(error "x86_64-w64-mingw32-windres and x86_64-w64-mingw32-ld are needed "
                "(package binutils-mingw-w64-x86-64, installed by scripts/install-deps) and were not "
                "found when the build was configured")
    endif()
  elseif(D_BITS STREQUAL "32")
    find_program(OLVA_MINGW32_WINDRES i686-w64-mingw32-windres)
    find_program(OLVA_MINGW32_LD i686-w64-mingw32-ld)
    if(OLVA_MINGW32_WINDRES AND OLVA_MINGW32_LD)
      set(windres ${OLVA_MINGW32_WINDRES})
      set(ld ${OLVA_MINGW32_LD})
    else()
      set(windres ${OLVA_MINGW64_WINDRES})
      set(ld ${CMAKE_LINKER})
      execute_process(COMMAND ${CMAKE_LINKER} -V OUTPUT_VARIABLE emulations ERROR_QUIET)
      if(NOT OLVA_MINGW64_WINDRES OR NOT emulations MATCHES "i386pe[\n\r ]")
        set(error "a 32-bit PE linker is needed (package binutils-mingw-w64-i686, or a host ld "
                  "with the i386pe emulation) and none was found when the build was configured")
      endif()
    endif()
  else()
    message(FATAL_ERROR "olva_mingw_dll: BITS must be 32 or 64")
  endif()

  string(JOIN "" error ${error})
  set(${name}_ERROR "${error}" PARENT_SCOPE)
  if(error)
    return()
  endif()

  add_custom_command(
    OUTPUT ${dll}
    COMMAND ${CMAKE_COMMAND} -E env WINDRES=${windres} LD=${ld} CC=${CMAKE_C_COMPILER}
            ${PROJECT_SOURCE_DIR}/scripts/resource-pe --bits ${D_BITS} ${D_RC} ${dll}
    DEPENDS ${D_RC} ${PROJECT_SOURCE_DIR}/scripts/resource-pe
    COMMENT "Building resource DLL ${name}.dll from ${D_RC}"
    VERBATIM)
  add_custom_target(${name} DEPENDS ${dll})
endfunction()

# olva_mingw_code_dll(<name> C <file.c> RC <file.rc>)
#
# Builds the 64-bit <name>.dll in the current binary folder from a C source
# and an .rc file with the MinGW C compiler, resource compiler and linker:
# a DLL with code, data and base relocations beside its resources, laid out
# as a linked language DLL is (.reloc after .rsrc). The .rc may include
# <windows.h>: it is preprocessed by the MinGW C compiler. Sets <name>_PATH
# and <name>_ERROR in the caller's scope as olva_mingw_dll does.
function(olva_mingw_code_dll name)
  cmake_parse_arguments(D "" "C;RC" "" ${ARGN})
  set(dll ${CMAKE_CURRENT_BINARY_DIR}/${name}.dll)
  set(object ${CMAKE_CURRENT_BINARY_DIR}/${name}.res.o)
  set(${name}_PATH ${dll} PARENT_SCOPE)

  find_program(OLVA_MINGW64_WINDRES x86_64-w64-mingw32-windres)
  find_program(OLVA_MINGW64_GCC NAMES x86_64-w64-mingw32-gcc x86_64-w64-mingw32-gcc-posix)
  set(error "")
  if(NOT OLVA_MINGW64_WINDRES OR NOT OLVA_MINGW64_GCC)
    set(error "x86_64-w64-mingw32-gcc and x86_64-w64-mingw32-windres are needed (packages "
              "g++-mingw-w64-x86-64-posix and binutils-mingw-w64-x86-64, installed by "
              "scripts/install-deps) and were not found when the build was configured")
  endif()
  string(JOIN "" error ${error})
  set(${name}_ERROR "${error}" PARENT_SCOPE)
  if(error)
    return()
  endif()

  add_custom_command(
    OUTPUT ${object}
    COMMAND ${OLVA_MINGW64_WINDRES} --target=pe-x86-64 --codepage=65001
            --preprocessor=${OLVA_MINGW64_GCC} --preprocessor-arg=-E --preprocessor-arg=-xc
            --preprocessor-arg=-DRC_INVOKED
            --input=${D_RC} --output-format=coff --output=${object}
    DEPENDS ${D_RC}
    COMMENT "Compiling resources of ${name}.dll from ${D_RC}"
    VERBATIM)
  # Stripped, so that no symbol table follows the last section; the
  # relocations stay, as they do in a release build.
  add_custom_command(
    OUTPUT ${dll}
    COMMAND ${OLVA_MINGW64_GCC} -shared -O2 -s -static-libgcc -Wl,--dynamicbase
            -o ${dll} ${D_C} ${object}
    DEPENDS ${D_C} ${object}
    COMMENT "Building DLL ${name}.dll from ${D_C}"
    VERBATIM)
  add_custom_target(${name} DEPENDS ${dll})
endfunction()
