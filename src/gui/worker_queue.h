// Work on a thread of its own whose outcome is handled on the GUI thread:
// the worker posts what is to happen there into a locked queue, and a timer
// of the owning window drains that queue on the GUI thread. One worker at a
// time; its errors travel as exception_ptr.
#pragma once

#include <QPointer>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

class QObject;
class QTimer;

namespace olva::desktop_ui {

class WorkerQueue {
 public:
  // Drains every `interval_ms` while `owner` lives, so nothing reaches a
  // window that is gone. What a delivery throws goes to `failed`, and the
  // rest of the queue waits for the next round.
  WorkerQueue(QObject* owner, int interval_ms, std::function<void(std::exception_ptr)> failed);
  // Waits for a running worker: its work is finished, never abandoned.
  ~WorkerQueue();
  WorkerQueue(const WorkerQueue&) = delete;
  WorkerQueue& operator=(const WorkerQueue&) = delete;

  // Runs `work` on a new thread once the previous one has ended. Its value
  // reaches `done` on the GUI thread; what it throws reaches `failed` there.
  template <class Work, class Done>
  void start(Work work, Done done);
  // From any thread: `deliver` runs on the GUI thread at the next drain.
  void post(std::function<void()> deliver);
  // Runs what has been posted, in order.
  void drain();
  // Returns once the running worker, if any, has ended.
  void wait();

 private:
  QPointer<QTimer> timer_;
  int interval_ms_;
  std::function<void(std::exception_ptr)> failed_;
  std::mutex lock_;
  std::deque<std::function<void()>> events_;
  std::thread worker_;
};

template <class Work, class Done>
void WorkerQueue::start(Work work, Done done) {
  // The previous worker has posted its last event; only its end remains.
  wait();
  worker_ = std::thread([this, work = std::move(work), done = std::move(done)]() mutable {
    try {
      auto value = work();
      post([done, value = std::move(value)] { done(value); });
    } catch (...) {
      post([error = std::current_exception()] { std::rethrow_exception(error); });
    }
  });
}

}  // namespace olva::desktop_ui
