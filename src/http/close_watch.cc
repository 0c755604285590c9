// Each socket is registered for EPOLLRDHUP, edge-triggered, so a hang-up is
// reported once, however long the connection stays. Tickets, never reused, stand
// for sockets in the epoll events, and the map under the lock tells whether a
// ticket is still watched; unwatch() takes the same lock, so the watch thread
// never touches a socket after its connection stopped watching it (and may have
// closed it).
#include "http/close_watch.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace vandrel::http {
namespace {

constexpr int kEventsPerWait = 64;
constexpr std::uint32_t kWatchedEvents = EPOLLRDHUP | EPOLLET;

}  // namespace

CloseWatch& CloseWatch::shared() {
  // Never destroyed: connections may still use it while the process ends.
  static CloseWatch* watch = new CloseWatch;
  return *watch;
}

CloseWatch::CloseWatch() : epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (epoll_fd_ < 0) return;
  std::thread([this] { run(); }).detach();
}

CloseWatch::Ticket CloseWatch::watch(int fd, Scope::Ptr scope) {
  if (epoll_fd_ < 0) return 0;
  MutexLock lock(mutex_);
  const Ticket ticket = next_ticket_++;
  // In the map before epoll may report it: a hang-up that is already there is
  // reported as soon as the socket is added.
  watched_.emplace(ticket, Watched{fd, std::move(scope)});
  epoll_event event{};
  event.events = kWatchedEvents;
  event.data.u64 = ticket;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
    watched_.erase(ticket);
    return 0;
  }
  return ticket;
}

void CloseWatch::arm(Ticket ticket) {
  if (ticket == 0) return;
  MutexLock lock(mutex_);
  const auto found = watched_.find(ticket);
  if (found == watched_.end()) return;
  found->second.armed = true;
  if (found->second.hung_up) check(found->second);
}

void CloseWatch::disarm(Ticket ticket) {
  if (ticket == 0) return;
  MutexLock lock(mutex_);
  const auto found = watched_.find(ticket);
  if (found != watched_.end()) found->second.armed = false;
}

void CloseWatch::unwatch(Ticket ticket) {
  if (ticket == 0) return;
  MutexLock lock(mutex_);
  const auto found = watched_.find(ticket);
  if (found == watched_.end()) return;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, found->second.fd, nullptr);
  watched_.erase(found);
}

void CloseWatch::run() {
  epoll_event events[kEventsPerWait];
  for (;;) {
    const int count = ::epoll_wait(epoll_fd_, events, kEventsPerWait, -1);
    if (count < 0 && errno != EINTR) return;
    for (int i = 0; i < count; ++i) notice(events[i].data.u64);
  }
}

void CloseWatch::notice(Ticket ticket) {
  MutexLock lock(mutex_);
  const auto found = watched_.find(ticket);
  if (found == watched_.end()) return;
  found->second.hung_up = true;
  if (found->second.armed) check(found->second);
}

// Bytes waiting to be read mean that the client sent its next request before
// closing; that request is still to be answered, so the scope stays (and the
// handler that answers it checks again when it starts). No bytes and a closed
// side, or an error, mean the client is gone.
void CloseWatch::check(Watched& watched) {
  char byte;
  const ssize_t peeked = ::recv(watched.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (peeked > 0) return;
  if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  watched.scope->cancel();
}

}  // namespace vandrel::http
