// The listening socket of the HTTP service, opened on a "host:port" address
// the way Go's net.Listen("tcp", address) opens it, failure texts included.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace vandrel::http {

class Listener {
 public:
  // Opens a listening TCP socket on `address`, "host:port". The host may be a
  // name, an IPv4 address or an IPv6 address in brackets; an empty host, or
  // an unspecified address (0.0.0.0, ::), listens on every local address, of
  // both families where the system allows. The port may be a service name;
  // an empty port asks the system for a free one. An empty address means
  // port 80. Failures read like "listen tcp :8080: bind: address already in use".
  static Result<Listener> open(std::string_view address);

  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  int fd() const { return fd_; }
  // The bound address, "[::]:8080" or "127.0.0.1:8080".
  const std::string& address() const { return address_; }
  int port() const { return port_; }

  // Makes a waiting accept, and every later one, fail: serving then ends.
  void stop();

 private:
  Listener(int fd, std::string address, int port) : fd_(fd), address_(std::move(address)), port_(port) {}

  int fd_ = -1;
  std::string address_;
  int port_ = 0;
};

}  // namespace vandrel::http
