// The router: exact routes and tree routes, and the rules by which the server
// routes a request (the asterisk target, CONNECT, path cleaning and its
// redirect, the 404 for a path that no route matches).
#pragma once

#include <deque>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/request_head.h"
#include "http/response.h"
#include "http/worker_pool.h"

namespace vandrel::http {

// The classes of the worker pool's work (WorkerPool) that a route's requests run
// in: its handler with the answer's first part, and each next part of a body that
// a source sends on. The application declares the classes; the router's own answers
// (the asterisk, redirects, the 404) run in the first one.
struct RouteWork {
  WorkerPool::ClassId request = 0;
  WorkerPool::ClassId next_parts = 0;
};

// The route that a request takes, found once, when its head has been read.
class Routing {
 public:
  Routing() = default;
  const RouteWork& work() const { return work_; }

 private:
  friend class Router;
  struct Found;
  Routing(const Found* route, RouteWork work) : route_(route), work_(work) {}
  const Found* route_ = nullptr;  // null: the router answers itself
  RouteWork work_;
};

// A registered route.
struct Routing::Found {
  std::string pattern;
  Handler handler;
  RouteWork work;
};

class Router {
 public:
  // Registers `handler` for `pattern`, which begins with "/". A pattern that
  // ends in "/" is a tree route: it matches every path that begins with it. Any
  // other pattern is an exact route: it matches that path alone. Registering a
  // pattern again replaces its handler and its work.
  void handle(std::string pattern, Handler handler, RouteWork work = {});

  // The route of the request of `head`, by the rules of serve(): none (the
  // router's own answer, in the first class) for the asterisk, for a path that
  // cleaning changes and for a path that no route matches.
  Routing route(const RequestHead& head) const;

  // The handler for `path`: the exact route equal to it, else the longest tree
  // route that begins it; null when none matches. Matching is byte for byte.
  const Handler* match(std::string_view path) const;

  // Answers `request` by the route found for its head (setting its `route` to the
  // pattern of the route that answers it, if one does): OPTIONS * itself, any other *
  // with 400; CONNECT by its path as it came; every other request by its cleaned
  // path, with a 301 to the cleaned path when it differs. A path that no route
  // matches gets 404.
  void serve(Response& response, Request& request, const Routing& routing) const;

 private:
  using Route = Routing::Found;
  const Route* match_route(std::string_view path) const;
  std::deque<Route> routes_;  // where a Routing points to stays put as routes are added
};

}  // namespace vandrel::http
