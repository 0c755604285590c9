// The close watch: while a handler runs, notices that its client went away and
// cancels the connection's scope, so that the handler's database work in the
// request scope is abandoned.
//
// One thread serves every connection: it waits with epoll for a hang-up on the
// sockets whose handlers are running, and peeks to tell a closed connection
// from a client that has already sent its next request.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "common/scope.h"

namespace vandrel::http {

class CloseWatch {
 public:
  using Ticket = std::uint64_t;

  // The process's one close watch; its thread starts on first use.
  static CloseWatch& shared();

  // Watches `fd` until unwatch(); cancels `scope` when the client closes its
  // side of the connection or the connection fails. Returns 0 when the watch
  // could not be set (the request then simply goes unwatched).
  Ticket watch(int fd, Scope::Ptr scope);

  // Stops watching. Afterwards the watch never touches the socket again, so
  // the caller may close it.
  void unwatch(Ticket ticket);

 private:
  struct Watched {
    int fd;
    Scope::Ptr scope;
  };

  CloseWatch();
  void run();
  void notice(Ticket ticket);

  int epoll_fd_ = -1;
  std::mutex mutex_;
  std::unordered_map<Ticket, Watched> watched_;
  Ticket next_ticket_ = 1;
};

}  // namespace vandrel::http
