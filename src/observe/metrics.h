// The figures of the metrics page, in the Prometheus text exposition format: what
// the server and the database session report as it happens (requests, their time
// and bytes, connections, database commands, waits for a pooled client, the
// database's going away and coming back), and
// figures read when the page is asked for (deliveries, the chunk cache, the
// process). The registry, the series and the text come from prometheus-cpp.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"
#include "http/server_observer.h"
#include "store/session/database_events.h"

namespace vandrel::observe {

class Metrics : public http::ServerObserver, public store::DatabaseEvents {
 public:
  // What runs: the program's version and the commit it was built from (empty when
  // unknown), the labels of vandrel_build_info.
  struct Build {
    std::string version;
    std::string commit;
  };
  // `routes`: the patterns of the routes that answer requests. Their series, those
  // of the requests that no route answered and those of the session's commands
  // exist at zero from the start, so that the first increment of each shows in a
  // rate.
  Metrics(std::span<const std::string_view> routes, const Build& build);
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // A figure read when the page is made: a gauge, or a counter (a total that
  // only grows).
  struct Figure {
    enum class Kind { kGauge, kCounter } kind;
    std::string name;
    std::string help;
    double value = 0;
    // Figures of one name that follow each other are the series of one metric, told
    // apart by their labels.
    prometheus::Labels labels = {};
  };
  // Figures that `read` gives, together, each time the page is made.
  void add_figures(std::function<std::vector<Figure>()> read);

  // The page: every series in the text exposition format.
  std::string page() const;

  void connection_opened() override;
  void connection_closed() override;
  void exchange_ended(const http::ExchangeRecord& exchange) override;

  void command_ended(std::string_view name, std::chrono::microseconds took, bool succeeded) override;
  void command_unsent(std::string_view name) override;
  void client_waited(std::chrono::nanoseconds waited) override;
  void database_lost(std::string_view reason, std::chrono::steady_clock::time_point last_answer) override;
  void database_back() override;
  void failed_at_once(std::string_view name) override;

 private:
  // A route's series: its requests by status class (index 0 for none sent, else
  // the status's first digit), its durations and its body bytes.
  struct RouteSeries {
    std::string route;
    prometheus::Counter* requests[6] = {};
    prometheus::Histogram* duration = nullptr;
    prometheus::Counter* body_bytes = nullptr;
  };
  RouteSeries& route_series(std::string_view route) EXCLUDES(mutex_);

  // A database command's series.
  struct CommandSeries {
    std::string command;
    prometheus::Counter* sent = nullptr;
    prometheus::Counter* failed = nullptr;
    prometheus::Histogram* duration = nullptr;
  };
  CommandSeries& command_series(std::string_view command) EXCLUDES(mutex_);

  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Counter>& requests_;
  prometheus::Family<prometheus::Histogram>& durations_;
  prometheus::Family<prometheus::Counter>& body_bytes_;
  prometheus::Gauge& connections_open_;
  prometheus::Counter& connections_total_;
  prometheus::Family<prometheus::Counter>& commands_;
  prometheus::Family<prometheus::Counter>& command_failures_;
  prometheus::Family<prometheus::Histogram>& command_durations_;
  prometheus::Histogram& client_waits_;
  prometheus::Gauge& database_up_;
  prometheus::Counter* failed_at_once_ = nullptr;
  prometheus::Family<prometheus::Gauge>& build_info_;
  // Answers whose body ended before its declared length, by cause (BodyCut's order).
  prometheus::Counter* cuts_[4] = {};
  Mutex mutex_;
  // Stable addresses: a series, once made, is used without the mutex.
  std::vector<std::unique_ptr<RouteSeries>> routes_ GUARDED_BY(mutex_);
  std::vector<std::unique_ptr<CommandSeries>> commands_made_ GUARDED_BY(mutex_);
  // Added before serving starts, read-only after.
  std::vector<std::function<std::vector<Figure>()>> figure_readers_;
};

}  // namespace vandrel::observe
