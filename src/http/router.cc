// Routes are few (two in this service), so matching walks them all; exact
// routes win over tree routes, and the longest tree route wins among those.
#include "http/router.h"

#include <algorithm>

#include "http/path_clean.h"

namespace vandrel::http {
namespace {

void answer_not_found(Response& response) {
  response.set_header("Content-Type", "text/plain; charset=utf-8");
  response.set_header("X-Content-Type-Options", "nosniff");
  response.set_status(404);
  (void)response.write("404 page not found\n");
}

// The asterisk form asks about the server as a whole: OPTIONS gets an empty
// 200, and nothing else means anything.
void answer_asterisk(Response& response, const Request& request) {
  if (request.method == "OPTIONS") {
    response.set_header("Content-Length", "0");
    return;
  }
  if (request.version >= 11) response.set_header("Connection", "close");
  response.set_status(400);
}

void redirect(Response& response, const Request& request, std::string_view cleaned) {
  const std::string location = redirect_location(cleaned, request.raw_query);
  response.set_header("Location", location);
  // The short HTML body is for clients that do not follow redirects by
  // themselves; HEAD gets its type without the body, other methods neither.
  if (request.method == "GET" || request.method == "HEAD") {
    response.set_header("Content-Type", "text/html; charset=utf-8");
  }
  response.set_status(301);
  if (request.method == "GET") (void)response.write(redirect_body(location));
}

bool is_tree(std::string_view pattern) { return pattern.ends_with('/'); }

}  // namespace

void Router::handle(std::string pattern, Handler handler, RouteWork work) {
  const auto same = std::find_if(routes_.begin(), routes_.end(), [&](const Route& route) { return route.pattern == pattern; });
  if (same != routes_.end()) {
    same->handler = std::move(handler);
    same->work = work;
    return;
  }
  routes_.push_back({std::move(pattern), std::move(handler), work});
}

Routing Router::route(const RequestHead& head) const {
  const std::string_view path = head.parsed_target.path;
  if (head.target == "*") return {};
  if (head.method != "CONNECT" && clean_path(path) != path) return {};
  const Route* found = match_route(path);
  return found ? Routing(found, found->work) : Routing{};
}

const Handler* Router::match(std::string_view path) const {
  const Route* route = match_route(path);
  return route ? &route->handler : nullptr;
}

const Router::Route* Router::match_route(std::string_view path) const {
  const Route* best = nullptr;
  for (const Route& route : routes_) {
    if (route.pattern == path) return &route;
    if (is_tree(route.pattern) && path.starts_with(route.pattern) &&
        (!best || route.pattern.size() > best->pattern.size())) {
      best = &route;
    }
  }
  return best;
}

void Router::serve(Response& response, Request& request, const Routing& routing) const {
  if (routing.route_) {
    request.route = routing.route_->pattern;
    routing.route_->handler(response, request);
    return;
  }
  if (request.target == "*") {
    answer_asterisk(response, request);
    return;
  }
  if (request.method != "CONNECT") {
    const std::string cleaned = clean_path(request.path);
    if (cleaned != request.path) {
      redirect(response, request, cleaned);
      return;
    }
  }
  answer_not_found(response);
}

}  // namespace vandrel::http
