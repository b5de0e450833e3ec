// One object of a kind per thread, made on the thread's first use and
// destroyed when the thread ends: what a `thread_local` object with a
// destructor would be, but sound on Windows. With MinGW-w64 (GCC 12, POSIX
// threads) a thread that ends with two such objects runs the second one's
// destructor over storage that was already freed, and the process crashes.
// On Windows each object therefore lives in fiber-local storage, which the
// system ends with a callback of its own; elsewhere one thread_local table
// holds them.
#pragma once

#include <cstddef>
#include <mutex>

namespace olva::per_thread_detail {

struct Kind {
  void* (*make)();
  void (*destroy)(void*);
  std::once_flag once = {};
  std::size_t slot = 0;  // the system's key or the table's index, set once
};

// This thread's object of the kind, made on first use.
void* object(Kind& kind);

}  // namespace olva::per_thread_detail

namespace olva {

// The calling thread's T, default-constructed on its first use.
template <class T>
T& per_thread() {
  static per_thread_detail::Kind kind{[]() -> void* { return new T(); },
                                      [](void* object) { delete static_cast<T*>(object); }};
  return *static_cast<T*>(per_thread_detail::object(kind));
}

}  // namespace olva
