// link_signature_mask: a signed link is a credential until it expires, so the access
// log writes its signature as "s=..." and keeps the rest of the request line.
#pragma once

#include <string>
#include <string_view>

namespace vandrel::observe {

// `request_line` ("GET /<id>/a.pdf?e=1&k=k1&s=<S> HTTP/1.1") with the value of every
// "s" parameter of its target's query replaced by "...".
std::string mask_link_signature(std::string_view request_line);

}  // namespace vandrel::observe
