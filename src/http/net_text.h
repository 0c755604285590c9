// Network values as text, in the forms that Go's net package prints them, so
// that failures and client addresses read the same in logs and messages:
// "127.0.0.1:8080", "[::1]:8080", "address already in use".
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

namespace vandrel::http {

// The text of a system error number, with its first letter in lower case
// ("address already in use").
std::string errno_text(int error_number);

// "host:port", with the host in brackets when it holds a colon.
std::string join_host_port(std::string_view host, std::string_view port);

// A socket address as "ip:port"; an IPv4 address mapped into IPv6 is shown in
// its IPv4 form, an IPv6 address in brackets with its zone if it has one.
std::string socket_address_text(const sockaddr* address, socklen_t length);

// The remote and the local address of a connected or bound socket ("" when
// the system cannot tell).
std::string peer_address_text(int fd);
std::string local_address_text(int fd);

}  // namespace vandrel::http
