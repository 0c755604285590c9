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

// The path of the request line at the start of `head`: the target of origin form
// up to its query, or the part after the authority of an absolute target; empty
// for other forms and for a line that is not one.
std::string_view request_line_path(std::string_view head) {
  const std::string_view line = head.substr(0, head.find_first_of("\r\n"));
  const std::size_t method_end = line.find(' ');
  if (method_end == std::string_view::npos) return {};
  std::string_view target = line.substr(method_end + 1);
  target = target.substr(0, target.find(' '));
  if (const std::size_t scheme_end = target.find("://");
      scheme_end != std::string_view::npos && !target.starts_with('/')) {
    const std::size_t path_start = target.find('/', scheme_end + 3);
    target = path_start == std::string_view::npos ? std::string_view{} : target.substr(path_start);
  }
  if (!target.starts_with('/')) return {};
  return target.substr(0, target.find('?'));
}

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

RouteWork Router::work_of(std::string_view head) const {
  const std::string_view path = request_line_path(head);
  const Route* route = path.empty() ? nullptr : match_route(path);
  return route ? route->work : RouteWork::kBrief;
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

void Router::serve(Response& response, Request& request) const {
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
  const Route* route = match_route(request.path);
  if (!route) {
    answer_not_found(response);
    return;
  }
  request.route = route->pattern;
  route->handler(response, request);
}

}  // namespace vandrel::http
