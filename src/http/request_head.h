// Reading and checking a request head (request line and header fields): what
// the server learns from a head it accepts, or the refusal it answers with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/refusal.h"
#include "http/request.h"
#include "http/request_target.h"

namespace vandrel::http {

// How the request's body is delimited.
struct BodyFraming {
  enum class Kind { kNone, kLength, kChunked };
  Kind kind = Kind::kNone;
  std::uint64_t length = 0;  // for kLength, more than 0
  // The head framed its body in two ways (chunked beside a Content-Length) or
  // with a Transfer-Encoding that HTTP/1.0 does not know: an intermediary may
  // have read it otherwise, so the connection closes after the answer.
  bool in_doubt = false;
};

struct RequestHead {
  std::string method;
  std::string target;
  int major = 1;
  int minor = 1;
  RequestTarget parsed_target;
  std::vector<HeaderField> fields;
  BodyFraming framing;

  // Whether the version is at least major.minor.
  bool at_least(int want_major, int want_minor) const {
    return major > want_major || (major == want_major && minor >= want_minor);
  }
};

// Parses and checks `head`, the bytes up to and including the first empty
// line. Refusals: 400 for a malformed head (with the reason "invalid header
// name", "invalid header value", "missing required Host header" or "malformed
// Host header" where one applies), 431 for an oversized field, 501 for a
// transfer coding other than a single "chunked", 505 for a major version other
// than 1.
std::variant<RequestHead, Refusal> parse_request_head(std::string_view head);

}  // namespace vandrel::http
