// The accept loop. Accepting fails temporarily when the process or the system
// is out of file descriptors or memory; the loop then logs, waits and tries
// again, with a wait that starts at 5 ms, doubles with each failure in a row up
// to 1 s, and starts over after a success, which ends the burst with one line of
// its count and length (AcceptRetry). Errors that concern only the one
// pending connection (it was reset, or its network failed before it was
// accepted) are retried at once, as accept(2) advises. The drain's stop shuts
// the listening socket, which makes the waiting accept fail: the loop then ends
// with success.
#include "http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "common/duration.h"
#include "common/rate_limit.h"
#include "http/connection.h"
#include "http/event_loop.h"
#include "http/net_text.h"
#include "http/server_log.h"

namespace vandrel::http {
namespace {

constexpr std::chrono::milliseconds kFirstAcceptRetry{5};
constexpr std::chrono::milliseconds kLastAcceptRetry{1000};
// Keep-alive probes start after this much silence and repeat at this interval.
constexpr int kKeepAlivePeriodSeconds = 15;

bool concerns_pending_connection(int error) {
  switch (error) {
    case EINTR:
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

bool is_temporary(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM || error == ETIMEDOUT;
}

// Set on the listening socket, the options pass to every socket it accepts, so
// that an accept needs no system call more.
void configure_connections(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAlivePeriodSeconds, sizeof kKeepAlivePeriodSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAlivePeriodSeconds, sizeof kKeepAlivePeriodSeconds);
}

// The waits between failed accepts, and the line that says when accepting works
// again after a burst of failures: "http: accepting again after 37 failures in 4.1s".
// At the limit of descriptors a burst may end and start again many times a second,
// so at most kAcceptingAgainPerMinute such lines are written a minute; the next one
// written counts the bursts held back.
class AcceptRetry {
 public:
  void wait_after(const std::string& failure) {
    if (failures_ == 0) burst_began_ = Clock::now();
    ++failures_;
    delay_ = delay_.count() == 0 ? kFirstAcceptRetry : std::min(delay_ * 2, kLastAcceptRetry);
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(delay_).count();
    server_log("http: Accept error: " + failure + "; retrying in " + format_duration(nanoseconds));
    std::this_thread::sleep_for(delay_);
  }
  // A connection was accepted and handed to its loop.
  void reset() {
    if (failures_ == 0) return;
    delay_ = std::chrono::milliseconds::zero();
    const auto now = Clock::now();
    const std::uint64_t failures = std::exchange(failures_, 0);
    if (!accepting_again_lines_.allow(now)) {
      ++unlogged_bursts_;
      return;
    }
    const auto lasted = std::chrono::duration_cast<std::chrono::nanoseconds>(now - burst_began_).count();
    std::string line = "http: accepting again after " + std::to_string(failures) +
                       (failures == 1 ? " failure in " : " failures in ") + format_elapsed(lasted);
    if (unlogged_bursts_ > 0) {
      line += " (" + std::to_string(unlogged_bursts_) + (unlogged_bursts_ == 1 ? " burst" : " bursts") +
              " before this one not logged, at most " + std::to_string(kAcceptingAgainPerMinute) + " a minute)";
      unlogged_bursts_ = 0;
    }
    server_log(line);
  }

 private:
  using Clock = vandrel::RateLimit::Clock;
  static constexpr std::size_t kAcceptingAgainPerMinute = 3;

  std::chrono::milliseconds delay_{0};
  std::uint64_t failures_ = 0;  // in the burst in progress
  Clock::time_point burst_began_;
  vandrel::RateLimit accepting_again_lines_{kAcceptingAgainPerMinute, std::chrono::minutes(1)};
  std::uint64_t unlogged_bursts_ = 0;
};

// The accept loop; returns success when the drain's stop ends it.
vandrel::Status accept_connections(Listener& listener, vandrel::Scope::Ptr base_scope, const Router& router,
                                   const std::shared_ptr<Drain>& drain, const ServerOptions& options) {
  const auto routes = std::make_shared<const Router>(router);
  EventLoops::shared();  // starts the loops before the first connection needs them
  configure_connections(listener.fd());
  const std::string accept_failure = "accept tcp " + listener.address() + ": ";
  AcceptRetry retry;
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    const int fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (drain->stopping()) return {};
      if (concerns_pending_connection(error)) continue;
      if (!is_temporary(error)) return Error{accept_failure + "accept4: " + errno_text(error)};
      retry.wait_after(accept_failure + "accept4: " + errno_text(error));
      continue;
    }
    if (!drain->enter()) {  // the stop began just after this accept: the connection is not served
      ::close(fd);
      return {};
    }
    std::string remote = socket_address_text(reinterpret_cast<const sockaddr*>(&peer), peer_length);
    start_connection(EventLoops::shared().next(), fd, Scope::with_cancel(base_scope), routes, std::move(remote),
                     drain, options);
    retry.reset();
  }
}

}  // namespace

vandrel::Status serve(const std::string& listen_address, vandrel::Scope::Ptr base_scope, const Router& router,
                      std::shared_ptr<Drain> drain, const ServerOptions& options) {
  Result<Listener> listener = Listener::open(listen_address);
  if (!listener) return listener.error();
  return serve(*listener, std::move(base_scope), router, std::move(drain), options);
}

vandrel::Status serve(Listener& listener, vandrel::Scope::Ptr base_scope, const Router& router,
                      std::shared_ptr<Drain> drain, const ServerOptions& options) {
  if (!drain->attach_listener(listener.fd())) return {};
  vandrel::Status ended = accept_connections(listener, std::move(base_scope), router, drain, options);
  drain->detach_listener();
  return ended;
}

vandrel::Error serve(const std::string& listen_address, vandrel::Scope::Ptr base_scope, const Router& router) {
  // A drain that nothing stops: serving ends only with a failure.
  return serve(listen_address, std::move(base_scope), router, std::make_shared<Drain>()).error();
}

vandrel::Error serve(Listener& listener, vandrel::Scope::Ptr base_scope, const Router& router,
                     const ServerOptions& options) {
  return serve(listener, std::move(base_scope), router, std::make_shared<Drain>(), options).error();
}

}  // namespace vandrel::http
