// The threads that answer requests: a request whose head (and the body its
// answer drains) has arrived is handed to one of them, which runs its handler
// into the answer's outbound bytes, then posts the connection back to its event
// loop, which sends them.
//
// A task goes to a worker that is free, or to a new one when none is, up to
// kMaxWorkers; beyond that, tasks wait their turn, first come first served. A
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
// Work that may hold a worker long on the database's large reads runs in lanes
// of its own: the requests of bulk routes (a file's opening) and deliveries' next
// reads together on at most kMaxBulkWorkers workers at once, the next reads on at
// most kMaxDeliveryWorkers of those. A crowd of viewers arriving and reading then
// leaves the other workers to the requests of other routes (a health check's
// ping), which find one at once however deep the viewers' queue runs, and leaves
// room for new viewers' openings however many read on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

#include "common/mutex.h"

namespace vandrel::http {

class WorkerPool {
 public:
  static constexpr std::chrono::seconds kIdleLifetime{2};
  static constexpr std::size_t kMaxWorkers = 48;
  // Bulk work leaves 8 workers to the requests of other routes (a ping), which are brief.
  static constexpr std::size_t kMaxBulkWorkers = kMaxWorkers - 8;
  static constexpr std::size_t kMaxDeliveryWorkers = kMaxWorkers / 2;

  enum class Lane : std::size_t {
    kRequest,      // a request's handler and answer
    kBulkRequest,  // the same, for a request of a bulk route
    kDelivery,     // the next read of a delivery in progress
  };

  // The process's pool.
  static WorkerPool& shared();

  // Runs `task` on a worker. When no thread can be made (the process or the
  // system is out of threads), the task waits for a worker that is busy now; with
  // none at all, the calling thread runs the waiting tasks, this one among them.
  void run(std::function<void()> task, Lane lane = Lane::kRequest) EXCLUDES(mutex_);

 private:
  struct Queued {
    std::function<void()> task;
    std::uint64_t order;  // when it was queued, among all tasks
  };

  WorkerPool() = default;
  void work() EXCLUDES(mutex_);
  // Has a worker take the queued tasks that may run now: a free one, which the
  // caller then wakes (kWake), or a new one up to the bound; when no thread can be
  // made (kNoThread) and no worker is left, the caller runs them (follow()).
  enum class Dispatch { kWake, kStarted, kNoThread };
  Dispatch dispatch() REQUIRES(mutex_);
  // Does what dispatch() left to the caller, once it has let go of the lock.
  void follow(Dispatch dispatched) EXCLUDES(mutex_);
  // While there is no worker at all (none could be made), runs the queued tasks
  // that may run on the calling thread.
  void run_here() EXCLUDES(mutex_);
  // How many more tasks of `lane` workers may run at once now.
  std::size_t room(Lane lane) const REQUIRES(mutex_);
  // The lane of the task that a worker takes next: of those whose lane has a
  // worker to spare, the one queued first.
  std::optional<Lane> next_lane() const REQUIRES(mutex_);
  // The queued tasks that workers may take now.
  std::size_t ready_tasks() const REQUIRES(mutex_);
  std::deque<Queued>& queue(Lane lane) REQUIRES(mutex_) { return queued_[static_cast<std::size_t>(lane)]; }
  const std::deque<Queued>& queue(Lane lane) const REQUIRES(mutex_) { return queued_[static_cast<std::size_t>(lane)]; }
  std::size_t& running(Lane lane) REQUIRES(mutex_) { return running_[static_cast<std::size_t>(lane)]; }
  std::size_t running(Lane lane) const REQUIRES(mutex_) { return running_[static_cast<std::size_t>(lane)]; }

  static constexpr std::size_t kLanes = 3;

  Mutex mutex_;
  std::condition_variable posted_;
  std::deque<Queued> queued_[kLanes] GUARDED_BY(mutex_);
  std::size_t running_[kLanes] GUARDED_BY(mutex_) = {};  // workers running a task of each lane
  std::uint64_t next_order_ GUARDED_BY(mutex_) = 0;
  std::size_t workers_ GUARDED_BY(mutex_) = 0;
  std::size_t free_ GUARDED_BY(mutex_) = 0;        // workers waiting for a task
};

}  // namespace vandrel::http
