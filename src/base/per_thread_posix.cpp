// The per-thread objects where thread_local destructors are sound: one table
// per thread, which destroys its objects, newest first, when the thread ends.
#include <array>
#include <atomic>
#include <new>

#include "base/per_thread.h"

namespace olva::per_thread_detail {
namespace {

constexpr std::size_t kKinds = 16;
std::atomic<std::size_t> kinds_made{0};

struct Table {
  std::array<void*, kKinds> objects{};
  std::array<Kind*, kKinds> kinds{};
  ~Table() {
    for (std::size_t i = kKinds; i-- > 0;) {
      if (objects[i]) kinds[i]->destroy(objects[i]);
    }
  }
};
thread_local Table table;

}  // namespace

void* object(Kind& kind) {
  std::call_once(kind.once, [&kind] {
    kind.slot = kinds_made++;
    // A fixed table: the program has a handful of kinds, fixed when it is
    // built, so running out is a programming error.
    if (kind.slot >= kKinds) throw std::bad_alloc();
  });
  void*& object = table.objects[kind.slot];
  if (!object) {
    object = kind.make();
    table.kinds[kind.slot] = &kind;
  }
  return object;
}

}  // namespace olva::per_thread_detail
