// The threads that answer requests: a request whose head (and the body its
// answer drains) has arrived is handed to one of them, which runs its handler
// into the answer's outbound bytes, then posts the connection back to its event
// loop, which sends them.
//
// A task goes to a worker that is free, or to a new one when none is, up to
// kMaxWorkers; beyond that, tasks wait their turn in the order of their classes
// (below). A
// worker that has had nothing to do for kIdleLifetime ends. So the pool holds as
// many threads as requests are being worked on at once (their handlers, their
// database calls, the next MiB of a delivery), and none while the server is idle.
//
// A worker never waits for a client: bodies are read, and answers sent, by the
// loops. What it waits for is the database, and more
// operations at once than a database keeps busy only wait in the session's queue
// instead of this one, with a stack each. The bound keeps a process of a few
// loops within 64 threads.
//
// Tasks come in classes that the application declares (WorkClass): each with a
// priority, a bound on how many of its tasks run at once, and a reserve of workers
// that the classes of lower priority leave to it. A free worker takes the oldest
// task of the highest priority whose class has room, so work that a client waits to
// start goes before the next parts of work already under way; a class that was
// passed over kMostPassedOver times in a row while it had room goes next, so that
// no class starves however many tasks of higher priority come. The tasks of all
// classes at or below a priority run on at most kMaxWorkers less the reserves of
// the classes above it: a reserve is there for its class however long the work
// below it queues.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "common/mutex.h"

namespace vandrel::http {

class WorkerPool {
 public:
  static constexpr std::chrono::seconds kIdleLifetime{2};
  static constexpr std::size_t kMaxWorkers = 48;
  static constexpr std::size_t kMaxClasses = 8;
  static constexpr std::size_t kMostPassedOver = 4;

  // A class of tasks, as the application declares it.
  struct WorkClass {
    int priority = 0;                 // higher goes first
    std::size_t bound = kMaxWorkers;  // at most this many of its tasks run at once
    std::size_t reserve = 0;          // workers that classes of lower priority leave to it
  };
  // A class by its place in the declared list; 0 is the first one declared.
  using ClassId = std::size_t;

  // A pool of at most `max_workers` workers with one class (all of them, no
  // reserve) until set_classes() declares others.
  explicit WorkerPool(std::size_t max_workers = kMaxWorkers);
  // Waits for the queued tasks to run and for the workers to end.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The process's pool.
  static WorkerPool& shared();

  // Declares the classes (at most kMaxClasses, at least one), in place of those
  // before: tasks already queued or running keep their place in their class.
  // Throws std::invalid_argument for an empty or too long list.
  void set_classes(std::vector<WorkClass> classes) EXCLUDES(mutex_);

  // Runs `task` on a worker as a task of `work_class` (the first class for one
  // not declared). When no thread can be made (the process or the system is out
  // of threads), the task waits for a worker that is busy now; with none at all,
  // the calling thread runs the waiting tasks, this one among them.
  void run(std::function<void()> task, ClassId work_class = 0) EXCLUDES(mutex_);

  // Called from a task of this pool: whether it may go on at once as a task of
  // `work_class`, which it then counts as; false when that class has no room, or
  // when a queued task would be taken before a new one of that class: the caller
  // then hands what it goes on with to run() and ends.
  bool go_on_as(ClassId work_class) EXCLUDES(mutex_);

 private:
  struct Queued {
    std::function<void()> task;
    std::uint64_t order;  // when it was queued, among all tasks
  };

  void work() EXCLUDES(mutex_);
  // Has a worker take the queued tasks that may run now, beyond the `taking` that
  // the caller takes itself: a free one, which the caller then wakes (kWake), or a
  // new one up to the bound; when no thread can be made (kNoThread) and no worker is
  // left, the caller runs them (follow()). kNone: none is left for another.
  enum class Dispatch { kNone, kWake, kStarted, kNoThread };
  Dispatch dispatch(std::size_t taking = 0) REQUIRES(mutex_);
  // Does what dispatch() left to the caller, once it has let go of the lock.
  void follow(Dispatch dispatched) EXCLUDES(mutex_);
  // While there is no worker at all (none could be made), runs the queued tasks
  // that may run on the calling thread.
  void run_here() EXCLUDES(mutex_);
  // Takes the front task of `work_class` for the calling thread to run, counted in
  // its class (or in the one it goes on as) until the thread uncounts it.
  std::function<void()> take_front(ClassId work_class) REQUIRES(mutex_);
  // How many more tasks of `work_class` may run at once now, given `running`.
  std::size_t room(ClassId work_class, const std::size_t* running) const REQUIRES(mutex_);
  std::size_t room(ClassId work_class) const REQUIRES(mutex_) { return room(work_class, running_); }
  // The class of the task that a free worker takes next (above), if any may run.
  std::optional<ClassId> next_class() const REQUIRES(mutex_);
  // Whether a queued task that may run now would be taken before a new one of
  // `work_class`.
  bool waits_before(ClassId work_class) const REQUIRES(mutex_);
  // Whether more queued tasks than `count` may run now.
  bool more_ready_than(std::size_t count) const REQUIRES(mutex_);
  // Counts a task of `work_class` as taken: the classes it passed over.
  void taken(ClassId work_class) REQUIRES(mutex_);
  ClassId declared(ClassId work_class) const REQUIRES(mutex_) {
    return work_class < classes_.size() ? work_class : 0;
  }

  const std::size_t max_workers_;
  Mutex mutex_;
  std::condition_variable posted_;
  std::condition_variable ended_;  // the last worker ended (for the destructor)
  std::vector<WorkClass> classes_ GUARDED_BY(mutex_);
  std::deque<Queued> queued_[kMaxClasses] GUARDED_BY(mutex_);
  std::size_t running_[kMaxClasses] GUARDED_BY(mutex_) = {};      // tasks of each class running now
  std::size_t passed_over_[kMaxClasses] GUARDED_BY(mutex_) = {};  // times in a row, while it had room
  std::uint64_t next_order_ GUARDED_BY(mutex_) = 0;
  std::size_t workers_ GUARDED_BY(mutex_) = 0;
  std::size_t free_ GUARDED_BY(mutex_) = 0;  // workers waiting for a task
  bool ending_ GUARDED_BY(mutex_) = false;   // the destructor waits: idle workers end
};

}  // namespace vandrel::http
