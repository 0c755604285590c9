// The event loops: threads that hold connections while they wait for their client,
// at the cost of their state and no thread of their own.
//
// Each loop is one thread around an epoll set. A connection asks its loop to wait
// until its socket has bytes to read (or can take more), or until a deadline,
// whichever comes first: the loop then calls it back, once, on the loop's thread.
// Waits are level-triggered and one-shot, so bytes that came before the wait
// began end it at once, and nothing is reported twice. Any thread may begin a
// wait.
//
// The process has one set of loops, started on first use; a connection stays on
// the loop it was given when it was accepted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/mutex.h"

namespace vandrel::http {

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;

  // What waits on a loop: called back on the loop's thread when its wait ends.
  class Waiter {
   public:
    virtual ~Waiter() = default;
    // The socket is ready (or hung up, or failed), or the deadline came first
    // (!ready).
    virtual void wait_ended(bool ready) = 0;
  };

  EventLoop();
  ~EventLoop();  // never called: the loops live as long as the process
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // What a wait is for.
  enum class Ready { kToRead, kToWrite };

  // Waits for `fd` to be ready as `ready` says, until `deadline`; an fd of -1
  // waits for the deadline alone. The loop holds `waiter` until it calls it back,
  // which may be before this returns: the caller lets go of what it waits for. A
  // socket waits at most once at a time. Any thread.
  void wait(int fd, std::shared_ptr<Waiter> waiter, Clock::time_point deadline, Ready ready = Ready::kToRead)
      EXCLUDES(mutex_);

 private:
  using WaitId = std::uint64_t;
  struct Wait {
    std::shared_ptr<Waiter> waiter;
    std::multimap<Clock::time_point, WaitId>::iterator due;
  };

  void run();
  // Wakes the loop's thread from its wait for events.
  void wake();
  // Ends the wait `id` (if it still waits), calling its waiter back.
  void end_wait(WaitId id, bool ready) EXCLUDES(mutex_);
  // Ends the waits whose deadline has come.
  void end_overdue_waits() EXCLUDES(mutex_);
  int milliseconds_to_next_deadline() EXCLUDES(mutex_);

  int epoll_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd that wake() writes to
  std::thread::id thread_;  // the loop's, set before it runs

  Mutex mutex_;
  std::unordered_map<WaitId, Wait> waits_ GUARDED_BY(mutex_);
  std::multimap<Clock::time_point, WaitId> deadlines_ GUARDED_BY(mutex_);
  WaitId next_wait_ GUARDED_BY(mutex_) = 1;  // 0 stands for the wake-up descriptor in epoll's events
  Clock::time_point sleeps_until_ GUARDED_BY(mutex_);  // when the loop's sleep for events ends at the latest
};

class EventLoops {
 public:
  // The number of loops the process's set starts with; set before its first use
  // (one by default).
  static void set_count(std::size_t count);
  // The process's loops; their threads start on first use.
  static EventLoops& shared();

  // The loop for the next connection: each in turn.
  EventLoop& next();

 private:
  explicit EventLoops(std::size_t count);

  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::atomic<std::size_t> turn_{0};
};

}  // namespace vandrel::http
