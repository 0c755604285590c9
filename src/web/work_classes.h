// The classes of the worker pool's work in this service, and the work of its routes.
//
// By priority: brief requests (a health check's ping, the server's own answers),
// then files' openings (the record's find, a revalidation's count, the first part of
// the answer), then the next parts of deliveries under way. So a start is not stuck
// behind the next reads of the downloads already running, and a ping finds a worker
// however many of either wait. The reserves keep today's shares of the 48 workers:
// 8 that only brief requests take, at most 40 for openings and next parts together,
// and at most 24 for next parts.
#pragma once

#include <vector>

#include "http/router.h"
#include "http/worker_pool.h"

namespace vandrel::web {

enum WorkClassId : http::WorkerPool::ClassId {
  kBriefWork,     // the first class: the router's own answers run in it too
  kOpeningWork,
  kNextPartWork,
};

// The classes in the order of their ids, for WorkerPool::set_classes().
std::vector<http::WorkerPool::WorkClass> work_classes();

// The file route's work: its requests open files, and its bodies read on.
inline constexpr http::RouteWork kFileRouteWork{.request = kOpeningWork, .next_parts = kNextPartWork};
// The health check's: one ping, no body source.
inline constexpr http::RouteWork kPingRouteWork{.request = kBriefWork, .next_parts = kBriefWork};

}  // namespace vandrel::web
