// Path cleaning for the router: the clean form of a request path, and the
// Location and body of the redirect that sends a client from an unclean path
// to the clean one. Pure functions over text, no I/O.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace vandrel::http {

// The clean form of `path`: an empty path becomes "/", a missing leading "/" is
// added, runs of "/" collapse, "." segments go and ".." removes the segment
// before it (never above the root). A trailing "/" of `path` is kept.
std::string clean_path(std::string_view path);

// The Location of the redirect to `cleaned_path`: the path escaped for use in a
// URL (bytes outside ASCII, blanks, '?', '%' and the like as %XX), then "?" and
// `raw_query` (its bytes outside ASCII as %XX) when the query is not empty.
std::string redirect_location(std::string_view cleaned_path, std::string_view raw_query);

// The short HTML body of a redirect to `location`, for clients that do not
// follow redirects by themselves.
std::string redirect_body(std::string_view location);

// The request target's path with its %XX escapes decoded. A '%' that is not
// followed by two hexadecimal digits is a failure; '+' stays '+'.
Result<std::string> percent_decode_path(std::string_view raw_path);

}  // namespace vandrel::http
