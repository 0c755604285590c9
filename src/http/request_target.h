// The request target of a request line, read the way Go's net/http reads it:
// origin form ("/a/b?q"), absolute form ("http://host/a/b?q"), the authority
// form of CONNECT ("host:443") and the asterisk ("*").
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace vandrel::http {

struct RequestTarget {
  std::string path;       // percent-decoded; "*" for the asterisk form; may be empty
  std::string raw_query;  // the text after the first '?', without it
};

// Reads `target` as sent with `method`. A target that holds a control byte, is
// empty, is neither "*" nor begins with "/" nor has a scheme (CONNECT excepted),
// has a malformed authority or a bad %-escape in its path is a failure.
Result<RequestTarget> parse_request_target(std::string_view method, std::string_view target);

}  // namespace vandrel::http
