// A task is queued under the lock before a worker is woken or made, and a worker
// takes tasks until none is left that it may take, so no task waits while a worker
// is free to run it.
#include "http/worker_pool.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "http/net_text.h"
#include "http/server_log.h"

namespace vandrel::http {

WorkerPool& WorkerPool::shared() {
  // Never destroyed: workers may still run while the process ends.
  static WorkerPool* pool = new WorkerPool;
  return *pool;
}

namespace {

// The task that the calling thread runs for a pool, and the class it counts in.
struct RunningTask {
  const WorkerPool* pool = nullptr;
  WorkerPool::ClassId work_class = 0;
};
thread_local RunningTask this_thread_task;

}  // namespace

WorkerPool::WorkerPool(std::size_t max_workers) : max_workers_(std::max<std::size_t>(max_workers, 1)) {
  MutexLock lock(mutex_);
  classes_ = {WorkClass{.priority = 0, .bound = max_workers_, .reserve = 0}};
}

WorkerPool::~WorkerPool() {
  MutexLock lock(mutex_);
  ending_ = true;
  posted_.notify_all();
  while (workers_ > 0) lock.wait(ended_);
}

void WorkerPool::set_classes(std::vector<WorkClass> classes) {
  if (classes.empty() || classes.size() > kMaxClasses) {
    throw std::invalid_argument("worker pool: from 1 to " + std::to_string(kMaxClasses) + " classes");
  }
  MutexLock lock(mutex_);
  classes_ = std::move(classes);
  // Tasks queued in a class no longer declared wait in the first one, in their order.
  for (std::size_t gone = classes_.size(); gone < kMaxClasses; ++gone) {
    if (queued_[gone].empty()) continue;
    std::move(queued_[gone].begin(), queued_[gone].end(), std::back_inserter(queued_[0]));
    queued_[gone].clear();
    std::sort(queued_[0].begin(), queued_[0].end(),
              [](const Queued& a, const Queued& b) { return a.order < b.order; });
  }
}

void WorkerPool::run(std::function<void()> task, ClassId work_class) {
  MutexLock lock(mutex_);
  work_class = declared(work_class);
  queued_[work_class].push_back({std::move(task), next_order_++});
  const Dispatch dispatched = dispatch();
  lock.unlock();
  follow(dispatched);
}

bool WorkerPool::go_on_as(ClassId work_class) {
  RunningTask& current = this_thread_task;
  if (current.pool != this) return false;
  Dispatch dispatched = Dispatch::kNone;
  {
    MutexLock lock(mutex_);
    work_class = declared(work_class);
    --running_[current.work_class];
    if (room(work_class) == 0 || waits_before(work_class)) {
      ++running_[current.work_class];
      return false;
    }
    ++running_[work_class];
    // The class it leaves may have room now for a task that waits.
    if (work_class != current.work_class) dispatched = dispatch();
    current.work_class = work_class;
  }
  follow(dispatched);
  return true;
}

WorkerPool::Dispatch WorkerPool::dispatch(std::size_t taking) {
  if (!more_ready_than(taking)) return Dispatch::kNone;
  if (!more_ready_than(taking + free_)) return Dispatch::kWake;
  if (workers_ >= max_workers_) return Dispatch::kStarted;  // busy workers take the rest in turn
  ++workers_;
  try {
    std::thread([this] { work(); }).detach();
    return Dispatch::kStarted;
  } catch (const std::system_error& failure) {
    --workers_;
    server_log("http: new thread: " + errno_text(failure.code().value()) + "; the request waits for a busy one");
    return Dispatch::kNoThread;
  }
}

void WorkerPool::follow(Dispatch dispatched) {
  // Woken after the lock is let go, the worker does not wait for it at once.
  if (dispatched == Dispatch::kWake) posted_.notify_one();
  if (dispatched == Dispatch::kNoThread) run_here();
}

void WorkerPool::run_here() {
  MutexLock lock(mutex_);
  std::optional<ClassId> next;
  while (workers_ == 0 && (next = next_class())) {
    const RunningTask outer = this_thread_task;
    std::function<void()> task = take_front(*next);
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
    --running_[this_thread_task.work_class];
    this_thread_task = outer;
  }
}

std::function<void()> WorkerPool::take_front(ClassId work_class) {
  std::function<void()> task = std::move(queued_[work_class].front().task);
  queued_[work_class].pop_front();
  taken(work_class);
  ++running_[work_class];
  this_thread_task = {this, work_class};
  return task;
}

// A task of `work_class` starts within its own bound, within the pool's, and, at
// its priority and at each one above it, within the workers that the reserves of
// the classes higher still leave to the tasks at or below that priority.
std::size_t WorkerPool::room(ClassId work_class, const std::size_t* running) const {
  const WorkClass& own = classes_[work_class];
  std::size_t all = 0;
  for (ClassId other = 0; other < kMaxClasses; ++other) all += running[other];
  std::size_t room = std::min(own.bound - std::min(running[work_class], own.bound),
                              max_workers_ - std::min(all, max_workers_));
  for (const WorkClass& level : classes_) {
    if (level.priority < own.priority) continue;
    std::size_t reserved_above = 0, at_or_below = 0;
    for (ClassId other = 0; other < kMaxClasses; ++other) {
      // A class no longer declared counts as one of the lowest priority.
      if (other < classes_.size() && classes_[other].priority > level.priority) {
        reserved_above += classes_[other].reserve;
      } else {
        at_or_below += running[other];
      }
    }
    const std::size_t limit = max_workers_ - std::min(reserved_above, max_workers_);
    room = std::min(room, limit - std::min(at_or_below, limit));
  }
  return room;
}

// Of the classes with a task that may run: a starved one first (the one whose task
// waited longest), else the highest priority, and among equal ones the oldest task.
std::optional<WorkerPool::ClassId> WorkerPool::next_class() const {
  std::optional<ClassId> best, starved;
  for (ClassId candidate = 0; candidate < classes_.size(); ++candidate) {
    if (queued_[candidate].empty() || room(candidate) == 0) continue;
    const std::uint64_t order = queued_[candidate].front().order;
    if (passed_over_[candidate] >= kMostPassedOver && (!starved || order < queued_[*starved].front().order)) {
      starved = candidate;
    }
    if (!best || classes_[candidate].priority > classes_[*best].priority ||
        (classes_[candidate].priority == classes_[*best].priority && order < queued_[*best].front().order)) {
      best = candidate;
    }
  }
  return starved ? starved : best;
}

bool WorkerPool::waits_before(ClassId work_class) const {
  for (ClassId other = 0; other < classes_.size(); ++other) {
    if (queued_[other].empty() || room(other) == 0) continue;
    if (classes_[other].priority >= classes_[work_class].priority || passed_over_[other] >= kMostPassedOver) {
      return true;
    }
  }
  return false;
}

bool WorkerPool::more_ready_than(std::size_t count) const {
  // Takes tasks in turn, by priority, on a copy of the counts, until one more
  // than `count` ran or none may.
  std::size_t running[kMaxClasses];
  std::size_t left[kMaxClasses];
  for (ClassId each = 0; each < kMaxClasses; ++each) {
    running[each] = running_[each];
    left[each] = each < classes_.size() ? queued_[each].size() : 0;
  }
  for (std::size_t ready = 0; ready <= count; ++ready) {
    std::optional<ClassId> next;
    for (ClassId candidate = 0; candidate < classes_.size(); ++candidate) {
      if (left[candidate] == 0 || room(candidate, running) == 0) continue;
      if (!next || classes_[candidate].priority > classes_[*next].priority) next = candidate;
    }
    if (!next) return false;
    ++running[*next];
    --left[*next];
  }
  return true;
}

void WorkerPool::taken(ClassId work_class) {
  for (ClassId other = 0; other < classes_.size(); ++other) {
    if (other != work_class && !queued_[other].empty() && room(other) > 0) ++passed_over_[other];
  }
  passed_over_[work_class] = 0;
}

void WorkerPool::work() {
  MutexLock lock(mutex_);
  for (;;) {
    std::optional<ClassId> next;
    while (!(next = next_class())) {
      if (ending_) break;
      ++free_;
      const bool posted = lock.wait_until(posted_, std::chrono::steady_clock::now() + kIdleLifetime);
      --free_;
      if (!posted && !next_class()) break;
    }
    if (!next) {
      if (--workers_ == 0) ended_.notify_all();
      return;
    }
    std::function<void()> task = take_front(*next);
    lock.unlock();
    task();
    task = nullptr;  // what the task held goes before the next wait
    lock.lock();
    --running_[this_thread_task.work_class];
    this_thread_task = {};
    // A task that waited for this one's room in its class is taken next, by this
    // worker; one more that may run now goes to another.
    const Dispatch dispatched = dispatch(1);
    if (dispatched != Dispatch::kNone && dispatched != Dispatch::kNoThread) {
      lock.unlock();
      follow(dispatched);
      lock.lock();
    }
  }
}

}  // namespace vandrel::http
