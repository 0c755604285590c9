// The event loops: threads that hold connections while they wait for their client,
// at the cost of their state and no thread of their own.
//
// Each loop is an epoll set served by kThreadsPerLoop threads. A connection asks
// its loop to wait until its socket has bytes to read (or can take more), or until
// a deadline, whichever comes first: the loop then calls it back, once, on one of
// the loop's threads. Waits are level-triggered and one-shot, so bytes that came
// before the wait began end it at once, and nothing is reported twice. Any thread
// may begin a wait.
//
// A loop's thread that hands a request on to the worker pool may keep it and
// answer it itself (see WorkerPool), once the events in hand are done, while its
// loop has another thread that serves it meanwhile: so a loop always has a thread
// that waits for its events and deadlines.
//
// The process has one set of loops, started on first use; a connection stays on
// the loop it was given when it was accepted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "http/worker_pool.h"

namespace vandrel::http {

class EventLoop final : public WorkerPool::Seat {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kThreadsPerLoop = 2;

  // What waits on a loop: called back on a thread of the loop when its wait ends.
  class Waiter {
   public:
    virtual ~Waiter() = default;
    // The socket is ready (or hung up, or failed), or the deadline came first
    // (!ready).
    virtual void wait_ended(bool ready) = 0;
  };

  EventLoop();
  ~EventLoop() override;  // never called: the loops live as long as the process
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
  // The first wait of a socket new to the loop (a connection just accepted): as
  // wait() for bytes to read, with one system call less.
  void wait_first(int fd, std::shared_ptr<Waiter> waiter, Clock::time_point deadline) EXCLUDES(mutex_);

  // A thread of the loop leaves for a task while another stays.
  bool leave() override EXCLUDES(mutex_);
  void back() override EXCLUDES(mutex_);

 private:
  // A wait's id: its slot (plus one, so that no id is 0) in the low half, the
  // slot's generation in the high half, so that an id outlives its wait harmlessly.
  using WaitId = std::uint64_t;
  using Slot = std::uint32_t;
  struct Wait {
    std::shared_ptr<Waiter> waiter;  // none while the slot is free
    Clock::time_point deadline;
    std::uint32_t generation = 0;
    std::size_t heap_position = 0;  // in deadlines_
  };

  // The loop's thread `index`.
  void run(std::size_t index);
  void begin(int fd, std::shared_ptr<Waiter> waiter, Clock::time_point deadline, std::uint32_t events,
             bool new_socket) EXCLUDES(mutex_);
  // Wakes a thread of the loop from its wait for events.
  void wake();
  // Ends the wait `id` (if it still waits), calling its waiter back.
  void end_wait(WaitId id, bool ready) EXCLUDES(mutex_);
  // Ends the waits whose deadline has come.
  void end_overdue_waits() EXCLUDES(mutex_);
  // Until the next deadline, when thread `index` goes to sleep.
  int milliseconds_to_next_deadline(std::size_t index) EXCLUDES(mutex_);
  void awake(std::size_t index) EXCLUDES(mutex_);

  // The record of waits: slots reused, and a binary heap of them by deadline, so
  // that a wait takes no allocation once the loop has held as many at once.
  WaitId begin_wait(std::shared_ptr<Waiter> waiter, Clock::time_point deadline) REQUIRES(mutex_);
  WaitId id_of(Slot slot) const REQUIRES(mutex_) {
    return (static_cast<WaitId>(waits_[slot].generation) << 32) | (static_cast<WaitId>(slot) + 1);
  }
  static Slot slot_of(WaitId id) { return static_cast<Slot>((id & 0xffffffffU) - 1); }
  // The wait of `id`, if it is still on.
  Wait* find_wait(WaitId id) REQUIRES(mutex_);
  void release_wait(Slot slot) REQUIRES(mutex_);
  bool due_before(Slot a, Slot b) const REQUIRES(mutex_) { return waits_[a].deadline < waits_[b].deadline; }
  void place(std::size_t position, Slot slot) REQUIRES(mutex_);
  void sift_up(std::size_t position) REQUIRES(mutex_);
  void sift_down(std::size_t position) REQUIRES(mutex_);

  int epoll_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd that wake() writes to

  Mutex mutex_;
  std::vector<Wait> waits_ GUARDED_BY(mutex_);  // by slot
  std::vector<Slot> free_slots_ GUARDED_BY(mutex_);
  std::vector<Slot> deadlines_ GUARDED_BY(mutex_);  // the heap: soonest first
  // When each thread's sleep for events ends at the latest (see event_loop.cc).
  Clock::time_point sleeps_until_[kThreadsPerLoop] GUARDED_BY(mutex_);
  bool sweeping_ GUARDED_BY(mutex_) = false;  // a thread ends the overdue waits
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
