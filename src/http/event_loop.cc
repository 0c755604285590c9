// A socket joins the epoll set once, for reads, writes and hang-ups together,
// edge-triggered: no epoll_ctl runs again while it stays, and its owner keeps
// what it was told (bytes to read, room to write) until a read or a send says
// otherwise. Tasks posted from other threads wait in a queue under a lock, and
// the loop runs them after each round of events. Only a task posted while the
// loop sleeps in epoll_wait (or is about to) writes the eventfd: one that comes
// while the loop is awake costs it no system call, and a burst costs one wake-up.
#include "http/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <string>

#include "http/server_log.h"

namespace vandrel::http {
namespace {

constexpr int kEventsPerWait = 256;
constexpr std::chrono::seconds kLongestSleep{1};
constexpr std::uint32_t kSocketEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
constexpr EventLoop::Id kWakeId = 0;

std::atomic<std::size_t> loop_count{1};

// A failure that escapes a connection's step (out of memory, say) ends that
// step, and not the loop.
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
  event.data.u64 = kWakeId;
  (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &event);
  std::thread thread([this] { run(); });
  thread_id_ = thread.get_id();
  thread.detach();
}

EventLoop::~EventLoop() = default;

void EventLoop::post(std::function<void()> task) {
  {
    MutexLock lock(mutex_);
    posted_.push_back(std::move(task));
  }
  // Pushed under the lock after the loop said it sleeps, or seen by the loop's
  // look at the queue before it sleeps (see run()); the first to see it asleep wakes it.
  if (!asleep_.exchange(false)) return;
  const std::uint64_t one = 1;
  // The counter only has to be non-zero: a failed write means it is already full.
  (void)!::write(wake_fd_, &one, sizeof one);
}

void EventLoop::run_posted() {
  {
    MutexLock lock(mutex_);
    running_.swap(posted_);
  }
  for (std::function<void()>& task : running_) {
    run_guarded(task);
    task = nullptr;  // what it held goes at once, on this thread
  }
  running_.clear();
}

EventLoop::Id EventLoop::add(int fd, std::shared_ptr<Socket> socket) {
  Slot slot = 0;
  if (free_slots_.empty()) {
    slot = static_cast<Slot>(held_.size());
    held_.emplace_back();
  } else {
    slot = free_slots_.back();
    free_slots_.pop_back();
  }
  Held& held = held_[slot];
  held.socket = std::move(socket);
  held.fd = fd;
  held.deadline = Clock::time_point::max();
  ++held.generation;
  deadlines_.push_back(slot);
  place(deadlines_.size() - 1, slot);
  const Id id = id_of(slot);
  epoll_event event{};
  event.events = kSocketEvents;
  event.data.u64 = id;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
    remove(id);
    return 0;
  }
  return id;
}

EventLoop::Held* EventLoop::find(Id id) {
  if (id == kWakeId) return nullptr;
  const Slot slot = slot_of(id);
  if (slot >= held_.size() || id_of(slot) != id || !held_[slot].socket) return nullptr;
  return &held_[slot];
}

void EventLoop::remove(Id id) {
  Held* held = find(id);
  if (held == nullptr) return;
  const Slot slot = slot_of(id);
  // Closing the fd would take it out of the set too, unless another descriptor
  // shares its file; this makes sure no event of it comes after.
  (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, held->fd, nullptr);
  const std::size_t position = held->heap_position;
  const Slot last = deadlines_.back();
  deadlines_.pop_back();
  if (position < deadlines_.size()) {
    place(position, last);
    sift_up(position);
    sift_down(held_[last].heap_position);
  }
  // The socket may be the last hold on its owner, which may remove others as it goes.
  std::shared_ptr<Socket> socket = std::move(held_[slot].socket);
  held_[slot].fd = -1;
  free_slots_.push_back(slot);
  socket.reset();
}

void EventLoop::set_deadline(Id id, Clock::time_point deadline) {
  Held* held = find(id);
  if (held == nullptr) return;
  const Clock::time_point before = held->deadline;
  held->deadline = deadline;
  if (deadline < before) {
    sift_up(held->heap_position);
  } else if (before < deadline) {
    sift_down(held->heap_position);
  }
}

void EventLoop::for_each(const std::function<void(Socket&)>& visit) {
  // Held by copy: a visit may remove sockets.
  std::vector<std::shared_ptr<Socket>> sockets;
  sockets.reserve(held_.size());
  for (const Held& held : held_) {
    if (held.socket) sockets.push_back(held.socket);
  }
  for (const std::shared_ptr<Socket>& socket : sockets) run_guarded([&] { visit(*socket); });
}

void EventLoop::place(std::size_t position, Slot slot) {
  deadlines_[position] = slot;
  held_[slot].heap_position = position;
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

void EventLoop::end_overdue() {
  const auto now = Clock::now();
  while (!deadlines_.empty() && held_[deadlines_.front()].deadline <= now) {
    const Slot slot = deadlines_.front();
    // The deadline is spent: the socket sets a new one if it wants one.
    held_[slot].deadline = Clock::time_point::max();
    sift_down(0);
    const std::shared_ptr<Socket> socket = held_[slot].socket;
    run_guarded([&] { socket->deadline_came(); });
  }
}

int EventLoop::milliseconds_to_next_deadline() const {
  const auto now = Clock::now();
  Clock::time_point until = now + kLongestSleep;
  if (!deadlines_.empty()) until = std::min(until, held_[deadlines_.front()].deadline);
  if (until <= now) return 0;
  // Rounded up, so that the loop never wakes before the deadline.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
}

void EventLoop::run() {
  epoll_event events[kEventsPerWait];
  for (;;) {
    int timeout = milliseconds_to_next_deadline();
    // Said before the look at the queue, so that a task posted after the look
    // finds the loop asleep and wakes it; one posted before it is run at once.
    asleep_.store(true);
    {
      MutexLock lock(mutex_);
      if (!posted_.empty()) {
        timeout = 0;
        asleep_.store(false);
      }
    }
    const int count = ::epoll_wait(epoll_fd_, events, kEventsPerWait, timeout);
    asleep_.store(false);
    for (int i = 0; i < count; ++i) {
      if (events[i].data.u64 == kWakeId) {
        std::uint64_t wakes = 0;
        (void)!::read(wake_fd_, &wakes, sizeof wakes);
        continue;
      }
      Held* held = find(events[i].data.u64);
      if (held == nullptr) continue;  // it left in this round
      const std::shared_ptr<Socket> socket = held->socket;
      run_guarded([&] { socket->ready(events[i].events); });
    }
    run_posted();
    end_overdue();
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
