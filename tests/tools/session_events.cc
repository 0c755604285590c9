// session_events: runs a few reads through a session that has an observer, and
// prints what the observer heard, one JSON line per event, for the system tests of
// the session's events.
//
//   session_events URI DATABASE HEX THREADS FINDS
//       THREADS threads each find the file record of HEX FINDS times, then one count
//       on it and one find in the database "bad$name" (which the server refuses);
//       prints {"command":NAME,"succeeded":BOOL,"micros":N} per command and
//       {"waited_ns":N} per wait for a pooled client, then {"done":true}.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/scope.h"
#include "store/gridfs/bucket.h"
#include "store/gridfs/file_queries.h"
#include "store/gridfs/file_record.h"
#include "store/gridfs/object_id.h"
#include "store/session/client_settings.h"
#include "store/session/database_events.h"
#include "store/session/session.h"

namespace {

using namespace vandrel;
using namespace vandrel::store;

constexpr std::int64_t kTimeoutNs = 10'000'000'000;
constexpr int kUsageStatus = 2;
constexpr int kFailureStatus = 1;
constexpr std::string_view kRefusedDatabase = "bad$name";

// Keeps every event as its JSON line, in the order they came.
class Recorder : public DatabaseEvents {
 public:
  void command_ended(std::string_view name, std::chrono::microseconds took, bool succeeded) override {
    keep("{\"command\":\"" + std::string(name) + "\",\"succeeded\":" + (succeeded ? "true" : "false") +
         ",\"micros\":" + std::to_string(took.count()) + "}");
  }
  void client_waited(std::chrono::nanoseconds waited) override {
    keep("{\"waited_ns\":" + std::to_string(waited.count()) + "}");
  }
  void database_lost(std::string_view, std::chrono::steady_clock::time_point) override { keep("{\"lost\":true}"); }
  void database_back() override { keep("{\"back\":true}"); }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  void keep(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: session_events URI DATABASE HEX THREADS FINDS\n";
    return kUsageStatus;
  }
  const std::string database = argv[2];
  const auto id = read_object_id(argv[3]);
  const int threads = std::atoi(argv[4]);
  const int finds = std::atoi(argv[5]);
  if (!id) return kUsageStatus;

  const auto recorder = std::make_shared<Recorder>();
  auto connected = Session::connect(build_client_settings(kTimeoutNs, argv[1]), *Scope::root(), recorder);
  if (!connected) {
    std::cerr << connected.error().message << "\n";
    return kFailureStatus;
  }
  Session& session = **connected;
  const Bucket bucket(session, database, kBucketName, ChunkReads::kCursor);

  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&] {
      for (int i = 0; i < finds; ++i) (void)find_file_record(bucket, *Scope::root(), *id);
    });
  }
  for (std::thread& thread : running) thread.join();
  (void)count_files(bucket, *Scope::root(), *id, "");
  const Bucket refused(session, kRefusedDatabase, kBucketName, ChunkReads::kCursor);
  (void)find_file_record(refused, *Scope::root(), *id);

  for (const std::string& line : recorder->lines()) std::cout << line << "\n";
  std::cout << "{\"done\":true}" << std::endl;
  std::_Exit(0);
}
