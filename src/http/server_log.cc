// The log prefix is local time to the second, like Go's log.LstdFlags. A sink
// replaces standard error only in tests; the lock around it is cheap because the
// service logs only on rare events (accept failures, aborts, bad fields).
#include "http/server_log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <string>

namespace vandrel::http {
namespace {

std::mutex sink_mutex;
ServerLogSink& sink() {
  static ServerLogSink* installed = new ServerLogSink;  // never destroyed: threads may log at exit
  return *installed;
}

std::string time_prefix() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  const size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(prefix, n);
}

void write_all_to_stderr(std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void server_log(std::string_view text) {
  std::string line = time_prefix();
  line += text;
  if (line.back() != '\n') line += '\n';
  {
    std::lock_guard lock(sink_mutex);
    if (sink()) {
      sink()(line);
      return;
    }
  }
  write_all_to_stderr(line);
}

void set_server_log_sink(ServerLogSink replacement) {
  std::lock_guard lock(sink_mutex);
  sink() = std::move(replacement);
}

}  // namespace vandrel::http
