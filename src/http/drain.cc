// Shutting a socket (rather than closing it) leaves the descriptor to its owner:
// a listening socket that is shut makes the waiting accept, and every later one,
// fail, and takes no more connections; a connection that is shut sees its wait for
// bytes end, and its client sees the connection close.
#include "http/drain.h"

#include <sys/socket.h>

namespace vandrel::http {

bool Drain::attach_listener(int fd) {
  MutexLock lock(mutex_);
  if (stopping_) return false;
  listener_fd_ = fd;
  return true;
}

void Drain::detach_listener() {
  MutexLock lock(mutex_);
  listener_fd_ = -1;
}

Drain::Ticket Drain::enter(int fd) {
  MutexLock lock(mutex_);
  if (stopping_) return 0;
  const Ticket ticket = next_ticket_++;
  connections_.emplace(ticket, Entry{fd});
  return ticket;
}

void Drain::leave(Ticket ticket) {
  MutexLock lock(mutex_);
  if (connections_.erase(ticket) > 0) changed_.notify_all();
}

bool Drain::start_request(Ticket ticket) { return mark_busy(ticket, true); }

bool Drain::finish_request(Ticket ticket) { return mark_busy(ticket, false); }

bool Drain::mark_busy(Ticket ticket, bool busy) {
  MutexLock lock(mutex_);
  if (stopping_) return false;
  const auto found = connections_.find(ticket);
  if (found != connections_.end()) found->second.busy = busy;
  return true;
}

bool Drain::stopping() const {
  MutexLock lock(mutex_);
  return stopping_;
}

void Drain::begin() {
  MutexLock lock(mutex_);
  if (stopping_) return;
  stopping_ = true;
  if (listener_fd_ >= 0) ::shutdown(listener_fd_, SHUT_RDWR);
  for (const auto& [ticket, entry] : connections_) {
    if (!entry.busy) ::shutdown(entry.fd, SHUT_RDWR);
  }
  changed_.notify_all();
}

bool Drain::was_cut(Ticket ticket) const {
  MutexLock lock(mutex_);
  const auto found = connections_.find(ticket);
  return found != connections_.end() && found->second.cut;
}

void Drain::cut() {
  MutexLock lock(mutex_);
  cut_ = true;
  changed_.notify_all();
}

std::size_t Drain::wait_for_connections(Clock::time_point deadline) {
  MutexLock lock(mutex_);
  while (!connections_.empty() && !cut_) {
    if (deadline == Clock::time_point::max()) {
      lock.wait(changed_);  // no deadline: a wait until the end of the clock is none
    } else if (!lock.wait_until(changed_, deadline)) {
      break;
    }
  }
  return connections_.size();
}

std::size_t Drain::cut_connections(Clock::time_point deadline) {
  MutexLock lock(mutex_);
  for (auto& [ticket, entry] : connections_) {
    entry.cut = true;
    ::shutdown(entry.fd, SHUT_RDWR);
  }
  while (!connections_.empty()) {
    if (!lock.wait_until(changed_, deadline)) break;
  }
  return connections_.size();
}

}  // namespace vandrel::http
