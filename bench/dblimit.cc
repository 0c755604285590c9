// dblimit: the database limit of vandrel's benchmarks.
//
// Runs, for a fixed time and in N threads over one libmongoc client pool, the same
// database work that vandrel does for a request, and nothing else: no HTTP, no
// copying into buffers. No server in front of this database can answer faster than
// the rate this tool reaches on the same machine.
//
//   download  the fs.files document by _id, then the chunks query exactly as
//             vandrel's download stream sends it (find on fs.chunks {files_id},
//             sorted {n: 1}, batches of about 2 MiB of chunks, then getMore),
//             chunks discarded
//   range     a random 64 KiB part of the file as vandrel reads it for a Range: the
//             fs.files document, then the chunks query from the part's first chunk
//             ({files_id, n: {$gte: k}}, limited to the chunks the part covers)
//   record    the fs.files document by _id alone, as a delivery from the chunk cache
//             reads it
//   count     the revalidation count (aggregate $match {_id, md5}, $group n $sum 1);
//             a file listed without a digest is matched by a missing, null or empty md5
//   ping      {ping: 1} on admin
//
// With --probe it instead reads each listed file once, single-threaded, and prints
// the size of the largest reply the server sent (one server batch): the figure that
// vandrel's memory budget per download is checked against.
//
// Output: one line of JSON on standard output.
#include <mongoc/mongoc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kFilesCollection = "fs.files";
constexpr const char* kChunksCollection = "fs.chunks";
// The driver's pool refuses to hand out more clients than this by default; one
// client per thread must always be there.
constexpr int kMaxThreads = 100;
constexpr const char* kUsage =
    "usage: dblimit --uri URI --database NAME --op download|range|record|count|ping --threads N --seconds S\n"
    "               [--per-thread K] [--ids FILE]\n"
    "  --per-thread K  each thread stops after K operations; --seconds is then only a cap\n"
    "  --ids FILE      lines of \"<ObjectId> [<md5>]\"; download, range, record and count pick one at random\n"
    "       dblimit --uri URI --database NAME --ids FILE --probe\n";

struct Options {
  std::string uri;
  std::string database;
  std::string op;
  std::string ids_path;
  int threads = 1;
  double seconds = 5;
  long per_thread = 0;  // 0: run for the whole time
  bool probe = false;
};

struct FileRef {
  bson_oid_t id;
  std::string md5;
};

// One thread's tallies. Bytes count as they arrive, so a download cut by the end
// of the run still counts what it read (as an HTTP load generator counts bytes).
struct Tally {
  std::uint64_t ops = 0;
  std::uint64_t bytes = 0;
  std::uint64_t errors = 0;
  std::vector<double> latencies_ms;
};

enum class Outcome { kDone, kCut, kFailed };

struct PoolDeleter {
  void operator()(mongoc_client_pool_t* pool) const { mongoc_client_pool_destroy(pool); }
};
struct CollectionDeleter {
  void operator()(mongoc_collection_t* collection) const { mongoc_collection_destroy(collection); }
};
struct CursorDeleter {
  void operator()(mongoc_cursor_t* cursor) const { mongoc_cursor_destroy(cursor); }
};
using PoolHandle = std::unique_ptr<mongoc_client_pool_t, PoolDeleter>;
using CollectionHandle = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;
using CursorHandle = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;

// A bson_t on the stack, destroyed with its scope.
class Bson {
 public:
  Bson() { bson_init(&value_); }
  ~Bson() { bson_destroy(&value_); }
  Bson(const Bson&) = delete;
  Bson& operator=(const Bson&) = delete;
  bson_t* get() { return &value_; }

 private:
  bson_t value_;
};

// A client taken from the pool for one operation and given back after it.
class ClientLease {
 public:
  explicit ClientLease(mongoc_client_pool_t* pool) : pool_(pool), client_(mongoc_client_pool_pop(pool)) {}
  ~ClientLease() { mongoc_client_pool_push(pool_, client_); }
  ClientLease(const ClientLease&) = delete;
  ClientLease& operator=(const ClientLease&) = delete;
  mongoc_client_t* get() const { return client_; }

 private:
  mongoc_client_pool_t* pool_;
  mongoc_client_t* client_;
};

void discard_log(mongoc_log_level_t, const char*, const char*, void*) {}

[[noreturn]] void fail(std::string_view message) {
  std::fprintf(stderr, "dblimit: %.*s\n", static_cast<int>(message.size()), message.data());
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "--probe") {
      options.probe = true;
      continue;
    }
    if (i + 1 >= argc) fail(std::string("missing value for ") + argv[i] + "\n" + kUsage);
    const char* value = argv[++i];
    if (name == "--uri") options.uri = value;
    else if (name == "--database") options.database = value;
    else if (name == "--op") options.op = value;
    else if (name == "--ids") options.ids_path = value;
    else if (name == "--threads") options.threads = std::atoi(value);
    else if (name == "--seconds") options.seconds = std::atof(value);
    else if (name == "--per-thread") options.per_thread = std::atol(value);
    else fail(std::string("unknown option ") + argv[i - 1] + "\n" + kUsage);
  }
  if (options.uri.empty() || options.database.empty()) fail(kUsage);
  if (!options.probe && options.op != "download" && options.op != "range" && options.op != "record" &&
      options.op != "count" && options.op != "ping") {
    fail(kUsage);
  }
  if (options.threads < 1 || options.threads > kMaxThreads) fail("--threads must be 1 to 100");
  if (options.seconds <= 0) fail("--seconds must be positive");
  const bool needs_ids = options.probe || options.op != "ping";
  if (needs_ids && options.ids_path.empty()) fail("--ids is required for download, range, record, count and --probe");
  return options;
}

std::vector<FileRef> read_ids(const std::string& path) {
  std::vector<FileRef> files;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const std::string id = line.substr(0, line.find(' '));
    const std::string md5 = id.size() < line.size() ? line.substr(id.size() + 1) : std::string();
    if (!bson_oid_is_valid(id.c_str(), id.size())) fail("not an ObjectId in " + path + ": " + id);
    FileRef file;
    bson_oid_init_from_string(&file.id, id.c_str());
    file.md5 = md5;
    files.push_back(std::move(file));
  }
  if (files.empty()) fail("no ids in " + path);
  return files;
}

PoolHandle open_pool(const std::string& uri_text, const mongoc_apm_callbacks_t* callbacks, void* context) {
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(uri_text.c_str(), &error);
  if (!uri) fail(error.message);
  PoolHandle pool(mongoc_client_pool_new_with_error(uri, &error));
  mongoc_uri_destroy(uri);
  if (!pool) fail(error.message);
  mongoc_client_pool_set_error_api(pool.get(), MONGOC_ERROR_API_VERSION_2);
  // vandrel declares the Stable API on every command; so does the limit.
  mongoc_server_api_t* api = mongoc_server_api_new(MONGOC_SERVER_API_V1);
  const bool api_set = mongoc_client_pool_set_server_api(pool.get(), api, &error);
  mongoc_server_api_destroy(api);
  if (!api_set) fail(error.message);
  if (callbacks) mongoc_client_pool_set_apm_callbacks(pool.get(), const_cast<mongoc_apm_callbacks_t*>(callbacks), context);
  return pool;
}

bool ping(mongoc_client_t* client) {
  Bson command, reply;
  BSON_APPEND_INT32(command.get(), "ping", 1);
  bson_error_t error;
  return mongoc_client_read_command_with_opts(client, "admin", command.get(), nullptr, nullptr, reply.get(), &error);
}

// The count vandrel sends to check an entity tag; it succeeds when the file is
// there with that digest (n is 1).
bool count(mongoc_client_t* client, const std::string& database, const FileRef& file) {
  Bson command, reply;
  bson_t pipeline, stage, match, group, sum, cursor;
  BSON_APPEND_UTF8(command.get(), "aggregate", kFilesCollection);
  BSON_APPEND_ARRAY_BEGIN(command.get(), "pipeline", &pipeline);
  BSON_APPEND_DOCUMENT_BEGIN(&pipeline, "0", &stage);
  BSON_APPEND_DOCUMENT_BEGIN(&stage, "$match", &match);
  BSON_APPEND_OID(&match, "_id", &file.id);
  if (!file.md5.empty()) {
    BSON_APPEND_UTF8(&match, "md5", file.md5.c_str());
  } else {
    bson_t condition, values;
    BSON_APPEND_DOCUMENT_BEGIN(&match, "md5", &condition);
    BSON_APPEND_ARRAY_BEGIN(&condition, "$in", &values);
    BSON_APPEND_NULL(&values, "0");
    BSON_APPEND_UTF8(&values, "1", "");
    bson_append_array_end(&condition, &values);
    bson_append_document_end(&match, &condition);
  }
  bson_append_document_end(&stage, &match);
  bson_append_document_end(&pipeline, &stage);
  BSON_APPEND_DOCUMENT_BEGIN(&pipeline, "1", &stage);
  BSON_APPEND_DOCUMENT_BEGIN(&stage, "$group", &group);
  BSON_APPEND_INT32(&group, "_id", 1);
  BSON_APPEND_DOCUMENT_BEGIN(&group, "n", &sum);
  BSON_APPEND_INT32(&sum, "$sum", 1);
  bson_append_document_end(&group, &sum);
  bson_append_document_end(&stage, &group);
  bson_append_document_end(&pipeline, &stage);
  bson_append_array_end(command.get(), &pipeline);
  BSON_APPEND_DOCUMENT_BEGIN(command.get(), "cursor", &cursor);
  bson_append_document_end(command.get(), &cursor);

  bson_error_t error;
  if (!mongoc_client_read_command_with_opts(client, database.c_str(), command.get(), nullptr, nullptr, reply.get(),
                                            &error)) {
    return false;
  }
  bson_iter_t n;
  return bson_iter_init(&n, reply.get()) && bson_iter_find_descendant(&n, "cursor.firstBatch.0.n", &n) &&
         bson_iter_as_int64(&n) == 1;
}

// The part of a file that a "range" operation reads.
constexpr std::int64_t kRangeBytes = 64 * 1024;

struct ChunkWindow {
  std::int64_t first_index = 0;
  std::int64_t count = 0;
};

// A random kRangeBytes part of a file of `length` bytes, as chunk indexes.
ChunkWindow random_range(std::int64_t length, std::int32_t chunk_size, std::mt19937& random) {
  const std::int64_t first = std::uniform_int_distribution<std::int64_t>(0, std::max<std::int64_t>(length - kRangeBytes, 0))(random);
  const std::int64_t last = std::min(first + kRangeBytes, length) - 1;
  return {first / chunk_size, last / chunk_size - first / chunk_size + 1};
}

// The find of the file's fs.files document by _id. (The cursor keeps what it needs
// of the collection.)
CursorHandle find_record(mongoc_client_t* client, const std::string& database, const FileRef& file) {
  CollectionHandle files(mongoc_client_get_collection(client, database.c_str(), kFilesCollection));
  Bson file_filter;
  BSON_APPEND_OID(file_filter.get(), "_id", &file.id);
  return CursorHandle(mongoc_collection_find_with_opts(files.get(), file_filter.get(), nullptr, nullptr));
}

// The file record alone: all that a delivery whose chunks the cache holds asks of
// the database.
bool record(mongoc_client_t* client, const std::string& database, const FileRef& file) {
  CursorHandle cursor = find_record(client, database, file);
  const bson_t* document = nullptr;
  return mongoc_cursor_next(cursor.get(), &document);
}

// Reads one file (or, with `random` set, a random part of it) as vandrel's download
// stream does, discarding the chunks. At the deadline it stops mid-file; destroying
// the cursor then sends "killCursors".
Outcome download(mongoc_client_t* client, const std::string& database, const FileRef& file, Clock::time_point deadline,
                 Tally& tally, std::mt19937* random = nullptr) {
  CursorHandle file_cursor = find_record(client, database, file);
  const bson_t* document = nullptr;
  if (!mongoc_cursor_next(file_cursor.get(), &document)) return Outcome::kFailed;

  CollectionHandle chunks(mongoc_client_get_collection(client, database.c_str(), kChunksCollection));
  Bson chunk_filter, options, sort;
  BSON_APPEND_OID(chunk_filter.get(), "files_id", &file.id);
  BSON_APPEND_INT32(sort.get(), "n", 1);
  BSON_APPEND_DOCUMENT(options.get(), "sort", sort.get());
  // The batch size that vandrel's download stream asks for: about 2 MiB of chunks,
  // at most 101 of them.
  bson_iter_t chunk_size;
  const std::int32_t size = bson_iter_init_find(&chunk_size, document, "chunkSize") ? bson_iter_as_int64(&chunk_size) : 0;
  BSON_APPEND_INT32(options.get(), "batchSize", std::clamp((2 << 20) / std::max(size, 1), 1, 101));
  if (random) {
    bson_iter_t length;
    const std::int64_t file_length = bson_iter_init_find(&length, document, "length") ? bson_iter_as_int64(&length) : 0;
    if (file_length <= 0 || size <= 0) return Outcome::kFailed;
    const ChunkWindow window = random_range(file_length, size, *random);
    if (window.first_index > 0) {
      bson_t range;
      BSON_APPEND_DOCUMENT_BEGIN(chunk_filter.get(), "n", &range);
      BSON_APPEND_INT64(&range, "$gte", window.first_index);
      bson_append_document_end(chunk_filter.get(), &range);
    }
    BSON_APPEND_INT64(options.get(), "limit", window.count);
  }
  CursorHandle chunk_cursor(mongoc_collection_find_with_opts(chunks.get(), chunk_filter.get(), options.get(), nullptr));
  while (mongoc_cursor_next(chunk_cursor.get(), &document)) {
    bson_iter_t data;
    if (!bson_iter_init_find(&data, document, "data") || !BSON_ITER_HOLDS_BINARY(&data)) return Outcome::kFailed;
    bson_subtype_t subtype;
    std::uint32_t length = 0;
    const std::uint8_t* bytes = nullptr;
    bson_iter_binary(&data, &subtype, &length, &bytes);
    tally.bytes += length;
    if (Clock::now() >= deadline) return Outcome::kCut;
  }
  bson_error_t error;
  return mongoc_cursor_error(chunk_cursor.get(), &error) ? Outcome::kFailed : Outcome::kDone;
}

Outcome run_once(mongoc_client_pool_t* pool, const Options& options, const std::vector<FileRef>& files,
                 std::mt19937& random, Clock::time_point deadline, Tally& tally) {
  ClientLease client(pool);
  if (options.op == "ping") return ping(client.get()) ? Outcome::kDone : Outcome::kFailed;
  const FileRef& file = files[std::uniform_int_distribution<std::size_t>(0, files.size() - 1)(random)];
  if (options.op == "count") return count(client.get(), options.database, file) ? Outcome::kDone : Outcome::kFailed;
  if (options.op == "record") return record(client.get(), options.database, file) ? Outcome::kDone : Outcome::kFailed;
  return download(client.get(), options.database, file, deadline, tally, options.op == "range" ? &random : nullptr);
}

double percentile(const std::vector<double>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  const auto rank = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(rank, sorted.size() - 1)];
}

// A field of /proc/self/status in KiB (VmRSS, VmHWM), or 0.
long status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::atol(line.c_str() + field.size() + 1);
    }
  }
  return 0;
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void run_load(const Options& options) {
  std::vector<FileRef> files;
  if (!options.ids_path.empty()) files = read_ids(options.ids_path);
  PoolHandle pool = open_pool(options.uri, nullptr, nullptr);

  // Every thread opens its connection first, so the timed part sends only the load.
  // RSS once every thread is connected: what the load adds is measured from here.
  long rss_start_kib = 0;
  Clock::time_point start, deadline;
  std::barrier connected(options.threads, [&]() noexcept {
    rss_start_kib = status_kib("VmRSS");
    start = Clock::now();
    deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
  });
  std::vector<Tally> tallies(options.threads);
  std::atomic<bool> unreachable = false;
  const double cpu_before = cpu_seconds();
  std::vector<std::thread> threads;
  for (int t = 0; t < options.threads; ++t) {
    threads.emplace_back([&, t] {
      {
        ClientLease client(pool.get());
        if (!ping(client.get())) unreachable = true;
      }
      connected.arrive_and_wait();
      std::mt19937 random(static_cast<unsigned>(t) + 1);
      Tally& tally = tallies[t];
      const auto work_left = [&] {
        return options.per_thread == 0 || static_cast<long>(tally.ops + tally.errors) < options.per_thread;
      };
      while (!unreachable && work_left() && Clock::now() < deadline) {
        const auto began = Clock::now();
        const Outcome outcome = run_once(pool.get(), options, files, random, deadline, tally);
        if (outcome == Outcome::kFailed) ++tally.errors;
        if (outcome != Outcome::kDone) continue;
        ++tally.ops;
        tally.latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpu_seconds() - cpu_before;
  if (unreachable) fail("the database did not answer a ping");

  Tally total;
  for (auto& tally : tallies) {
    total.ops += tally.ops;
    total.bytes += tally.bytes;
    total.errors += tally.errors;
    total.latencies_ms.insert(total.latencies_ms.end(), tally.latencies_ms.begin(), tally.latencies_ms.end());
  }
  std::sort(total.latencies_ms.begin(), total.latencies_ms.end());
  std::printf(
      "{\"ops\": %llu, \"bytes\": %llu, \"errors\": %llu, \"seconds\": %.3f, \"p50_ms\": %.3f, \"p99_ms\": %.3f, "
      "\"cpu_s\": %.3f, \"rss_start_kib\": %ld, \"rss_peak_kib\": %ld}\n",
      static_cast<unsigned long long>(total.ops), static_cast<unsigned long long>(total.bytes),
      static_cast<unsigned long long>(total.errors), elapsed, percentile(total.latencies_ms, 0.50),
      percentile(total.latencies_ms, 0.99), cpu, rss_start_kib, status_kib("VmHWM"));
}

// The largest reply seen, by command name, while probing.
struct ReplySizes {
  std::uint32_t find = 0;
  std::uint32_t get_more = 0;
};

void on_command_succeeded(const mongoc_apm_command_succeeded_t* event) {
  auto* sizes = static_cast<ReplySizes*>(mongoc_apm_command_succeeded_get_context(event));
  const std::string_view name = mongoc_apm_command_succeeded_get_command_name(event);
  const std::uint32_t length = mongoc_apm_command_succeeded_get_reply(event)->len;
  if (name == "find") sizes->find = std::max(sizes->find, length);
  if (name == "getMore") sizes->get_more = std::max(sizes->get_more, length);
}

void run_probe(const Options& options) {
  const std::vector<FileRef> files = read_ids(options.ids_path);
  ReplySizes sizes;
  mongoc_apm_callbacks_t* callbacks = mongoc_apm_callbacks_new();
  mongoc_apm_set_command_succeeded_cb(callbacks, on_command_succeeded);
  PoolHandle pool = open_pool(options.uri, callbacks, &sizes);
  mongoc_apm_callbacks_destroy(callbacks);

  Tally tally;
  for (const FileRef& file : files) {
    ClientLease client(pool.get());
    if (download(client.get(), options.database, file, Clock::time_point::max(), tally) != Outcome::kDone) {
      fail("a probe download failed");
    }
  }
  std::printf("{\"files\": %zu, \"bytes\": %llu, \"max_find_reply\": %u, \"max_getmore_reply\": %u}\n", files.size(),
              static_cast<unsigned long long>(tally.bytes), sizes.find, sizes.get_more);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  mongoc_init();
  mongoc_log_set_handler(discard_log, nullptr);
  if (options.probe) {
    run_probe(options);
  } else {
    run_load(options);
  }
  // The pool is gone by now; the driver's global state goes last.
  mongoc_cleanup();
  return 0;
}
