// The close watch: while a handler runs, notices that its client went away and
// cancels the connection's scope, so that the handler's database work in the
// request scope is abandoned.
//
// One thread serves every connection: it waits with epoll for a hang-up on the
// watched sockets, and peeks to tell a closed connection from a client that has
// already sent its next request. A socket is registered once, for the life of its
// connection; each handler run only marks it as running, which costs no system
// call, so a request pays for the watch with one lock and one lookup.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "common/mutex.h"
#include "common/scope.h"

namespace vandrel::http {

class CloseWatch {
 public:
  using Ticket = std::uint64_t;

  // The process's one close watch; its thread starts on first use.
  static CloseWatch& shared();

  // Watches `fd` until unwatch(): while a handler runs on it (between arm() and
  // disarm()), cancels `scope` when the client closes its side of the connection
  // or the connection fails. Returns 0 when the watch could not be set (the
  // connection then simply goes unwatched).
  Ticket watch(int fd, Scope::Ptr scope);

  // A handler starts, and ends, on the watched socket. A hang-up that came while no
  // handler ran is looked at when the next one starts.
  void arm(Ticket ticket);
  void disarm(Ticket ticket);

  // Stops watching. Afterwards the watch never touches the socket again, so
  // the caller may close it.
  void unwatch(Ticket ticket);

 private:
  struct Watched {
    int fd;
    Scope::Ptr scope;
    bool armed = false;
    bool hung_up = false;  // a hang-up was reported; epoll reports each one once
  };

  CloseWatch();
  void run();
  void notice(Ticket ticket) EXCLUDES(mutex_);
  // Cancels the scope of `watched` when its client is gone, not merely done sending.
  static void check(Watched& watched);

  int epoll_fd_ = -1;  // set once, before the watch thread starts
  Mutex mutex_;
  std::unordered_map<Ticket, Watched> watched_ GUARDED_BY(mutex_);
  Ticket next_ticket_ GUARDED_BY(mutex_) = 1;
};

}  // namespace vandrel::http
