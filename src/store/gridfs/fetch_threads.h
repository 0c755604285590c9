// The threads of the chunk cache's fetches: made when a fetch finds none free, at
// most a bound of them, each ending after kIdleLifetime with nothing to do. Fetches
// beyond the bound wait their turn, openings before the next batches of downloads
// under way. A fetch thread waits for the database only, never for a reader, so
// readers that wait on workers of a bounded pool cannot starve a fetch of a thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>

#include "common/mutex.h"
#include "store/gridfs/fetch_executor.h"

namespace vandrel::store {

// The process's bound: the fetches of large files hold at most a tenth of the
// session's pool (ten clients by default) anyway, and openings, which go first,
// take a lookup or a find each; more threads would only wait for a client, each
// with a stack.
inline constexpr std::size_t kFetchThreads = 8;

class FetchThreads : public FetchExecutor {
 public:
  static constexpr std::chrono::seconds kIdleLifetime{2};

  explicit FetchThreads(std::size_t max_threads);
  // Waits for the tasks queued and running, and for the threads to end.
  ~FetchThreads() override;
  FetchThreads(const FetchThreads&) = delete;
  FetchThreads& operator=(const FetchThreads&) = delete;

  bool run(std::function<void()> task, FetchClass fetch_class) override EXCLUDES(mutex_);

 private:
  void serve() EXCLUDES(mutex_);

  const std::size_t max_threads_;
  Mutex mutex_;
  std::deque<std::function<void()>> openings_ GUARDED_BY(mutex_);
  std::deque<std::function<void()>> next_ GUARDED_BY(mutex_);
  std::size_t threads_ GUARDED_BY(mutex_) = 0;
  std::size_t idle_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::condition_variable work_;   // a task was queued, or the threads stop
  std::condition_variable ended_;  // a thread ended
};

}  // namespace vandrel::store
