// The start-up and shutdown sequence, on the main thread.
//
// Every message goes to standard output at once, before the next step begins, so
// that it is seen also when the process then ends abnormally.
#include "app/startup.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/memory.h"
#include "app/observers.h"
#include "app/open_files.h"
#include "app/options.h"
#include "app/parallelism.h"
#include "app/private_files.h"
#include "app/stop_signal.h"
#include "common/config.h"
#include "common/scope.h"
#include "http/drain.h"
#include "http/event_loop.h"
#include "http/server_log.h"
#include "observe/database_watch.h"
#include "observe/metrics_page.h"
#include "store/gridfs/bucket.h"
#include "store/gridfs/bucket_probe.h"
#include "store/gridfs/chunk_reads_probe.h"
#include "store/gridfs/lookup_source.h"
#include "store/gridfs/chunk_cache.h"
#include "store/gridfs/fetch_threads.h"
#include "store/session/client_settings.h"
#include "store/session/driver.h"
#include "store/session/session.h"
#include "web/kept_records.h"
#include "web/service.h"
#include "web/types_by_name.h"

namespace vandrel {
namespace {

constexpr auto kStartupTimeout = std::chrono::seconds(10);
// How long the connections cut at the end of the drain get to end their exchanges
// (their writes fail at once) and report them.
constexpr auto kCutReportWait = std::chrono::seconds(1);
constexpr int kExitStopped = 0;
// A listener that fails (its address in use, not on this host, malformed) ends
// serving for good: a failure of the program's, for whoever restarts it.
constexpr int kExitListenerFailed = 1;
constexpr int kExitAbnormal = 2;
constexpr int kExitNoDatabase = 255;

// The chunk cache's bound for the -cache option's MiB; none for 0 or less.
std::uint64_t cache_bytes(int64_t mib) {
  constexpr int64_t kMiBShift = 20;
  if (mib <= 0) return 0;
  return static_cast<std::uint64_t>(std::min(mib, std::numeric_limits<int64_t>::max() >> kMiBShift)) << kMiBShift;
}

// The kept file records for -keeprecords' nanoseconds; none for 0 or less.
std::shared_ptr<web::KeptRecords> make_kept_records(int64_t keep) {
  if (keep <= 0) return nullptr;
  return std::make_shared<web::KeptRecords>(std::chrono::nanoseconds(keep), web::kKeptRecordsBytes,
                                            web::KeptRecords::Clock::now);
}

// The line that says that serving ended because SIGQUIT stopped it (a failed
// listener's line is its failure's text).
constexpr std::string_view kStoppedLine = "stopped on SIGQUIT\n";

void say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Ends the process without running static destructors: workers, event loops and the
// driver's monitors may still be running, and must not see the program torn down.
[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

[[noreturn]] void end_abnormally(Scope& startup, std::string_view failure) {
  startup.cancel();
  std::string report = "vandrel: start-up failed: " + std::string(failure) + "\n";
  std::fwrite(report.data(), 1, report.size(), stderr);
  end_process(kExitAbnormal);
}

// When the requests in flight must have finished: `drain` nanoseconds from now
// (none at all for 0 or less), saturating rather than overflowing the clock.
http::Drain::Clock::time_point drain_deadline(int64_t drain) {
  const auto now = http::Drain::Clock::now();
  const auto left = http::Drain::Clock::time_point::max() - now;
  if (drain <= 0) return now;
  if (std::chrono::nanoseconds(drain) >= left) return http::Drain::Clock::time_point::max();
  return now + std::chrono::nanoseconds(drain);
}

// Waits, within -drain, for the requests in flight after the stop; those still
// going then are cut, and their connections get a moment to tell the access log and
// the metrics of the answer as far as it went before the process ends.
void finish_requests(http::Drain& drain) {
  const std::size_t cut = drain.wait_for_connections(drain_deadline(flags::drain));
  if (cut == 0) return;
  http::server_log("http: stop: " + std::to_string(cut) + (cut == 1 ? " connection" : " connections") +
                   " still open at the end of the drain, cut");
  (void)drain.cut_connections(http::Drain::Clock::now() + kCutReportWait);
}

// The earlier of two deadlines, either of which may be absent.
std::optional<Scope::Clock::time_point> earliest(std::optional<Scope::Clock::time_point> a,
                                                 std::optional<Scope::Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The scope of one of the start-up's reads: within the start-up's time and the
// operation timeout, whichever ends first.
Scope::Ptr startup_read_scope(const store::Session& session, const Scope::Ptr& startup) {
  return store::Session::under_deadline(startup, earliest(startup->deadline(), session.operation_deadline()));
}

// Says so when the bucket of the configured database holds no file: it is empty, or
// -database names another database than the one meant, and every file would be
// answered 404 without another word. One find, within the start-up's time and the
// operation timeout; when it fails nothing is said here (a database that no longer
// answers gets the database watch's line) and start-up goes on.
void report_empty_bucket(store::Session& session, const store::Bucket& bucket, const Scope::Ptr& startup) {
  const Scope::Ptr scope = startup_read_scope(session, startup);
  auto holds = store::bucket_holds_a_file(bucket, *scope);
  if (!holds || *holds) return;
  http::server_log("database \"" + flags::database + "\" holds no file in bucket " + flags::bucket +
                   ": the bucket is empty or the name is wrong");
}

// Chooses how downloads read chunks: as -chunkreads says, or, for "auto", by lookups
// where the server would sort a whole file before its first chunk (FerretDB over
// PostgreSQL) and by a sorted query everywhere else. A probe that fails leaves the
// sorted query, as before it. On FerretDB, a slow lookup is said once, with the SQL
// of what makes lookups fast. `bucket` is the one probed; its own way does not count.
store::ChunkReads choose_chunk_reads(store::Session& session, const store::Bucket& bucket,
                                     const Scope::Ptr& startup) {
  if (flags::chunk_reads == kChunkReadsCursor) return store::ChunkReads::kCursor;
  const Scope::Ptr scope = startup_read_scope(session, startup);
  const auto server = store::probe_chunks_server(bucket, *scope);
  const bool lookups =
      flags::chunk_reads == kChunkReadsLookup || (server && server->fastest == store::ChunkReads::kLookups);
  const store::ChunkReads chosen = lookups ? store::ChunkReads::kLookups : store::ChunkReads::kCursor;
  if (!lookups || !server || server->ferretdb_version.empty()) return chosen;
  store::set_slow_lookup_notice([sql = store::chunk_lookup_index_sql(server->chunks_table)](auto took) {
    http::server_log("database: a chunk lookup took " + std::to_string(took.count()) +
                     " ms; FerretDB over PostgreSQL answers one in milliseconds when PostgreSQL plans it on this "
                     "index, with no other GIN index on files_id and with sequential scans off for FerretDB's role "
                     "(the planner does not count reading each chunk's data for a scan): " +
                     sql);
  });
  return chosen;
}

// Reads the mime.types file of -mimetypes, when it names one, for the file answers.
Status set_types_by_name(const std::string& path) {
  if (path.empty()) return {};
  auto types = web::TypesByName::read_file(path);
  if (!types) return types.error();
  web::set_types_by_name(std::make_shared<const web::TypesByName>(std::move(*types)));
  return {};
}

}  // namespace

void run(int argc, char** argv) {
  // SIGQUIT is taken by a thread of its own; blocked here, before any thread
  // starts, it stays blocked in all of them.
  block_stop_signal();
  // A peer that closed its connection makes a write fail, never ends the process.
  std::signal(SIGPIPE, SIG_IGN);
  raise_open_files_limit();
  configure_memory_release();
  store::init_driver();

  static Config config;
  CONFIG = &config;
  parse_command_line_or_exit(argc, argv);

  if (flags::database.empty()) {
    say("Error: You need to specify a database name!\n");
    end_process(kExitNoDatabase);
  }
  CONFIG->Database = flags::database;
  CONFIG->StandardValidators = flags::validators == kValidatorsStandard;
  if (flags::bucket.empty()) {
    std::fputs("vandrel: start-up failed: -bucket: the bucket needs a name\n", stderr);
    end_process(kExitAbnormal);
  }

  say("using " + std::to_string(flags::cpucores) + " CPU cores\n");
  if (flags::cpucores >= 1) set_parallelism_limit(flags::cpucores);
  // One event loop per core the process may use holds the waiting connections.
  http::EventLoops::set_count(static_cast<std::size_t>(std::max<int64_t>(flags::cpucores, 1)));
  // The chunk cache of every download, built once, whose fetches run on threads of
  // their own that readers wait for, and the kept file records when -keeprecords asks
  // for them; the metrics read their figures.
  static store::FetchThreads fetch_threads(store::kFetchThreads);
  const auto chunk_cache = std::make_shared<store::ChunkCache>(cache_bytes(flags::cache), fetch_threads);
  const std::shared_ptr<web::KeptRecords> kept_records = make_kept_records(flags::keep_records);

  Status read = set_up_private_files();
  if (read) read = read_uri_file();
  if (!read) {
    const std::string report = "vandrel: start-up failed: " + read.error().message + "\n";
    std::fwrite(report.data(), 1, report.size(), stderr);
    end_process(kExitAbnormal);
  }
  Result<Observers> observers = make_observers(chunk_cache, kept_records);
  if (!observers) {
    const std::string report = "vandrel: start-up failed: access log: " + observers.error().message + "\n";
    std::fwrite(report.data(), 1, report.size(), stderr);
    end_process(kExitAbnormal);
  }

  if (Status typed = set_types_by_name(flags::mime_types); !typed) {
    const std::string report = "vandrel: start-up failed: -mimetypes: " + typed.error().message + "\n";
    std::fwrite(report.data(), 1, report.size(), stderr);
    end_process(kExitAbnormal);
  }

  Scope::Ptr startup = Scope::with_deadline(Scope::root(), Scope::Clock::now() + kStartupTimeout);
  const std::string shown_uri = store::mask_password(flags::mongo_uri);
  say("Connecting: " + shown_uri + "...\n");

  // Writes the lines of the database going away and coming back while serving.
  auto watch = std::make_shared<observe::DatabaseWatch>(flags::mongo_uri);
  auto session = store::Session::connect(store::build_client_settings(flags::timeouts, flags::mongo_uri), *startup,
                                         observers->database_observer(std::move(watch)));
  if (!session) {
    const std::string failure = store::mask_password_in(session.error().message, flags::mongo_uri);
    say("Can't connect to db: " + failure);
    end_abnormally(*startup, failure);
  }
  if (auto pinged = (*session)->ping(*startup); !pinged) {
    const std::string failure = store::mask_password_in(pinged.error().message, flags::mongo_uri);
    say("Can't ping MongoDB: " + failure);
    end_abnormally(*startup, failure);
  }
  say("Connected to: " + shown_uri + "\n");
  // The start-up's looks into the bucket read no chunks: the way they are read is
  // what the second one chooses.
  const store::Bucket probed(**session, CONFIG->Database, flags::bucket, store::ChunkReads::kCursor);
  report_empty_bucket(**session, probed, startup);
  const store::ChunkReads chunk_reads = choose_chunk_reads(**session, probed, startup);
  // What every file request reads through, built once.
  const auto files = std::make_shared<const web::FileService>(
      store::Bucket(**session, CONFIG->Database, flags::bucket, chunk_reads), chunk_cache, kept_records);

  const auto drain = std::make_shared<http::Drain>();
  std::function<void()> reopen;
  if (observers->access_log) reopen = [log = observers->access_log] { log->writer().reopen(); };
  watch_stop_signal(drain, std::move(reopen));
  http::ServerOptions server_options;
  server_options.observer = observers->server_observer();
  Status served;
  if (observers->metrics) {
    Result<http::Listener> metrics_listener = open_metrics_listener();
    if (metrics_listener) {
      observe::serve_metrics_page(std::move(*metrics_listener), observers->metrics);
    } else {
      served = metrics_listener.error();
    }
  }
  if (served) served = web::run_service(flags::listen, *session, files, drain, server_options);
  if (served) {
    finish_requests(*drain);
    say(kStoppedLine);
  } else {
    say(served.error().message + "\n");
  }

  if (observers->access_log) observers->access_log->writer().flush();
  (void)(*session)->disconnect(*startup);
  startup->cancel();
  end_process(served ? kExitStopped : kExitListenerFailed);
}

}  // namespace vandrel
