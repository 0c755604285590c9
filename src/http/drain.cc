// Shutting a socket (rather than closing it) leaves the descriptor to its owner:
// a listening socket that is shut makes the waiting accept, and every later one,
// fail, and takes no more connections. The connections are shut by their loops.
#include "http/drain.h"

#include <sys/socket.h>

#include "http/connection.h"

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

bool Drain::enter() {
  MutexLock lock(mutex_);
  if (stopping_) return false;
  ++connections_;
  return true;
}

void Drain::leave() {
  MutexLock lock(mutex_);
  if (connections_ > 0) --connections_;
  changed_.notify_all();
}

bool Drain::stopping() const {
  MutexLock lock(mutex_);
  return stopping_;
}

void Drain::begin() {
  {
    MutexLock lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    if (listener_fd_ >= 0) ::shutdown(listener_fd_, SHUT_RDWR);
    changed_.notify_all();
  }
  stop_connections(weak_from_this(), DrainStop::kIdle);
}

void Drain::cut() {
  MutexLock lock(mutex_);
  cut_ = true;
  changed_.notify_all();
}

std::size_t Drain::wait_for_connections(Clock::time_point deadline) {
  MutexLock lock(mutex_);
  while (connections_ > 0 && !cut_) {
    if (deadline == Clock::time_point::max()) {
      lock.wait(changed_);  // no deadline: a wait until the end of the clock is none
    } else if (!lock.wait_until(changed_, deadline)) {
      break;
    }
  }
  return connections_;
}

std::size_t Drain::cut_connections(Clock::time_point deadline) {
  stop_connections(weak_from_this(), DrainStop::kAll);
  MutexLock lock(mutex_);
  while (connections_ > 0) {
    if (!lock.wait_until(changed_, deadline)) break;
  }
  return connections_;
}

}  // namespace vandrel::http
