#include "gui/worker_queue.h"

#include <gtest/gtest.h>

#include <QObject>
#include <QTest>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "gui_test_support.h"

namespace olva::desktop_ui {
namespace {

using namespace std::chrono_literals;
using test::wait_until;

// The worker's own posts, then its value, reach the GUI thread in the
// order posted; an error arrives as the exception the work threw.
TEST(WorkerQueue, DeliversOnTheGuiThreadInOrder) {
  QObject owner;
  std::vector<std::exception_ptr> failures;
  WorkerQueue queue(&owner, 10, [&](std::exception_ptr error) { failures.push_back(error); });
  const std::thread::id gui = std::this_thread::get_id();
  std::vector<std::string> seen;
  queue.start(
      [&] {
        queue.post([&] {
          EXPECT_EQ(std::this_thread::get_id(), gui);
          seen.push_back("progress");
        });
        return 42;
      },
      [&](int value) {
        EXPECT_EQ(std::this_thread::get_id(), gui);
        seen.push_back("done " + std::to_string(value));
      });
  ASSERT_TRUE(wait_until([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"progress", "done 42"}));

  queue.start([]() -> int { throw ValidationError("the work failed"); },
              [&](int) { seen.push_back("unexpected"); });
  ASSERT_TRUE(wait_until([&] { return failures.size() == 1; }));
  EXPECT_THROW(std::rethrow_exception(failures[0]), ValidationError);
  EXPECT_EQ(seen.size(), 2u);
}

// A delivery that throws ends its round; what follows it waits for the next.
TEST(WorkerQueue, AFailedDeliveryLeavesTheRestForTheNextRound) {
  QObject owner;
  int failures = 0;
  WorkerQueue queue(&owner, 3600000, [&](std::exception_ptr) { ++failures; });
  bool ran = false;
  queue.post([] { throw std::runtime_error("failed"); });
  queue.post([&] { ran = true; });
  queue.drain();
  EXPECT_EQ(failures, 1);
  EXPECT_FALSE(ran);
  queue.drain();
  EXPECT_TRUE(ran);
}

// Once its owner is gone nothing more is delivered, and the queue's end
// waits for the work still running.
TEST(WorkerQueue, NothingReachesAGoneOwnerAndTheEndWaitsForTheWork) {
  std::atomic<bool> finished = false;
  bool delivered = false;
  {
    auto owner = std::make_unique<QObject>();
    WorkerQueue queue(owner.get(), 10, [](std::exception_ptr) {});
    queue.start([] { return 0; }, [&](int) { delivered = true; });
    owner.reset();
    queue.wait();
    QTest::qWait(100);
    EXPECT_FALSE(delivered);
    queue.start(
        [&] {
          std::this_thread::sleep_for(200ms);
          finished = true;
          return 0;
        },
        [](int) {});
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace olva::desktop_ui
