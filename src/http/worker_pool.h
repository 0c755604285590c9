// The threads that answer requests: a request whose head has arrived is handed to
// one of them, which runs its handler and writes its answer, then hands the
// connection back to its event loop to wait for the next request.
//
// A task goes to a worker that is free, or to a new one when none is, up to
// kMaxWorkers; beyond that, tasks wait their turn, first come first served. A
// worker that has had nothing to do for kIdleLifetime ends. So the pool holds as
// many threads as requests are being worked on at once (their handlers, their
// database calls, the reads of their bodies), and none while the server is idle.
//
// The bound is not lower because a worker may wait for a client: the rest of a
// request body that is drained before the answer, up to the read timeout. A few
// dozen such clients must not stall everyone else; a database that stalls must
// not grow a thread for every request that arrives meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>

#include "common/mutex.h"

namespace vandrel::http {

class WorkerPool {
 public:
  static constexpr std::chrono::seconds kIdleLifetime{2};
  static constexpr std::size_t kMaxWorkers = 256;

  // The process's pool.
  static WorkerPool& shared();

  // Runs `task` on a worker. When no thread can be made (the process or the
  // system is out of threads), the task waits for a worker that is busy now; with
  // none at all, it runs on the calling thread.
  void run(std::function<void()> task) EXCLUDES(mutex_);

 private:
  WorkerPool() = default;
  void work() EXCLUDES(mutex_);

  Mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mutex_);
  std::size_t workers_ GUARDED_BY(mutex_) = 0;
  std::size_t free_ GUARDED_BY(mutex_) = 0;  // workers waiting for a task
};

}  // namespace vandrel::http
