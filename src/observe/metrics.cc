#include "observe/metrics.h"

#include <prometheus/text_serializer.h>

#include "observe/access_log_line.h"

#include <sstream>

namespace vandrel::observe {
namespace {

// Request durations, in seconds: from a ping answered from memory to a download
// that a slow client reads for minutes.
const prometheus::Histogram::BucketBoundaries kRequestSeconds = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 300, 1800};

// Database commands and waits for a pooled client, in seconds: from a command that
// a local server answers at once to one that takes the whole operation timeout.
const prometheus::Histogram::BucketBoundaries kDatabaseSeconds = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};

// The route label of an exchange that no route answered: a head that the server
// itself refused, an unmet expectation, a redirect to the cleaned path, an asterisk
// or CONNECT target.
constexpr std::string_view kNoRoute = "none";

std::string status_class(int index) { return index == 0 ? "none" : std::to_string(index) + "xx"; }

std::size_t class_index(int status) {
  if (status < 100 || status > 599) return 0;
  return static_cast<std::size_t>(status / 100);
}

prometheus::MetricFamily figure_family(const Metrics::Figure& figure) {
  prometheus::MetricFamily family;
  family.name = figure.name;
  family.help = figure.help;
  prometheus::ClientMetric metric;
  for (const auto& [name, value] : figure.labels) metric.label.push_back({name, value});
  if (figure.kind == Metrics::Figure::Kind::kCounter) {
    family.type = prometheus::MetricType::Counter;
    metric.counter.value = figure.value;
  } else {
    family.type = prometheus::MetricType::Gauge;
    metric.gauge.value = figure.value;
  }
  family.metric.push_back(std::move(metric));
  return family;
}

}  // namespace

Metrics::Metrics(std::span<const std::string_view> routes, const Build& build)
    : registry_(std::make_shared<prometheus::Registry>()),
      requests_(prometheus::BuildCounter()
                    .Name("vandrel_http_requests_total")
                    .Help("Requests answered, by route and status class (code \"none\": closed without an answer)")
                    .Register(*registry_)),
      durations_(prometheus::BuildHistogram()
                     .Name("vandrel_http_request_duration_seconds")
                     .Help("Time from a request's first byte to the end of its answer, by route")
                     .Register(*registry_)),
      body_bytes_(prometheus::BuildCounter()
                      .Name("vandrel_http_response_body_bytes_total")
                      .Help("Body bytes of answers handed to the connections, by route")
                      .Register(*registry_)),
      connections_open_(prometheus::BuildGauge()
                            .Name("vandrel_http_connections_open")
                            .Help("Client connections open now")
                            .Register(*registry_)
                            .Add({})),
      connections_total_(prometheus::BuildCounter()
                             .Name("vandrel_http_connections_total")
                             .Help("Client connections accepted")
                             .Register(*registry_)
                             .Add({})),
      commands_(prometheus::BuildCounter()
                    .Name("vandrel_db_commands_total")
                    .Help("Database commands sent for operations, by command")
                    .Register(*registry_)),
      command_failures_(prometheus::BuildCounter()
                            .Name("vandrel_db_command_failures_total")
                            .Help("Database commands that failed, by command: an error answer, no answer, or no server "
                                  "to send them to")
                            .Register(*registry_)),
      command_durations_(prometheus::BuildHistogram()
                             .Name("vandrel_db_command_duration_seconds")
                             .Help("Time from a database command's sending to its answer, by command")
                             .Register(*registry_)),
      client_waits_(prometheus::BuildHistogram()
                        .Name("vandrel_db_client_wait_seconds")
                        .Help("Waits of operations for a pooled database client (none when one was free)")
                        .Register(*registry_)
                        .Add({}, kDatabaseSeconds)),
      database_up_(prometheus::BuildGauge()
                       .Name("vandrel_db_up")
                       .Help("1 while a server of the database answers its monitor's checks, else 0")
                       .Register(*registry_)
                       .Add({})),
      build_info_(prometheus::BuildGauge()
                      .Name("vandrel_build_info")
                      .Help("The version that runs and the commit it was built from, as labels; always 1")
                      .Register(*registry_)) {
  database_up_.Set(1);  // the start-up's ping proved it before serving
  prometheus::Labels identity{{"version", build.version}};
  if (!build.commit.empty()) identity.emplace("revision", build.commit);
  build_info_.Add(identity).Set(1);
  for (std::string_view route : routes) (void)route_series(route);
  (void)route_series(kNoRoute);
  for (std::string_view command : store::kOperationCommands) (void)command_series(command);
  auto& cuts = prometheus::BuildCounter()
                   .Name("vandrel_deliveries_cut_total")
                   .Help("Answers whose body ended before its declared length, by cause: database, client, drain")
                   .Register(*registry_);
  for (const http::BodyCut cut : {http::BodyCut::kSource, http::BodyCut::kClient, http::BodyCut::kDrain}) {
    cuts_[static_cast<int>(cut)] = &cuts.Add({{"cause", std::string(cut_cause_name(cut))}});
  }
  failed_at_once_ = &prometheus::BuildCounter()
                         .Name("vandrel_db_failed_at_once_total")
                         .Help("Database operations that failed at once, without waiting for a server, because no "
                               "server had answered for longer than the outage grace")
                         .Register(*registry_)
                         .Add({});
}

void Metrics::add_figures(std::function<std::vector<Figure>()> read) { figure_readers_.push_back(std::move(read)); }

Metrics::RouteSeries& Metrics::route_series(std::string_view route) {
  if (route.empty()) route = kNoRoute;
  MutexLock lock(mutex_);
  for (const auto& series : routes_) {
    if (series->route == route) return *series;
  }
  auto series = std::make_unique<RouteSeries>();
  series->route = std::string(route);
  for (int index = 0; index < 6; ++index) {
    series->requests[index] = &requests_.Add({{"route", series->route}, {"code", status_class(index)}});
  }
  series->duration = &durations_.Add({{"route", series->route}}, kRequestSeconds);
  series->body_bytes = &body_bytes_.Add({{"route", series->route}});
  routes_.push_back(std::move(series));
  return *routes_.back();
}

Metrics::CommandSeries& Metrics::command_series(std::string_view command) {
  MutexLock lock(mutex_);
  for (const auto& series : commands_made_) {
    if (series->command == command) return *series;
  }
  auto series = std::make_unique<CommandSeries>();
  series->command = std::string(command);
  series->sent = &commands_.Add({{"command", series->command}});
  series->failed = &command_failures_.Add({{"command", series->command}});
  series->duration = &command_durations_.Add({{"command", series->command}}, kDatabaseSeconds);
  commands_made_.push_back(std::move(series));
  return *commands_made_.back();
}

void Metrics::command_ended(std::string_view name, std::chrono::microseconds took, bool succeeded) {
  CommandSeries& series = command_series(name);
  series.sent->Increment();
  if (!succeeded) series.failed->Increment();
  series.duration->Observe(std::chrono::duration<double>(took).count());
}

void Metrics::command_unsent(std::string_view name) { command_series(name).failed->Increment(); }

void Metrics::client_waited(std::chrono::nanoseconds waited) {
  client_waits_.Observe(std::chrono::duration<double>(waited).count());
}

void Metrics::database_lost(std::string_view /*reason*/, std::chrono::steady_clock::time_point /*last_answer*/) {
  database_up_.Set(0);
}

void Metrics::database_back() { database_up_.Set(1); }

void Metrics::failed_at_once(std::string_view /*name*/) { failed_at_once_->Increment(); }

void Metrics::connection_opened() {
  connections_open_.Increment();
  connections_total_.Increment();
}

void Metrics::connection_closed() { connections_open_.Decrement(); }

void Metrics::exchange_ended(const http::ExchangeRecord& exchange) {
  RouteSeries& series = route_series(exchange.route);
  series.requests[class_index(exchange.status)]->Increment();
  series.duration->Observe(std::chrono::duration<double>(exchange.took).count());
  series.body_bytes->Increment(static_cast<double>(exchange.body_bytes));
  if (exchange.cut != http::BodyCut::kNone) cuts_[static_cast<int>(exchange.cut)]->Increment();
}

std::string Metrics::page() const {
  std::vector<prometheus::MetricFamily> families = registry_->Collect();
  for (const auto& read : figure_readers_) {
    for (const Figure& figure : read()) {
      prometheus::MetricFamily family = figure_family(figure);
      if (!families.empty() && families.back().name == family.name) {
        families.back().metric.push_back(std::move(family.metric.front()));
      } else {
        families.push_back(std::move(family));
      }
    }
  }
  std::ostringstream text;
  prometheus::TextSerializer().Serialize(text, families);
  return text.str();
}

}  // namespace vandrel::observe
