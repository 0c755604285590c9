// Waits stand in epoll's events by ids that are not reused (a slot's generation
// changes with each wait in it), so an event of a wait that ended already (a
// deadline and bytes in the same round, or a socket closed and its number reused)
// finds no wait and is passed over. A socket stays in the epoll set between its
// waits, disarmed by the one-shot flag; closing it takes it out.
//
// A loop's threads share its epoll set (the kernel gives each event to one of
// them) and its record of waits. A thread sleeps until the soonest deadline at
// most; the record of sleeps says when each thread looks at the deadlines next (at
// once for one that is awake, not at all for one away on a task), and a wait whose
// deadline comes before all of those wakes a thread. One thread at a time ends the
// overdue waits, so that they end soonest first.
#include "http/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <iterator>
#include <string>
#include <thread>

#include "http/server_log.h"

namespace vandrel::http {
namespace {

constexpr int kEventsPerWait = 256;
constexpr std::chrono::seconds kLongestSleep{1};
constexpr std::uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
constexpr std::uint32_t kWriteEvents = EPOLLOUT | EPOLLONESHOT;

std::atomic<std::size_t> loop_count{1};

// Which of its loop's threads the calling thread is.
thread_local std::size_t thread_index = 0;

// In the record of sleeps: a thread that is awake looks at the deadlines before
// it sleeps again; one that is away for a task does not.
constexpr EventLoop::Clock::time_point kLooksAgain = EventLoop::Clock::time_point::min();
constexpr EventLoop::Clock::time_point kAway = EventLoop::Clock::time_point::max();

// A failure that escapes a connection's step (out of memory, say) ends that
// connection, whose last holder it was, and not the loop.
template <class Step>
void run_guarded(Step&& step) {
  try {
    step();
  } catch (const std::exception& failure) {
    server_log(std::string("http: event loop: ") + failure.what());
  } catch (...) {
    server_log("http: event loop: unknown failure");
  }
}

}  // namespace

EventLoop::EventLoop() : epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = 0;
  (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &event);
  {
    MutexLock lock(mutex_);
    for (Clock::time_point& until : sleeps_until_) until = kLooksAgain;
  }
  for (std::size_t index = 0; index < kThreadsPerLoop; ++index) std::thread([this, index] { run(index); }).detach();
}

EventLoop::~EventLoop() = default;

void EventLoop::wake() {
  const std::uint64_t one = 1;
  // The counter only has to be non-zero: a failed write means it is already full.
  (void)!::write(wake_fd_, &one, sizeof one);
}

EventLoop::WaitId EventLoop::begin_wait(std::shared_ptr<Waiter> waiter, Clock::time_point deadline) {
  Slot slot = 0;
  if (free_slots_.empty()) {
    slot = static_cast<Slot>(waits_.size());
    waits_.emplace_back();
  } else {
    slot = free_slots_.back();
    free_slots_.pop_back();
  }
  Wait& wait = waits_[slot];
  wait.waiter = std::move(waiter);
  wait.deadline = deadline;
  ++wait.generation;
  deadlines_.push_back(slot);
  place(deadlines_.size() - 1, slot);
  sift_up(deadlines_.size() - 1);
  return id_of(slot);
}

EventLoop::Wait* EventLoop::find_wait(WaitId id) {
  const Slot slot = slot_of(id);
  if (slot >= waits_.size() || id_of(slot) != id || !waits_[slot].waiter) return nullptr;
  return &waits_[slot];
}

void EventLoop::release_wait(Slot slot) {
  const std::size_t position = waits_[slot].heap_position;
  const Slot last = deadlines_.back();
  deadlines_.pop_back();
  if (position < deadlines_.size()) {
    place(position, last);
    sift_up(position);
    sift_down(waits_[last].heap_position);
  }
  waits_[slot].waiter.reset();
  free_slots_.push_back(slot);
}

void EventLoop::place(std::size_t position, Slot slot) {
  deadlines_[position] = slot;
  waits_[slot].heap_position = position;
}

void EventLoop::sift_up(std::size_t position) {
  const Slot slot = deadlines_[position];
  while (position > 0) {
    const std::size_t parent = (position - 1) / 2;
    if (!due_before(slot, deadlines_[parent])) break;
    place(position, deadlines_[parent]);
    position = parent;
  }
  place(position, slot);
}

void EventLoop::sift_down(std::size_t position) {
  const Slot slot = deadlines_[position];
  for (;;) {
    std::size_t child = 2 * position + 1;
    if (child >= deadlines_.size()) break;
    if (child + 1 < deadlines_.size() && due_before(deadlines_[child + 1], deadlines_[child])) ++child;
    if (!due_before(deadlines_[child], slot)) break;
    place(position, deadlines_[child]);
    position = child;
  }
  place(position, slot);
}

void EventLoop::wait(int fd, std::shared_ptr<Waiter> waiter, Clock::time_point deadline, Ready ready) {
  begin(fd, std::move(waiter), deadline, ready == Ready::kToRead ? kReadEvents : kWriteEvents, false);
}

void EventLoop::wait_first(int fd, std::shared_ptr<Waiter> waiter, Clock::time_point deadline) {
  begin(fd, std::move(waiter), deadline, kReadEvents, true);
}

void EventLoop::begin(int fd, std::shared_ptr<Waiter> waiter, Clock::time_point deadline, std::uint32_t events,
                      bool new_socket) {
  WaitId id = 0;
  bool soonest = false;
  {
    MutexLock lock(mutex_);
    id = begin_wait(std::move(waiter), deadline);
    soonest = deadline < *std::min_element(std::begin(sleeps_until_), std::end(sleeps_until_));
  }
  // The wait is on record before epoll may report it. A socket joins the set with
  // its first wait, and stays in it, disarmed, between waits.
  if (fd >= 0) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = id;
    // A socket just accepted is in no epoll set; any other that is not in this one
    // joins it.
    const bool watched =
        new_socket ? ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) == 0
                   : ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &event) == 0 ||
                         (errno == ENOENT && ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) == 0);
    if (!watched) {
      // The socket cannot be watched (the kernel is out of memory): its wait ends
      // as if its deadline had come, which closes the connection.
      MutexLock lock(mutex_);
      if (Wait* wait = find_wait(id)) {
        wait->deadline = Clock::time_point::min();
        sift_up(wait->heap_position);
        soonest = true;
      }
    }
  }
  // Unless a thread of the loop looks at the deadlines before it sleeps again, the
  // loop is woken when its threads' sleeps may all last past this deadline.
  if (soonest) wake();
}

bool EventLoop::leave() {
  MutexLock lock(mutex_);
  const auto away = std::count(std::begin(sleeps_until_), std::end(sleeps_until_), kAway);
  if (static_cast<std::size_t>(away) + 1 >= kThreadsPerLoop) return false;
  sleeps_until_[thread_index] = kAway;
  return true;
}

void EventLoop::back() {
  MutexLock lock(mutex_);
  sleeps_until_[thread_index] = kLooksAgain;
}

void EventLoop::end_wait(WaitId id, bool ready) {
  std::shared_ptr<Waiter> waiter;
  {
    MutexLock lock(mutex_);
    Wait* wait = find_wait(id);
    if (!wait) return;
    waiter = std::move(wait->waiter);
    release_wait(slot_of(id));
  }
  run_guarded([&] { waiter->wait_ended(ready); });
}

void EventLoop::end_overdue_waits() {
  {
    // One thread at a time ends the overdue waits, soonest first.
    MutexLock lock(mutex_);
    if (sweeping_) return;
    sweeping_ = true;
  }
  const auto now = Clock::now();
  for (;;) {
    WaitId id = 0;
    {
      MutexLock lock(mutex_);
      if (deadlines_.empty() || waits_[deadlines_.front()].deadline > now) {
        sweeping_ = false;
        return;
      }
      id = id_of(deadlines_.front());
    }
    end_wait(id, false);
  }
}

int EventLoop::milliseconds_to_next_deadline(std::size_t index) {
  MutexLock lock(mutex_);
  const auto now = Clock::now();
  // A thread wakes at least every kLongestSleep, so that a wait that ends later
  // than that, as reads and writes do, needs no wake-up when it begins.
  Clock::time_point until = now + kLongestSleep;
  if (!deadlines_.empty()) until = std::min(until, waits_[deadlines_.front()].deadline);
  sleeps_until_[index] = until;
  if (until <= now) return 0;
  // Rounded up, so that the loop never wakes before the deadline.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
}

void EventLoop::awake(std::size_t index) {
  MutexLock lock(mutex_);
  sleeps_until_[index] = kLooksAgain;
}

void EventLoop::run(std::size_t index) {
  thread_index = index;
  WorkerPool::sit(this);
  epoll_event events[kEventsPerWait];
  for (;;) {
    const int count = ::epoll_wait(epoll_fd_, events, kEventsPerWait, milliseconds_to_next_deadline(index));
    awake(index);
    for (int i = 0; i < count; ++i) {
      if (events[i].data.u64 == 0) {
        // A wake-up: the deadlines are looked at again before the next sleep.
        std::uint64_t wakes = 0;
        (void)!::read(wake_fd_, &wakes, sizeof wakes);
      } else {
        end_wait(events[i].data.u64, true);
      }
    }
    end_overdue_waits();
    // A request that a callback handed on and this thread kept.
    WorkerPool::shared().run_kept();
  }
}

void EventLoops::set_count(std::size_t count) { loop_count.store(count < 1 ? 1 : count); }

EventLoops& EventLoops::shared() {
  // Never destroyed: connections may still use their loop while the process ends.
  static EventLoops* loops = new EventLoops(loop_count.load());
  return *loops;
}

EventLoops::EventLoops(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) loops_.push_back(std::make_unique<EventLoop>());
}

EventLoop& EventLoops::next() { return *loops_[turn_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]; }

}  // namespace vandrel::http
