#include "app/observers.h"

#include "app/build_version.h"
#include "app/options.h"
#include "app/stop_signal.h"
#include "observe/database_events_list.h"
#include "observe/observer_list.h"
#include "observe/process_figures.h"
#include "store/gridfs/chunk_cache.h"
#include "web/handlers.h"
#include "web/kept_records.h"
#include "web/service.h"
#include "web/signed_link.h"

namespace vandrel {
namespace {

using Figure = observe::Metrics::Figure;
constexpr auto kGauge = Figure::Kind::kGauge;
constexpr auto kCounter = Figure::Kind::kCounter;

std::vector<Figure> service_figures(store::ChunkCache& chunk_cache) {
  const store::ChunkCache::Figures cache = chunk_cache.figures();
  auto number = [](std::uint64_t value) { return static_cast<double>(value); };
  return {
      {kGauge, "vandrel_deliveries_open", "File deliveries sending their body now",
       static_cast<double>(web::deliveries_in_progress())},
      {kCounter, "vandrel_damaged_deliveries_total",
       "File deliveries cut short by a damaged file (a chunk missing, out of place or of the wrong size)",
       static_cast<double>(web::damaged_deliveries())},
      {kCounter, "vandrel_chunk_cache_hits_total",
       "Batches of chunks that deliveries found in the cache when they came for them", number(cache.hits)},
      {kCounter, "vandrel_chunk_cache_misses_total",
       "Batches of chunks that deliveries waited for (fetched by them or by another delivery)", number(cache.misses)},
      {kCounter, "vandrel_chunk_cache_fetches_total", "Batches of chunks fetched from the database",
       number(cache.fetched)},
      {kGauge, "vandrel_chunk_cache_bytes", "Bytes of the batches of chunks held now", number(cache.bytes)},
      {kGauge, "vandrel_chunk_cache_batches", "Batches of chunks held now", number(cache.batches)},
      {kGauge, "vandrel_chunk_cache_queries", "Chunks queries with readers or held batches now",
       number(cache.queries)},
  };
}

// Kept file records, with -keeprecords.
std::vector<Figure> kept_record_figures(web::KeptRecords& kept) {
  const web::KeptRecords::Figures figures = kept.figures();
  return {
      {kCounter, "vandrel_kept_records_hits_total", "File requests answered from a kept file record, with no find",
       static_cast<double>(figures.hits)},
      {kCounter, "vandrel_kept_records_misses_total",
       "File requests that found no kept file record (they sent a find or waited for another request's)",
       static_cast<double>(figures.misses)},
      {kGauge, "vandrel_kept_records", "File records kept now", static_cast<double>(figures.records)},
  };
}

std::vector<Figure> process_figures() {
  const observe::ProcessFigures process = observe::read_process_figures();
  return {
      {kGauge, "process_resident_memory_bytes", "Resident memory size in bytes", process.resident_bytes},
      {kGauge, "process_virtual_memory_bytes", "Virtual memory size in bytes", process.virtual_bytes},
      {kGauge, "process_threads", "Threads of the process", process.threads},
      {kGauge, "process_open_fds", "Open file descriptors", process.open_descriptors},
      {kGauge, "process_max_fds", "Maximum number of open file descriptors (the soft limit)",
       process.max_descriptors},
      {kCounter, "process_cpu_seconds_total", "User and system CPU time spent in seconds", process.cpu_seconds},
      {kGauge, "process_start_time_seconds", "Start time of the process since the Unix epoch in seconds",
       process.start_time},
  };
}

// Signed links by key accepted, and refused by reason.
std::vector<Figure> link_figures() {
  const web::LinkCheck* check = web::signed_links();
  std::vector<Figure> figures;
  for (std::size_t key = 0; key < check->keys().size(); ++key) {
    const int index = static_cast<int>(key);
    figures.push_back({kCounter, "vandrel_links_accepted_total", "Signed links accepted, by the key that signed them",
                       static_cast<double>(check->accepted(index)), {{"key", check->keys().at(index).name}}});
  }
  for (web::LinkVerdict reason : {web::LinkVerdict::kForm, web::LinkVerdict::kUnknownKey,
                                  web::LinkVerdict::kSignature, web::LinkVerdict::kTooFarAhead,
                                  web::LinkVerdict::kExpired}) {
    figures.push_back({kCounter, "vandrel_links_refused_total",
                       "File requests refused for their link, by reason (expired: 410; the others: 403)",
                       static_cast<double>(check->refused(reason)), {{"reason", std::string(web::verdict_name(reason))}}});
  }
  return figures;
}

}  // namespace

std::shared_ptr<http::ServerObserver> Observers::server_observer() const {
  if (access_log && metrics) return std::make_shared<observe::ObserverList>(
      std::vector<std::shared_ptr<http::ServerObserver>>{metrics, access_log});
  if (access_log) return access_log;
  return metrics;
}

std::shared_ptr<store::DatabaseEvents> Observers::database_observer(
    std::shared_ptr<store::DatabaseEvents> watch) const {
  if (!metrics) return watch;
  return std::make_shared<observe::DatabaseEventsList>(
      std::vector<std::shared_ptr<store::DatabaseEvents>>{std::move(watch), metrics});
}

Result<Observers> make_observers(std::shared_ptr<store::ChunkCache> chunk_cache,
                                 std::shared_ptr<web::KeptRecords> kept_records) {
  Observers observers;
  if (!flags::access_log.empty()) {
    block_reopen_signal();
    auto writer = observe::LogWriter::open(flags::access_log);
    if (!writer) return writer.error();
    observers.access_log = std::make_shared<observe::AccessLog>(std::move(*writer), web::signed_links() != nullptr);
  }
  if (!flags::metrics_listen.empty()) {
    observers.metrics = std::make_shared<observe::Metrics>(
        web::kRoutePatterns, observe::Metrics::Build{std::string(kBuildVersion), std::string(kBuildCommit)});
    observers.metrics->add_figures([chunk_cache] { return service_figures(*chunk_cache); });
    observers.metrics->add_figures(process_figures);
    if (web::signed_links() != nullptr) observers.metrics->add_figures(link_figures);
    if (kept_records) observers.metrics->add_figures([kept_records] { return kept_record_figures(*kept_records); });
  }
  return observers;
}

Result<http::Listener> open_metrics_listener() { return http::Listener::open(flags::metrics_listen); }

}  // namespace vandrel
