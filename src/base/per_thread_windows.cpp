// The per-thread objects on Windows: fiber-local storage, one slot per kind,
// whose callback destroys a thread's object when the thread ends.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <new>

#include "base/errors.h"
#include "base/per_thread.h"

namespace olva::per_thread_detail {
namespace {

// What a slot holds: the object and how to destroy it, since the callback
// receives only the slot's value.
struct Held {
  void* object;
  void (*destroy)(void*);
};

void WINAPI release(void* value) {
  if (!value) return;
  Held* held = static_cast<Held*>(value);
  held->destroy(held->object);
  delete held;
}

}  // namespace

void* object(Kind& kind) {
  std::call_once(kind.once, [&kind] {
    const DWORD slot = FlsAlloc(release);
    if (slot == FLS_OUT_OF_INDEXES) throw OsError("No fiber-local storage is left");
    kind.slot = slot;
  });
  const DWORD slot = static_cast<DWORD>(kind.slot);
  if (void* value = FlsGetValue(slot)) return static_cast<Held*>(value)->object;
  Held* held = new Held{kind.make(), kind.destroy};
  if (!FlsSetValue(slot, held)) {
    release(held);
    throw OsError("Cannot keep a per-thread object");
  }
  return held->object;
}

}  // namespace olva::per_thread_detail
