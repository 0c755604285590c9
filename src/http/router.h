// The router: exact routes and tree routes, and the rules by which the server
// routes a request (the asterisk target, CONNECT, path cleaning and its
// redirect, the 404 for a path that no route matches).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "http/response.h"

namespace vandrel::http {

// What a route's requests keep a worker busy with. A bulk route's handler reads
// in bulk from a store (a file's opening); its requests share a bounded part of
// the workers with the deliveries' next reads, so that the requests of brief
// routes find a worker however many bulk ones wait.
enum class RouteWork { kBrief, kBulk };

class Router {
 public:
  // Registers `handler` for `pattern`, which begins with "/". A pattern that
  // ends in "/" is a tree route: it matches every path that begins with it. Any
  // other pattern is an exact route: it matches that path alone. Registering a
  // pattern again replaces its handler and its work.
  void handle(std::string pattern, Handler handler, RouteWork work = RouteWork::kBrief);

  // The work of the route that the request line at the start of `head` names by
  // its path as it comes, neither decoded nor cleaned: it chooses a lane of
  // workers, never the answer, which serve() finds by the cleaned path. A head
  // whose line names no path (the asterisk, CONNECT, no line at all) is brief.
  RouteWork work_of(std::string_view head) const;

  // The handler for `path`: the exact route equal to it, else the longest tree
  // route that begins it; null when none matches. Matching is byte for byte.
  const Handler* match(std::string_view path) const;

  // Answers `request` (setting its `route` to the pattern of the route that
  // answers it, if one does): OPTIONS * itself, any other * with 400; CONNECT by its
  // path as it came; every other request by its cleaned path, with a 301 to
  // the cleaned path when it differs. A path that no route matches gets 404.
  void serve(Response& response, Request& request) const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
    RouteWork work;
  };
  const Route* match_route(std::string_view path) const;
  std::vector<Route> routes_;
};

}  // namespace vandrel::http
