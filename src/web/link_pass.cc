/*
 * Runs the process-wide link check for a file request and turns its outcome into a status and a
 * caching rule. pass_signed_link sets the response status only on a refusal. link_cache_control
 * reads the LinkPass it returns and tells a signed answer from an open one by whether seconds_left
 * is set.
 */
#include "web/link_pass.h"

#include <chrono>
#include <string>

#include "web/signed_link.h"

namespace vandrel::web {
namespace {

constexpr int kRefused = 403;
// An expired link with a good signature: the link was good and is gone for good.
constexpr int kExpired = 410;

std::int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

LinkPass pass_signed_link(Response& response, const Request& request, const std::optional<store::ObjectId>& id) {
  LinkCheck* check = signed_links();
  if (check == nullptr) return {};
  const LinkOutcome outcome = check->check(id, request.raw_query, unix_seconds_now());
  // The seconds left are at least 1, as a link whose expiry equals now counts as expired.
  if (outcome.verdict == LinkVerdict::kAccepted) return {false, outcome.seconds_left};
  response.set_status(outcome.verdict == LinkVerdict::kExpired ? kExpired : kRefused);
  return {true, std::nullopt};
}

std::string link_cache_control(const LinkPass& pass, std::string_view public_value) {
  if (!pass.seconds_left) return std::string(public_value);
  return "private, max-age=" + std::to_string(*pass.seconds_left);
}

}  // namespace vandrel::web
