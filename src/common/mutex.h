// A mutex whose users say what it guards, so that clang's thread-safety analysis
// (-Wthread-safety, the check build in scripts/check-thread-safety) proves that
// every guarded field is touched only with its mutex held. Under GCC the
// annotations are empty and the types are std::mutex and std::unique_lock.
//
//   Mutex mutex_;
//   int count_ GUARDED_BY(mutex_) = 0;
//   void bump() { MutexLock lock(mutex_); ++count_; }
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VANDREL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VANDREL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VANDREL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VANDREL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VANDREL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VANDREL_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) VANDREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VANDREL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VANDREL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VANDREL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function that tells the check that a mutex is held when it returns.
#define ASSERT_CAPABILITY(x) VANDREL_THREAD_ANNOTATION(assert_capability(x))

namespace vandrel {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex for its scope. It may let go of it for a while (unlock, then lock
// again) and wait on a condition variable, which lets go of it during the wait.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }

  void wait(std::condition_variable& condition) { condition.wait(lock_); }
  // False when `until` came first.
  template <class Clock, class Duration>
  bool wait_until(std::condition_variable& condition, const std::chrono::time_point<Clock, Duration>& until) {
    return condition.wait_until(lock_, until) == std::cv_status::no_timeout;
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace vandrel
