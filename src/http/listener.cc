// Address splitting, port reading and the texts of failures follow Go's net
// package, since the start-up sequence prints the failure as serving's end.
#include "http/listener.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "http/net_text.h"

namespace vandrel::http {
namespace {

// Turns a "host:port" text into a listening TCP socket and owns its descriptor until destruction.
// Opening splits the text, reads the port and resolves the host before it creates a socket, so a
// failure in those steps leaves no descriptor to close. An Endpoint carries the address from step
// to step: a wildcard gets its family only when its socket is made, and the port goes in after
// that. Each step reports failure as an Error, to which the opening code adds the "listen tcp"
// prefix.
constexpr std::string_view kDefaultPort = "80";
constexpr int kMaxPort = 65535;

struct HostPort {
  std::string host;
  std::string port;
};

Error address_error(std::string_view address, std::string_view why) {
  return Error{"address " + std::string(address) + ": " + std::string(why)};
}

// Go's net.SplitHostPort: the port follows the last colon; an IPv6 host is in brackets.
Result<HostPort> split_host_port(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return address_error(address, "missing port in address");
  std::string_view host;
  size_t no_open_from = 0;
  size_t no_close_from = 0;
  if (!address.empty() && address[0] == '[') {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return address_error(address, "missing ']' in address");
    if (close + 1 == address.size()) return address_error(address, "missing port in address");
    // The last colon must directly follow the bracket. "[::1]:80:90" has another colon there and
    // so too many; "[::1]x:80" has something else there and so no port.
    if (close + 1 != colon) {
      if (address[close + 1] == ':') return address_error(address, "too many colons in address");
      return address_error(address, "missing port in address");
    }
    host = address.substr(1, close - 1);
    no_open_from = 1;
    no_close_from = close + 1;
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return address_error(address, "too many colons in address");
  }
  // The searches start past the brackets already accepted: for "[::1]:80", '[' is sought from 1
  // and ']' from 5. Without a bracketed host both start at 0, so one anywhere, even in the port,
  // is refused.
  if (address.find('[', no_open_from) != std::string_view::npos) return address_error(address, "unexpected '[' in address");
  if (address.find(']', no_close_from) != std::string_view::npos) return address_error(address, "unexpected ']' in address");
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

// A decimal port (with an optional sign, as Go reads it) or a service name.
Result<int> resolve_port(const std::string& port) {
  // Port 0 makes bind pick a free port, which open reads back afterwards.
  if (port.empty()) return 0;
  std::string_view digits = port;
  const bool negative = digits[0] == '-';
  if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
  bool numeric = true;
  long long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      numeric = false;
      break;
    }
    // The value stops growing once it exceeds kMaxPort, so it never passes 655359 and no run of
    // digits can overflow it. The loop still goes on, because a later non-digit turns the text
    // into a service name.
    if (value <= kMaxPort) value = value * 10 + (c - '0');
  }
  if (numeric) {
    // "-0" passes as 0, while "-1" and "70000" are refused.
    if (value > kMaxPort || (negative && value != 0)) return address_error(port, "invalid port");
    return static_cast<int>(value);
  }
  servent entry{};
  servent* found = nullptr;
  char buffer[1024];
  // An unknown name can come back as a zero result with a null entry, so both are tested.
  if (::getservbyname_r(port.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) != 0 || !found) {
    return Error{"lookup tcp/" + port + ": unknown port"};
  }
  return static_cast<int>(ntohs(static_cast<uint16_t>(found->s_port)));
}

// An address to bind. While `wildcard` is set the address may still be empty; open_wildcard_socket
// then fills it, or overwrites the one that was resolved.
struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
  bool wildcard = false;
  std::string shown_host;  // the host as failures show it ("" for no host)
};

// Needs the family to be set already, since it decides which structure holds the port; `port` is
// in host byte order.
void set_port(Endpoint& endpoint, int port) {
  if (endpoint.address.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in&>(endpoint.address).sin_port = htons(static_cast<uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in6&>(endpoint.address).sin6_port = htons(static_cast<uint16_t>(port));
  }
}

Endpoint from_addrinfo(const addrinfo& info) {
  Endpoint endpoint;
  std::memcpy(&endpoint.address, info.ai_addr, info.ai_addrlen);
  endpoint.length = info.ai_addrlen;
  const std::string shown = socket_address_text(info.ai_addr, info.ai_addrlen);
  // The text ends in a port that is cut off here: "[::1]:0" becomes "[::1]", and the next line
  // strips the brackets to leave "::1", because join_host_port adds them again.
  endpoint.shown_host = shown.substr(0, shown.rfind(':'));
  if (endpoint.shown_host.starts_with('[')) endpoint.shown_host = endpoint.shown_host.substr(1, endpoint.shown_host.size() - 2);
  if (info.ai_family == AF_INET) {
    endpoint.wildcard = reinterpret_cast<const sockaddr_in*>(info.ai_addr)->sin_addr.s_addr == htonl(INADDR_ANY);
  } else {
    endpoint.wildcard = IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(info.ai_addr)->sin6_addr);
  }
  return endpoint;
}

// The address to bind for `host`: a literal as it is, a name by the system's
// resolver, preferring an IPv4 address as Go does for listening.
Result<Endpoint> resolve_host(const std::string& host) {
  // No family is chosen here: which one the system supports shows only when the socket is created.
  if (host.empty()) {
    Endpoint endpoint;
    endpoint.wildcard = true;
    return endpoint;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const int failed = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (failed != 0) {
    const bool unknown = failed == EAI_NONAME || failed == EAI_NODATA;
    return Error{"lookup " + host + ": " + (unknown ? std::string("no such host") : std::string(::gai_strerror(failed)))};
  }
  // The first result stands unless an IPv4 one is found further on.
  const addrinfo* chosen = found;
  for (const addrinfo* each = found; each; each = each->ai_next) {
    if (each->ai_family == AF_INET) {
      chosen = each;
      break;
    }
  }
  // The endpoint copies the address, so the list can be freed right after.
  Endpoint endpoint = from_addrinfo(*chosen);
  ::freeaddrinfo(found);
  return endpoint;
}

// Every local address: IPv6 that also takes IPv4 where the system has IPv6,
// else IPv4 alone.
int open_wildcard_socket(Endpoint& endpoint) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    // IPV6_V6ONLY has to be off before bind for the socket to take IPv4 clients too.
    const int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    std::memcpy(&endpoint.address, &any, sizeof any);
    endpoint.length = sizeof any;
    return fd;
  }
  // Only a system without IPv6 falls back to IPv4. Other failures, such as running out of
  // descriptors, return -1 with errno intact for the caller's message.
  if (errno != EAFNOSUPPORT) return -1;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  std::memcpy(&endpoint.address, &any, sizeof any);
  endpoint.length = sizeof any;
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

}  // namespace

Result<Listener> Listener::open(std::string_view address) {
  std::string text(address);
  if (text.empty()) text.append(":").append(kDefaultPort);
  Result<HostPort> parts = split_host_port(text);
  if (!parts) return Error{"listen tcp: " + parts.error().message};
  Result<int> port = resolve_port(parts->port);
  if (!port) return Error{"listen tcp: " + port.error().message};
  Result<Endpoint> endpoint = resolve_host(parts->host);
  if (!endpoint) return Error{"listen tcp: " + endpoint.error().message};

  // Failures show the resolved port number, so ":http" reads as "listen tcp :80: ".
  const std::string shown = "listen tcp " + join_host_port(endpoint->shown_host, std::to_string(*port)) + ": ";
  const int fd = endpoint->wildcard ? open_wildcard_socket(*endpoint)
                                    : ::socket(endpoint->address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error{shown + "socket: " + errno_text(errno)};
  // This must come after the socket is made, which gives a wildcard its family and would overwrite
  // an earlier port, and before bind.
  set_port(*endpoint, *port);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&endpoint->address), endpoint->length) != 0) {
    // errno is saved first, since close may change it.
    const int error = errno;
    ::close(fd);
    return Error{shown + "bind: " + errno_text(error)};
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    const int error = errno;
    ::close(fd);
    return Error{shown + "listen: " + errno_text(error)};
  }
  // The address is read back from the socket because port 0 is replaced at bind: "[::]:40123"
  // gives 40123.
  const std::string bound = local_address_text(fd);
  const int bound_port = std::stoi(bound.substr(bound.rfind(':') + 1));
  return Listener(fd, bound, bound_port);
}

// The source is left with -1, so its destructor closes nothing.
Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), address_(std::move(other.address_)), port_(other.port_) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  // Without this test a self-assignment would close the descriptor it is meant to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    address_ = std::move(other.address_);
    port_ = other.port_;
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

// The descriptor stays open until destruction, so a thread still in accept cannot meet its number
// reused for another file.
void Listener::stop() { ::shutdown(fd_, SHUT_RDWR); }

}  // namespace vandrel::http
