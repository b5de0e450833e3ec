// Work over a list on both cores while its results are taken strictly in
// order: the checks and progress of an operation stay exactly as they would
// be on one thread, only sooner.
#pragma once

#include <cstddef>
#include <exception>
#include <future>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <vector>

namespace olva {

// Runs compute(lane, i) for every i in [0, count): the even ones on the
// calling thread, the odd ones on a second thread, each thread with its own
// lane made by make_lane() (a reader, a buffer: whatever one thread may not
// share). take(i, result) sees every result on the calling thread in order
// of i. The first failure in that order reaches the caller, as it would on
// one thread; the second thread is stopped and joined on every path.
template <typename MakeLane, typename Compute, typename Take>
void in_two_lanes(std::size_t count, const MakeLane& make_lane, const Compute& compute,
                  const Take& take) {
  using Lane = std::invoke_result_t<const MakeLane&>;
  using Result = std::invoke_result_t<const Compute&, Lane&, std::size_t>;
  if (count < 2) {
    if (count == 1) {
      Lane lane = make_lane();
      take(0, compute(lane, 0));
    }
    return;
  }
  std::vector<std::promise<Result>> odd(count / 2);
  std::vector<std::future<Result>> odd_results;
  odd_results.reserve(odd.size());
  for (auto& promise : odd) odd_results.push_back(promise.get_future());

  std::jthread second([&](std::stop_token stop) {
    std::size_t k = 0;
    try {
      Lane lane = make_lane();
      for (; k < odd.size() && !stop.stop_requested(); ++k) {
        odd[k].set_value(compute(lane, 2 * k + 1));
      }
    } catch (...) {
      // This item fails in its turn; the ones after it are never reached.
      if (k < odd.size()) odd[k].set_exception(std::current_exception());
    }
  });
  // Declared after the thread: on the way out the thread is stopped and
  // joined before anything it writes to goes away.
  Lane lane = make_lane();
  for (std::size_t i = 0; i < count; ++i) {
    if (i % 2 == 0) {
      take(i, compute(lane, i));
    } else {
      take(i, odd_results[i / 2].get());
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
