// link_pass: the file handler's side of signed links. Refuses a request whose link
// does not pass (403, or 410 for an expired one), and makes an answer that passed
// private to the client for the link's seconds left, so that no shared cache keeps
// a private file beyond its link's life.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/gridfs/object_id.h"
#include "web/handlers.h"

namespace vandrel::web {

struct LinkPass {
  bool answered = false;  // refused: the answer is set
  // For a request that passed: the seconds its link has left; none when links are off.
  std::optional<std::int64_t> seconds_left;
};

// Checks the link of a request for file `id` (none when the path names no file id),
// when signed links are on. Makes no database work.
LinkPass pass_signed_link(Response& response, const Request& request, const std::optional<store::ObjectId>& id);

// The Cache-Control of a file's answers: `public_value` when links are off, and for a
// request that passed, private to its client for the seconds its link has left.
std::string link_cache_control(const LinkPass& pass, std::string_view public_value);

}  // namespace vandrel::web
