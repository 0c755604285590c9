// The answers that the server gives by itself to a request head that it will
// not serve: written raw, always as HTTP/1.1, with a plain-text body, and
// followed by closing the connection.
#pragma once

#include <string>

namespace vandrel::http {

struct Refusal {
  int status;          // 400, 431, 501 or 505
  std::string reason;  // for 400 and 505: why, or empty for a plain 400
};

// The whole answer to send for `refusal`: status line, Content-Type and
// Connection fields, blank line and body.
std::string refusal_answer(const Refusal& refusal);

}  // namespace vandrel::http
