#include "base/two_lanes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace olva {
namespace {

struct Lane {
  std::thread::id thread = std::this_thread::get_id();
};

// Runs `count` items; the items in `failing` throw their own index. Returns
// what take() saw, in its order, and the failure that reached the caller.
struct Outcome {
  std::vector<std::size_t> taken;
  std::optional<std::string> failure;
  std::set<std::thread::id> threads;
};

// With `meet`, the first item of each thread waits (a while at most) until
// the other thread has begun an item too, so that a second thread that
// never works shows.
Outcome run(std::size_t count, const std::set<std::size_t>& failing, bool meet = false) {
  Outcome result;
  std::mutex threads_mutex;
  std::condition_variable both_began;
  std::atomic<std::size_t> begun = 0;
  try {
    in_two_lanes(
        count, [] { return Lane(); },
        [&](Lane& lane, std::size_t i) {
          ++begun;
          {
            std::unique_lock lock(threads_mutex);
            result.threads.insert(lane.thread);
            both_began.notify_all();
            if (meet) {
              both_began.wait_for(lock, std::chrono::seconds(10),
                                  [&] { return result.threads.size() == 2; });
            }
          }
          EXPECT_EQ(lane.thread, std::this_thread::get_id()) << "a lane crossed threads";
          if (failing.count(i)) throw std::runtime_error(std::to_string(i));
          return i * 10;
        },
        [&](std::size_t i, std::size_t value) {
          EXPECT_EQ(value, i * 10);
          // Results waiting to be taken hold memory: never more than a few.
          EXPECT_LE(begun - i, 256u);
          result.taken.push_back(i);
        });
  } catch (const std::runtime_error& error) {
    result.failure = error.what();
  }
  return result;
}

std::vector<std::size_t> first(std::size_t n) {
  std::vector<std::size_t> indices(n);
  for (std::size_t i = 0; i < n; ++i) indices[i] = i;
  return indices;
}

TEST(TwoLanes, TakesEveryResultInOrderAndFailsWithTheFirstFailureInThatOrder) {
  struct Case {
    std::size_t count;
    std::set<std::size_t> failing;
    std::size_t taken_before_failure;  // == count when nothing fails
  };
  const std::vector<Case> cases = {
      {0, {}, 0},        {1, {}, 1},   {2, {}, 2},      {1001, {}, 1001},
      {10, {0}, 0},      {10, {1}, 1}, {10, {3, 6}, 3}, {10, {2, 5}, 2},
      {10, {9}, 9},      {9, {8}, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("count " + std::to_string(c.count));
    const Outcome result = run(c.count, c.failing);
    EXPECT_EQ(result.taken, first(c.taken_before_failure));
    if (c.failing.empty()) {
      EXPECT_FALSE(result.failure);
    } else {
      EXPECT_EQ(result.failure, std::to_string(*c.failing.begin()));
    }
  }
  EXPECT_EQ(run(2, {}, true).threads.size(), 2u) << "both cores were not used";
  EXPECT_EQ(run(1001, {}, true).threads.size(), 2u) << "both cores were not used";
}

}  // namespace
}  // namespace olva
