// A log written by a thread of its own, so that the threads that log never wait
// on the disk: a line is appended to a buffer in memory, and the writer thread
// writes the buffer out within a second of its first line (at once when it holds
// kWriteAtBytes). While the disk cannot keep up, at most kMaxHeldBytes are held;
// lines beyond them are dropped, counted, and the count is reported on the
// server's log once writing goes on. A file is opened for appending (created
// with mode 0644 when missing) and can be opened again by its path, as log
// rotation needs after it renamed the file.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/mutex.h"
#include "common/result.h"

namespace vandrel::observe {

class LogWriter {
 public:
  static constexpr std::size_t kWriteAtBytes = 64 * 1024;
  static constexpr std::size_t kMaxHeldBytes = 16 * 1024 * 1024;
  static constexpr auto kWriteDelay = std::chrono::milliseconds(500);
  // The path that names standard output.
  static constexpr std::string_view kStandardOutput = "-";

  // Opens `path` ("-": standard output) and starts the writer thread.
  static Result<std::unique_ptr<LogWriter>> open(const std::string& path);

  // Writes out what is held and stops the thread.
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Adds `line` (which ends in a line feed) to what the thread writes next.
  void append(std::string_view line) EXCLUDES(mutex_);
  // Has the thread open the path again before its next write; standard output
  // stays as it is. When the path cannot be opened, the server's log says so and
  // the file opened before goes on being written.
  void reopen() EXCLUDES(mutex_);
  // Returns once everything appended before the call has been written (or
  // could not be): before the process ends.
  void flush() EXCLUDES(mutex_);

 private:
  LogWriter(std::string path, int fd);
  void run() EXCLUDES(mutex_);
  void write_out(const std::string& bytes);
  void open_again();

  const std::string path_;
  int fd_;  // the writer thread's alone once it runs
  Mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable written_;
  std::string held_ GUARDED_BY(mutex_);
  std::uint64_t dropped_ GUARDED_BY(mutex_) = 0;
  bool reopen_asked_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  // Flushes asked for and done, counted: a flush waits until its number is done.
  std::uint64_t flushes_asked_ GUARDED_BY(mutex_) = 0;
  std::uint64_t flushes_done_ GUARDED_BY(mutex_) = 0;
  std::thread thread_;
};

}  // namespace vandrel::observe
