// Shutting a socket (rather than closing it) leaves the descriptor to its owner:
// a listening socket that is shut makes the waiting accept, and every later one,
// fail, and takes no more connections; a connection that is shut sees its wait for
// bytes end, and its client sees the connection close.
#include "http/drain.h"

#include <sys/socket.h>

namespace vandrel::http {

bool Drain::attach_listener(int fd) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  listener_fd_ = fd;
  return true;
}

void Drain::detach_listener() {
  std::lock_guard lock(mutex_);
  listener_fd_ = -1;
}

Drain::Ticket Drain::enter(int fd) {
  std::lock_guard lock(mutex_);
  if (stopping_) return 0;
  const Ticket ticket = next_ticket_++;
  connections_.emplace(ticket, Entry{fd});
  return ticket;
}

void Drain::leave(Ticket ticket) {
  std::lock_guard lock(mutex_);
  if (connections_.erase(ticket) > 0) changed_.notify_all();
}

bool Drain::start_request(Ticket ticket) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  const auto found = connections_.find(ticket);
  if (found != connections_.end()) found->second.busy = true;
  return true;
}

bool Drain::finish_request(Ticket ticket) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  const auto found = connections_.find(ticket);
  if (found != connections_.end()) found->second.busy = false;
  return true;
}

bool Drain::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void Drain::begin() {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  stopping_ = true;
  if (listener_fd_ >= 0) ::shutdown(listener_fd_, SHUT_RDWR);
  for (const auto& [ticket, entry] : connections_) {
    if (!entry.busy) ::shutdown(entry.fd, SHUT_RDWR);
  }
  changed_.notify_all();
}

void Drain::cut() {
  std::lock_guard lock(mutex_);
  cut_ = true;
  changed_.notify_all();
}

std::size_t Drain::wait_for_connections(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  const auto done = [this] { return connections_.empty() || cut_; };
  if (deadline == Clock::time_point::max()) {
    changed_.wait(lock, done);  // no deadline: a wait until the end of the clock is none
  } else {
    changed_.wait_until(lock, deadline, done);
  }
  return connections_.size();
}

}  // namespace vandrel::http
