// The fetch threads: a queue per class of fetch, and threads made on demand.
#include "store/gridfs/fetch_threads.h"

#include <system_error>
#include <thread>
#include <utility>

namespace vandrel::store {

FetchThreads::FetchThreads(std::size_t max_threads) : max_threads_(max_threads) {}

FetchThreads::~FetchThreads() {
  MutexLock lock(mutex_);
  stopping_ = true;
  work_.notify_all();
  while (threads_ > 0) lock.wait(ended_);
}

bool FetchThreads::run(std::function<void()> task, FetchClass fetch_class) {
  MutexLock lock(mutex_);
  auto& queue = fetch_class == FetchClass::kOpening ? openings_ : next_;
  queue.push_back(std::move(task));
  const std::size_t queued = openings_.size() + next_.size();
  if (queued <= idle_ || threads_ >= max_threads_) {
    work_.notify_one();
    return true;
  }
  try {
    std::thread([this] { serve(); }).detach();
    ++threads_;
    return true;
  } catch (const std::system_error&) {
    // No thread to be had: a busy one takes the task in its turn; with none at all,
    // nothing would.
    if (threads_ > 0) return true;
    queue.pop_back();
    return false;
  }
}

void FetchThreads::serve() {
  MutexLock lock(mutex_);
  for (;;) {
    if (!openings_.empty() || !next_.empty()) {
      auto& queue = !openings_.empty() ? openings_ : next_;
      std::function<void()> task = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // what the task holds goes before the mutex is taken again
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const bool woken = lock.wait_until(work_, std::chrono::steady_clock::now() + kIdleLifetime);
    --idle_;
    if (!woken && openings_.empty() && next_.empty()) break;
  }
  --threads_;
  ended_.notify_all();
}

}  // namespace vandrel::store
