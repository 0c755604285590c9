// quote: a text written between double quotes with its special characters
// escaped, so that a log line or an error message shows exactly which bytes a
// value held. It is the %q form of Go's fmt: option errors and the HTTP server
// log both write values this way.
#pragma once

#include <string>
#include <string_view>

namespace vandrel {

// Returns `text` between double quotes. A double quote or backslash gets a
// backslash before it; \a \b \f \n \r \t \v stand for those control characters;
// other bytes below 0x20, 0x7f and every byte that is not part of valid UTF-8 are
// written \xNN; other non-printable code points are written \uNNNN (or \UNNNNNNNN
// above U+FFFF). Printable characters, ASCII or not, are kept as they are.
std::string quote(std::string_view text);

}  // namespace vandrel
