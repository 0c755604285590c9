// The drain: a server's graceful stop, and the record of its connections that
// the stop needs.
//
// The server registers its listening socket and every connection it accepts;
// each connection says when it has read a request head (it is busy) and when it
// has answered (it is idle again, waiting for its next head). begin() stops the
// server: the listening socket is shut, so that the accept loop ends and new
// connections are refused, and every idle connection is shut, so that its wait
// for a next request ends at once. A busy connection finishes its answer and then
// closes rather than wait for another request. A connection that is reading a
// head counts as idle: a request whose head is not whole when the stop begins is
// not answered.
//
// At the end of the drain, cut_connections() shuts the connections still busy: each
// answer ends where it is, its handler sees its writes fail, and the connection
// tells its observer of the exchange (status and bytes as they went out) before it
// closes, so that the access log has a line for every request that was cut.
//
// Any thread may call any function; one lock guards the record, and a socket is
// shut only while it is registered, so never after its connection closed it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "common/mutex.h"

namespace vandrel::http {

class Drain {
 public:
  using Clock = std::chrono::steady_clock;
  using Ticket = std::uint64_t;  // a registered connection; never 0

  Drain() = default;
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;

  // ---- the server's side

  // Registers the listening socket while the accept loop runs on it. Returns
  // false when the stop has begun already: the loop then does not start.
  bool attach_listener(int fd);
  void detach_listener();

  // Registers an accepted connection, idle. Returns 0 when the stop has begun:
  // the caller closes the socket unserved.
  Ticket enter(int fd);
  // Unregisters the connection; afterwards its socket is never touched here, so
  // the caller may close it.
  void leave(Ticket ticket);

  // The connection has read a whole request head. Returns false when the stop
  // has begun: its socket is shut already, and the request is not answered.
  bool start_request(Ticket ticket);
  // The connection has answered and would wait for its next request. Returns
  // false when the stop has begun: the connection closes instead.
  bool finish_request(Ticket ticket);

  bool stopping() const;
  // Whether cut_connections() shut this connection.
  bool was_cut(Ticket ticket) const EXCLUDES(mutex_);

  // ---- the side that stops the server

  // Begins the stop, as described above; the second and later calls do nothing.
  void begin();
  // Ends a wait for the connections (below) at once, as if its deadline passed.
  void cut();
  // Waits until no connection is registered, `deadline` passes or cut() is
  // called; returns the number of connections still registered.
  std::size_t wait_for_connections(Clock::time_point deadline);
  // Shuts every connection still registered, then waits until none is or
  // `deadline` passes (a cut() before does not end this wait). Returns the number
  // still registered then.
  std::size_t cut_connections(Clock::time_point deadline);

 private:
  // Marks the connection busy or idle, unless the stop has begun (false then).
  bool mark_busy(Ticket ticket, bool busy) EXCLUDES(mutex_);

  struct Entry {
    int fd;
    bool busy = false;
    bool cut = false;  // shut by cut_connections()
  };

  mutable Mutex mutex_;
  std::condition_variable changed_;  // signalled, under mutex_, when a connection leaves or cut() is called
  std::unordered_map<Ticket, Entry> connections_ GUARDED_BY(mutex_);
  Ticket next_ticket_ GUARDED_BY(mutex_) = 1;
  int listener_fd_ GUARDED_BY(mutex_) = -1;
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool cut_ GUARDED_BY(mutex_) = false;
};

}  // namespace vandrel::http
