// What runs the chunk cache's fetches (chunk_cache.h): each fetch of a feed's next
// batch is a task of its own, run on a thread that no reader holds, so that readers
// only wait for it. Start-up gives the process's cache its executor (fetch_threads.h).
#pragma once

#include <functional>

namespace vandrel::store {

// Which fetches go first: a download's opening waits for its first batch before its
// answer starts, so it does not queue behind the next batches of downloads under way.
enum class FetchClass { kOpening, kNext };

class FetchExecutor {
 public:
  virtual ~FetchExecutor() = default;
  // Runs `task` soon on a thread of the executor's, never on the calling thread.
  // False when it can run nothing now (no thread to be had): the task is dropped.
  virtual bool run(std::function<void()> task, FetchClass fetch_class) = 0;
};

}  // namespace vandrel::store
