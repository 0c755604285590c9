// A request as a handler sees it: method, path, query, version, header fields,
// the client's address and the request scope.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/scope.h"

namespace vandrel::http {

struct HeaderField {
  std::string name;   // as received
  std::string value;  // without leading and trailing blanks
};

struct Request {
  std::string method;          // as received, case kept
  std::string target;          // the request target as received ("/a?b", "*", "http://h/p")
  std::string path;            // percent-decoded path, as routed
  std::string raw_query;       // text after '?', without it
  unsigned version = 11;       // 10 or 11
  std::string remote_address;  // "ip:port"
  vandrel::Scope::Ptr scope;   // the request scope
  std::vector<HeaderField> fields;  // in the order received
  // The pattern of the route that answers the request, set by the router (it
  // lives as long as the router); empty until then, and when no route does.
  std::string_view route;

  // First value of the named field, names matched without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
  // Whether any field of that name holds `token` as one of its comma-separated
  // elements, ASCII case ignored: every field line counts, not just the first.
  bool header_has_token(std::string_view name, std::string_view token) const;
};

}  // namespace vandrel::http
