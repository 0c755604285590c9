// The rules follow Go's url.ParseRequestURI, which the router's redirects and
// path matching were designed around: no fragment is cut off (a '#' is part of
// the path), the query starts at the first '?', and a target with a scheme but
// without a "/" after it (opaque, like "mailto:x") has an empty path.
#include "http/request_target.h"

#include "http/path_clean.h"

namespace vandrel::http {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

bool contains_control(std::string_view text) {
  for (char c : text) {
    if (is_control(c)) return true;
  }
  return false;
}

// The scheme before the first ':', or empty when the target has none. Fails on
// a ':' in first place.
Result<std::string_view> scheme_of(std::string_view target) {
  for (size_t i = 0; i < target.size(); ++i) {
    const char c = target[i];
    if (is_alpha(c)) continue;
    if (is_digit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::string_view{};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error{"missing protocol scheme"};
      return target.substr(0, i);
    }
    return std::string_view{};
  }
  return std::string_view{};
}

// ":" followed by digits only, or nothing.
bool valid_optional_port(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// Characters that may stand unescaped in a host name (RFC 3986 reg-name and
// IP literals, plus the few that Go lets through).
bool valid_host_char(char c) {
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  if (is_alpha(c) || is_digit(c)) return true;
  static constexpr std::string_view kAllowed = "-_.~!$&'()*+,;=:[]<>\"";
  return kAllowed.find(c) != std::string_view::npos;
}

Status check_host(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error{"missing ']' in host"};
    if (!valid_optional_port(host.substr(close + 1))) return Error{"invalid port after host"};
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!valid_optional_port(host.substr(colon))) return Error{"invalid port after host"};
  }
  for (size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '%') {
      // In a host, %-escapes stand only for bytes outside ASCII (and "%25" for '%').
      if (i + 2 >= host.size() || !is_hex(host[i + 1]) || !is_hex(host[i + 2])) return Error{"invalid URL escape"};
      if (host[i + 1] < '8' && host.substr(i, 3) != "%25") return Error{"invalid URL escape"};
      i += 2;
      continue;
    }
    if (!valid_host_char(host[i])) return Error{"invalid character in host name"};
  }
  return {};
}

bool valid_userinfo(std::string_view userinfo) {
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  for (char c : userinfo) {
    if (!is_alpha(c) && !is_digit(c) && kAllowed.find(c) == std::string_view::npos) return false;
  }
  return true;
}

Status check_authority(std::string_view authority) {
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return check_host(authority);
  if (Status host = check_host(authority.substr(at + 1)); !host) return host;
  if (!valid_userinfo(authority.substr(0, at))) return Error{"invalid userinfo"};
  return {};
}

Result<RequestTarget> with_path(std::string_view raw_path, std::string_view raw_query) {
  Result<std::string> path = percent_decode_path(raw_path);
  if (!path) return path.error();
  return RequestTarget{std::move(*path), std::string(raw_query)};
}

}  // namespace

Result<RequestTarget> parse_request_target(std::string_view method, std::string_view target) {
  if (contains_control(target)) return Error{"invalid control character in URL"};
  if (target.empty()) return Error{"empty url"};
  if (target == "*") return RequestTarget{"*", ""};

  // CONNECT names a host and port ("example.com:443"); it is read as the
  // authority of an absolute target.
  std::string authority_form;
  if (method == "CONNECT" && target[0] != '/') {
    authority_form = "http://" + std::string(target);
    target = authority_form;
  }

  Result<std::string_view> scheme = scheme_of(target);
  if (!scheme) return scheme.error();
  std::string_view rest = target.substr(scheme->empty() ? 0 : scheme->size() + 1);

  std::string_view raw_query;
  if (const size_t question = rest.find('?'); question != std::string_view::npos) {
    raw_query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  if (rest.empty() || rest[0] != '/') {
    if (scheme->empty()) return Error{"invalid URI for request"};
    return RequestTarget{"", std::string(raw_query)};  // opaque: no path
  }
  if (!scheme->empty() && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Status checked = check_authority(authority); !checked) return checked.error();
  }
  return with_path(rest, raw_query);
}

}  // namespace vandrel::http
