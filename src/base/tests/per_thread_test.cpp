/*
 * Checks that per_thread gives each thread its own object of a type, made on first use and
 * destroyed with the thread. Global counters record constructions and destructions, and the test
 * compares their growth.
 */
#include "base/per_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace olva {
namespace {

std::atomic<int> made{0};
std::atomic<int> destroyed{0};

struct Counted {
  Counted() { ++made; }
  ~Counted() { ++destroyed; }
  int uses = 0;
};

// A second kind, so that a thread ends with two objects: the case that
// crashes with MinGW's thread_local destructors.
struct Other {
  ~Other() { ++destroyed; }
};

TEST(PerThread, OneObjectPerThreadMadeOnFirstUseAndDestroyedWithItsThread) {
  const int made_before = made;
  const int destroyed_before = destroyed;
  Counted& mine = per_thread<Counted>();
  ++mine.uses;
  EXPECT_EQ(&per_thread<Counted>(), &mine) << "the same object for the same thread";
  EXPECT_EQ(per_thread<Counted>().uses, mine.uses);

  Counted* theirs = nullptr;
  std::thread([&] {
    theirs = &per_thread<Counted>();
    EXPECT_EQ(theirs->uses, 0) << "a new thread starts with a new object";
    per_thread<Other>();
  }).join();
  // After join() the other object is gone, so only its address may be used.
  EXPECT_NE(theirs, &mine);
  // One Counted per thread; Other does not count its construction, only its destruction.
  EXPECT_EQ(made - made_before, 2);
  EXPECT_EQ(destroyed - destroyed_before, 2) << "the ended thread's two objects are gone";
  EXPECT_EQ(per_thread<Counted>().uses, 1) << "this thread's object is untouched";
}

}  // namespace
}  // namespace olva
