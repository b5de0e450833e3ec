// Work over a list on both cores while its results are taken strictly in
// order: the checks and progress of an operation stay exactly as they would
// be on one thread, only sooner.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace olva {

// Runs compute(lane, i) for every i in [0, count) on the calling thread and
// a second thread, each with its own lane made by make_lane() (a reader, a
// buffer: whatever one thread may not share). Whichever thread is free
// takes the next item, so items of uneven cost keep both cores busy. At
// most 256 items are begun beyond the first one not yet taken: enough for
// one thread to go on while the other spends long on one large item, and a
// bound on the memory that results waiting to be taken hold.
// take(i, result) sees every result on the calling thread in order of i.
// The first failure in that order reaches the caller, as it would on one
// thread; the second thread is stopped and joined on every path.
template <typename MakeLane, typename Compute, typename Take>
void in_two_lanes(std::size_t count, const MakeLane& make_lane, const Compute& compute,
                  const Take& take) {
  using Lane = std::invoke_result_t<const MakeLane&>;
  using Result = std::invoke_result_t<const Compute&, Lane&, std::size_t>;
  constexpr std::size_t ahead = 256;
  if (count < 2) {
    if (count == 1) {
      Lane lane = make_lane();
      take(0, compute(lane, 0));
    }
    return;
  }

  struct Slot {
    std::optional<Result> result;
    std::exception_ptr failure;
    bool done = false;
  };
  std::vector<Slot> slots(count);
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t next = 0;   // the next item to claim
  std::size_t taken = 0;  // the items taken so far
  bool stopping = false;

  // With the lock held: the next item, if one may be claimed now.
  const auto claim = [&]() -> std::optional<std::size_t> {
    if (stopping || next == count || next >= taken + ahead) return std::nullopt;
    return next++;
  };
  // A lane is made in place, as it may be neither copied nor moved.
  struct LaneMaker {
    const MakeLane& make_lane;
    operator Lane() const { return make_lane(); }  // NOLINT: used only by emplace
  };
  // Without the lock: computes item i into its slot, a failure included.
  const auto run = [&](std::optional<Lane>& lane, std::size_t i) {
    std::optional<Result> result;
    std::exception_ptr failure;
    try {
      if (!lane) lane.emplace(LaneMaker{make_lane});
      result.emplace(compute(*lane, i));
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard lock(mutex);
      slots[i].result = std::move(result);
      slots[i].failure = failure;
      slots[i].done = true;
    }
    changed.notify_all();
  };

  std::jthread second([&] {
    std::optional<Lane> lane;
    for (;;) {
      std::optional<std::size_t> item;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stopping || next == count || (item = claim()); });
        if (!item) return;
      }
      run(lane, *item);
    }
  });
  // Declared after the thread, so destroyed before it: on the way out the
  // thread is told to stop, then joined, before anything it writes to goes.
  struct StopOnExit {
    std::mutex& mutex;
    std::condition_variable& changed;
    bool& stopping;
    ~StopOnExit() {
      {
        std::lock_guard lock(mutex);
        stopping = true;
      }
      changed.notify_all();
    }
  } stop_on_exit{mutex, changed, stopping};

  std::optional<Lane> lane;
  while (taken < count) {
    std::unique_lock lock(mutex);
    if (slots[taken].done) {
      Slot slot = std::move(slots[taken]);
      lock.unlock();
      if (slot.failure) std::rethrow_exception(slot.failure);
      take(taken, std::move(*slot.result));
      lock.lock();
      ++taken;
      lock.unlock();
      changed.notify_all();
    } else if (const std::optional<std::size_t> item = claim()) {
      lock.unlock();
      run(lane, *item);
    } else {
      changed.wait(lock, [&] { return slots[taken].done; });
    }
  }
}

// The same for work that needs no lane of its own: compute(i).
template <typename Compute, typename Take>
void in_two_lanes(std::size_t count, const Compute& compute, const Take& take) {
  struct NoLane {};
  in_two_lanes(
      count, [] { return NoLane(); }, [&](NoLane&, std::size_t i) { return compute(i); }, take);
}

}  // namespace olva
