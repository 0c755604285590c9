// Header field names and values: the canonical form in which answers send a
// field's name, the checks that tell a well-formed field from a forbidden one,
// and the cleaning that keeps a value on its own header line.
#pragma once

#include <string>
#include <string_view>

namespace vandrel::http {

// `name` with its first letter and every letter after a hyphen in upper case
// and all other letters in lower case ("content-md5" -> "Content-Md5"). A name
// that holds a byte not allowed in a field name is returned unchanged.
std::string canonical_header_name(std::string_view name);

// Whether `name` is a token: one or more of the characters that HTTP allows in
// a field name.
bool valid_header_name(std::string_view name);
// Whether `c` is one of those characters (tchar).
bool is_token_char(char c);

// Whether `value` holds no control character other than the horizontal tab.
// Bytes of 0x80 and above are allowed.
bool valid_header_value(std::string_view value);

// `value` with every CR and LF replaced by a blank, then leading and trailing
// blanks and tabs removed, so that it cannot break its header line.
std::string clean_header_value(std::string_view value);
// The same, appended to `out`.
void append_clean_header_value(std::string& out, std::string_view value);

}  // namespace vandrel::http
