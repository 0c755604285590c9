// The event loops: one thread each, the only owner of its sockets. It reads,
// writes, keeps their deadlines and sees them hang up; work that blocks goes to
// the worker pool, whose result comes back as a task posted to the loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "common/mutex.h"

namespace vandrel::http {

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;

  // What the loop holds for each of its sockets; called on the loop's thread.
  class Socket {
   public:
    virtual ~Socket() = default;
    // epoll reported `events` (EPOLLIN, EPOLLOUT, EPOLLRDHUP, EPOLLHUP, EPOLLERR).
    virtual void ready(std::uint32_t events) = 0;
    // The socket's deadline came.
    virtual void deadline_came() = 0;
  };

  // A socket's place in the loop: its slot (plus one, so that no id is 0) in the
  // low half, the slot's generation in the high half, so that an event of a socket
  // that left finds nothing.
  using Id = std::uint64_t;

  EventLoop();
  ~EventLoop();  // never called: the loops live as long as the process
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // ---- any thread

  // Runs `task` on the loop's thread, after the events in hand.
  void post(std::function<void()> task) EXCLUDES(mutex_);

  // ---- the loop's thread

  // Holds `socket` for `fd`, armed once for reads, writes and hang-ups,
  // edge-triggered; 0 when epoll cannot take it (out of memory).
  Id add(int fd, std::shared_ptr<Socket> socket);
  // Lets go of the socket; the caller may close its fd afterwards.
  void remove(Id id);
  // The socket's one deadline; time_point::max() for none.
  void set_deadline(Id id, Clock::time_point deadline);
  // Calls `visit` for every socket held.
  void for_each(const std::function<void(Socket&)>& visit);
  bool on_loop_thread() const { return std::this_thread::get_id() == thread_id_; }

 private:
  using Slot = std::uint32_t;
  struct Held {
    std::shared_ptr<Socket> socket;  // none while the slot is free
    int fd = -1;
    Clock::time_point deadline = Clock::time_point::max();
    std::uint32_t generation = 0;
    std::size_t heap_position = 0;  // in deadlines_
  };

  void run();
  void run_posted() EXCLUDES(mutex_);
  void end_overdue();
  int milliseconds_to_next_deadline() const;

  Id id_of(Slot slot) const {
    return (static_cast<Id>(held_[slot].generation) << 32) | (static_cast<Id>(slot) + 1);
  }
  static Slot slot_of(Id id) { return static_cast<Slot>((id & 0xffffffffU) - 1); }
  Held* find(Id id);
  // The binary heap of slots by deadline, soonest first.
  bool due_before(Slot a, Slot b) const { return held_[a].deadline < held_[b].deadline; }
  void place(std::size_t position, Slot slot);
  void sift_up(std::size_t position);
  void sift_down(std::size_t position);

  int epoll_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd that post() writes to
  std::thread::id thread_id_;

  std::vector<Held> held_;  // by slot
  std::vector<Slot> free_slots_;
  std::vector<Slot> deadlines_;

  Mutex mutex_;
  std::vector<std::function<void()>> posted_ GUARDED_BY(mutex_);
  // The loop sleeps in epoll_wait, or is about to: the next post() writes wake_fd_.
  std::atomic<bool> asleep_{false};
  std::vector<std::function<void()>> running_;  // the posted tasks being run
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
  std::size_t size() const { return loops_.size(); }
  EventLoop& operator[](std::size_t index) { return *loops_[index]; }

 private:
  explicit EventLoops(std::size_t count);

  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::atomic<std::size_t> turn_{0};
};

}  // namespace vandrel::http
