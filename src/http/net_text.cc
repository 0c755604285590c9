// Address and error texts for logs and failures.
#include "http/net_text.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cctype>
#include <cstring>

namespace vandrel::http {
namespace {

// Renders socket addresses and system errors as text. The lookups by descriptor ask the system for
// an address and pass it to socket_address_text, which picks the format by family and leaves
// brackets and port to join_host_port. An address that cannot be had, or is neither IPv4 nor IPv6,
// gives an empty text.
std::string ipv4_text(const in_addr& address) {
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

std::string ipv6_text(const sockaddr_in6& address) {
  if (IN6_IS_ADDR_V4MAPPED(&address.sin6_addr)) {
    in_addr v4;
    std::memcpy(&v4, &address.sin6_addr.s6_addr[12], sizeof v4);
    return ipv4_text(v4);
  }
  char text[INET6_ADDRSTRLEN];
  ::inet_ntop(AF_INET6, &address.sin6_addr, text, sizeof text);
  std::string host = text;
  // A zone is shown by interface name, as in "fe80::1%eth0", or by number when the interface has
  // no name to give.
  if (address.sin6_scope_id != 0) {
    char name[IF_NAMESIZE];
    host += '%';
    host += ::if_indextoname(address.sin6_scope_id, name) ? std::string(name)
                                                          : std::to_string(address.sin6_scope_id);
  }
  return host;
}

// `query` is getpeername or getsockname, which share this signature.
std::string text_of(int fd, int (*query)(int, sockaddr*, socklen_t*)) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (query(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "";
  return socket_address_text(reinterpret_cast<const sockaddr*>(&address), length);
}

}  // namespace

std::string errno_text(int error_number) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not live in `buffer`.
  std::string text = ::strerror_r(error_number, buffer, sizeof buffer);
  // The cast to unsigned char matters because tolower is undefined for negative values.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string join_host_port(std::string_view host, std::string_view port) {
  // An IPv6 host goes in brackets, so that its colons are not taken for the port's.
  const bool bracketed = host.find(':') != std::string_view::npos;
  std::string text;
  text.reserve(host.size() + port.size() + 3);
  if (bracketed) text += '[';
  text += host;
  if (bracketed) text += ']';
  text += ':';
  text += port;
  return text;
}

std::string socket_address_text(const sockaddr* address, socklen_t length) {
  // The length is checked before the cast, so that a short address is not read past its end.
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return join_host_port(ipv4_text(v4->sin_addr), std::to_string(ntohs(v4->sin_port)));
  }
  if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    return join_host_port(ipv6_text(*v6), std::to_string(ntohs(v6->sin6_port)));
  }
  return "";
}

std::string peer_address_text(int fd) { return text_of(fd, ::getpeername); }
std::string local_address_text(int fd) { return text_of(fd, ::getsockname); }

}  // namespace vandrel::http
