// Media types that a stored text may name: the check that decides whether a type
// stored with a file may go out as its Content-Type.
#pragma once

#include <string_view>

namespace vandrel::http {

// Whether `text` is a field value that a header may carry (valid_header_value: no
// control byte but the tab, no DEL) in the shape of a media type: type "/" subtype,
// both tokens, then any parameters, each ";" name "=" token or quoted string, with
// optional blanks around the ";" and at either end ("text/css",
// "text/html; charset=utf-8"). A type that fails this would either break the
// answer for strict clients or name no type at all.
bool valid_media_type(std::string_view text);

}  // namespace vandrel::http
