// What the options ask an operator to see beyond the start-up lines: the access
// log (-accesslog) and the metrics page (-metrics), made at start-up and handed to
// the server as its observer.
#pragma once

#include <memory>

#include "common/result.h"
#include "http/listener.h"
#include "http/server_observer.h"
#include "observe/access_log.h"
#include "observe/metrics.h"
#include "store/gridfs/chunk_cache.h"
#include "store/session/database_events.h"
#include "web/kept_records.h"

namespace vandrel {

struct Observers {
  std::shared_ptr<observe::AccessLog> access_log;  // null without -accesslog
  std::shared_ptr<observe::Metrics> metrics;       // null without -metrics

  // What the server tells of its connections and exchanges; null when neither.
  std::shared_ptr<http::ServerObserver> server_observer() const;
  // What the session tells of the database: to `watch`, and to the metrics too.
  std::shared_ptr<store::DatabaseEvents> database_observer(std::shared_ptr<store::DatabaseEvents> watch) const;
};

// Opens the access log and makes the metrics with the service's figures (those of
// `chunk_cache` among them, and of `kept_records` unless it is null), as the
// options ask. Runs before any thread but the main one starts: with an access log,
// SIGUSR1 is blocked here for the signal thread to take (it reopens a file, and
// does nothing for standard output). Fails when the access log cannot be opened.
Result<Observers> make_observers(std::shared_ptr<store::ChunkCache> chunk_cache,
                                 std::shared_ptr<web::KeptRecords> kept_records);

// Opens the metrics page's listener (-metrics), before serving starts, so that an
// address that cannot be had ends the program as the main listener's would.
Result<http::Listener> open_metrics_listener();

}  // namespace vandrel
