#include "observe/log_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "http/server_log.h"

namespace vandrel::observe {
namespace {

constexpr mode_t kLogFileMode = 0644;

int open_for_append(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
}

}  // namespace

Result<std::unique_ptr<LogWriter>> LogWriter::open(const std::string& path) {
  if (path == kStandardOutput) return std::unique_ptr<LogWriter>(new LogWriter(path, STDOUT_FILENO));
  const int fd = open_for_append(path);
  if (fd < 0) return Error{"open " + path + ": " + std::strerror(errno)};
  return std::unique_ptr<LogWriter>(new LogWriter(path, fd));
}

LogWriter::LogWriter(std::string path, int fd) : path_(std::move(path)), fd_(fd) {
  thread_ = std::thread([this] { run(); });
}

LogWriter::~LogWriter() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
  if (fd_ != STDOUT_FILENO) ::close(fd_);
}

void LogWriter::append(std::string_view line) {
  bool wake = false;
  {
    MutexLock lock(mutex_);
    if (held_.size() + line.size() > kMaxHeldBytes) {
      ++dropped_;
      return;
    }
    wake = held_.empty() || (held_.size() < kWriteAtBytes && held_.size() + line.size() >= kWriteAtBytes);
    held_.append(line);
  }
  if (wake) wake_.notify_one();
}

void LogWriter::reopen() {
  {
    MutexLock lock(mutex_);
    reopen_asked_ = true;
  }
  wake_.notify_one();
}

void LogWriter::flush() {
  MutexLock lock(mutex_);
  const std::uint64_t mine = ++flushes_asked_;
  wake_.notify_one();
  while (flushes_done_ < mine && !stopping_) lock.wait(written_);
}

// Waits for the first line of a batch, then lets lines gather for kWriteDelay
// (unless kWriteAtBytes of them come first, or a flush, a reopen or the stop is
// asked for), and writes them in one go outside the lock.
void LogWriter::run() {
  std::string writing;
  for (;;) {
    std::uint64_t dropped = 0;
    std::uint64_t flushes = 0;
    bool reopen = false;
    bool stop = false;
    {
      MutexLock lock(mutex_);
      auto asked = [&]() REQUIRES(mutex_) { return stopping_ || reopen_asked_ || flushes_done_ < flushes_asked_; };
      while (held_.empty() && !asked()) lock.wait(wake_);
      const auto until = std::chrono::steady_clock::now() + kWriteDelay;
      while (held_.size() < kWriteAtBytes && !asked()) {
        if (!lock.wait_until(wake_, until)) break;
      }
      writing.swap(held_);
      held_.clear();
      dropped = dropped_;
      dropped_ = 0;
      flushes = flushes_asked_;
      reopen = reopen_asked_;
      reopen_asked_ = false;
      stop = stopping_;
    }
    if (reopen) open_again();
    write_out(writing);
    writing.clear();
    if (dropped > 0) {
      http::server_log("access log: " + std::to_string(dropped) + " lines dropped: writing to " + path_ +
                       " could not keep up");
    }
    {
      MutexLock lock(mutex_);
      flushes_done_ = flushes;
    }
    written_.notify_all();
    if (stop) return;
  }
}

void LogWriter::write_out(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      http::server_log("access log: write " + path_ + ": " + std::strerror(errno) + "; " +
                       std::to_string(bytes.size() - done) + " bytes lost");
      return;
    }
    done += static_cast<std::size_t>(wrote);
  }
}

void LogWriter::open_again() {
  if (fd_ == STDOUT_FILENO) return;
  const int fd = open_for_append(path_);
  if (fd < 0) {
    http::server_log("access log: reopen " + path_ + ": " + std::strerror(errno) +
                     "; still writing to the file opened before");
    return;
  }
  ::close(fd_);
  fd_ = fd;
}

}  // namespace vandrel::observe
