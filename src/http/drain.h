// The drain: a server's graceful stop.
//
// begin() stops the server: the listening socket is shut, so that the accept loop
// ends and new connections are refused, and the event loops shut every one of the
// drain's connections that waits for (or is reading) a next request head. A
// connection that is answering finishes its answer and then closes rather than
// wait for another request. At the end of the drain, cut_connections() has the
// loops shut the connections still open: each answer ends where it is, and the
// connection tells its observer of the exchange (status and bytes as they went
// out) before it closes, so that the access log has a line for every request that
// was cut.
//
// The connections themselves live in their loops' records; the drain only counts
// them, to know when the last one has closed. Any thread may call any function.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>

#include "common/mutex.h"

namespace vandrel::http {

class Drain : public std::enable_shared_from_this<Drain> {
 public:
  using Clock = std::chrono::steady_clock;

  Drain() = default;
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;

  // ---- the server's side

  // Registers the listening socket while the accept loop runs on it. Returns
  // false when the stop has begun already: the loop then does not start.
  bool attach_listener(int fd);
  void detach_listener();

  // Counts an accepted connection. Returns false when the stop has begun: the
  // caller closes the socket unserved.
  bool enter();
  // The connection has closed.
  void leave();

  // Whether the stop has begun: a connection that read a whole head then does
  // not answer it, and one that answered closes instead of waiting for the next.
  bool stopping() const;

  // ---- the side that stops the server (a drain made by std::make_shared)

  // Begins the stop, as described above; the second and later calls do nothing.
  void begin();
  // Ends a wait for the connections (below) at once, as if its deadline passed.
  void cut();
  // Waits until no connection is open, `deadline` passes or cut() is called;
  // returns the number of connections still open.
  std::size_t wait_for_connections(Clock::time_point deadline);
  // Shuts every connection still open, then waits until none is or `deadline`
  // passes (a cut() before does not end this wait). Returns the number still
  // open then.
  std::size_t cut_connections(Clock::time_point deadline);

 private:
  mutable Mutex mutex_;
  std::condition_variable changed_;  // signalled, under mutex_, when a connection leaves or cut() is called
  std::size_t connections_ GUARDED_BY(mutex_) = 0;
  int listener_fd_ GUARDED_BY(mutex_) = -1;
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool cut_ GUARDED_BY(mutex_) = false;
};

}  // namespace vandrel::http
