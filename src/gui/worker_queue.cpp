/*
 * Carries closures from any thread to the GUI thread through a deque under a mutex. post()
 * appends, and a single-shot timer calls drain(), which runs them one by one and then starts the
 * timer again.
 */
#include "gui/worker_queue.h"

#include <QTimer>

namespace olva::desktop_ui {

WorkerQueue::WorkerQueue(QObject* owner, int interval_ms,
                         std::function<void(std::exception_ptr)> failed)
    : timer_(new QTimer(owner)), interval_ms_(interval_ms), failed_(std::move(failed)) {
  // Started anew after each round, so a round that waits for a dialog never
  // runs inside another.
  timer_->setSingleShot(true);
  QObject::connect(timer_, &QTimer::timeout, timer_, [this] { drain(); });
  timer_->start(interval_ms_);
}

WorkerQueue::~WorkerQueue() {
  // The timer goes first, so no timeout can drain a queue that is being destroyed. If the owner
  // has already deleted it, the QPointer is null and the delete does nothing.
  delete timer_.data();
  wait();
}

void WorkerQueue::post(std::function<void()> deliver) {
  std::lock_guard guard(lock_);
  events_.push_back(std::move(deliver));
}

void WorkerQueue::drain() {
  while (true) {
    std::function<void()> deliver;
    {
      // The lock covers only the removal, so a delivery may call post() itself without a deadlock.
      std::lock_guard guard(lock_);
      if (events_.empty()) break;
      deliver = std::move(events_.front());
      events_.pop_front();
    }
    try {
      deliver();
    } catch (...) {
      failed_(std::current_exception());
      break;
    }
  }
  if (timer_) timer_->start(interval_ms_);
}

void WorkerQueue::wait() {
  if (worker_.joinable()) worker_.join();
}

}  // namespace olva::desktop_ui
