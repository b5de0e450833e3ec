// What every fuzz target shares: the contract that a parser of outside data
// either returns or refuses the input with one of the project's error kinds.
// Anything else escaping is a finding, reported by aborting so that the
// fuzzer keeps the input.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <typeinfo>

#include "base/errors.h"

namespace olva::fuzz {

[[noreturn]] inline void finding(const std::string& what) {
  std::fprintf(stderr, "FUZZ FINDING: %s\n", what.c_str());
  std::abort();
}

inline void check(bool condition, const char* what) {
  if (!condition) finding(what);
}

// OLVA_FUZZ_VERBOSE=1 prints each refusal, to see how far the seeds get.
inline void note_refusal(const Error& error) {
  static const bool verbose = std::getenv("OLVA_FUZZ_VERBOSE") != nullptr;
  if (verbose)
    std::fprintf(stderr, "refused: %s: %s\n", error.kind_name(), error.message().c_str());
}

// Runs `work`; an olva::Error is an accepted refusal, any other exception
// a finding.
template <class Work>
void refuse_or_return(Work&& work) {
  try {
    work();
  } catch (const Error& error) {
    note_refusal(error);
  } catch (const std::exception& error) {
    finding(std::string("foreign exception ") + typeid(error).name() + ": " + error.what());
  } catch (...) {
    finding("non-standard exception");
  }
}

// A file of this process holding the input, for parsers that read a path.
// The folder is the process's own, so parallel fuzzing jobs do not collide.
// It is in memory where the system has such a folder: the store's writers
// force every file to disk, which on a real disk takes most of each input's
// time.
inline std::filesystem::path temporary_base() {
  std::error_code ignored;
  if (std::filesystem::is_directory("/dev/shm", ignored) && ::access("/dev/shm", W_OK) == 0) {
    return "/dev/shm";
  }
  return std::filesystem::temp_directory_path();
}

struct InputFolder {
  std::filesystem::path path = temporary_base() / ("olva-fuzz-" + std::to_string(::getpid()));
  InputFolder() { std::filesystem::create_directories(path); }
  ~InputFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// The folder of input_file, also for targets that lay out several files.
inline const std::filesystem::path& process_folder() {
  static const InputFolder folder;
  return folder.path;
}

// `name` may hold folders below process_folder() that exist already.
inline std::filesystem::path input_file(std::string_view name, std::string_view bytes) {
  std::filesystem::path path = process_folder() / std::string(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  check(static_cast<bool>(out), "cannot write the input file");
  return path;
}

}  // namespace olva::fuzz
