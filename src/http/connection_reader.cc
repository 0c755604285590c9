// The buffer grows only as far as the bytes received need (at most the longest
// request head and a read); it is taken at the first read, compacted before it
// grows, and given back between requests.
#include "http/connection_reader.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vandrel::http {
namespace {

int poll_timeout_ms(ConnectionReader::Clock::time_point deadline) {
  const auto left = deadline - ConnectionReader::Clock::now();
  if (left <= std::chrono::nanoseconds::zero()) return 0;
  // Rounds up, so that a wait never ends before the deadline.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

}  // namespace

ConnectionReader::ConnectionReader(int fd) : fd_(fd) {}

void ConnectionReader::consume(std::size_t count) {
  begin_ += std::min(count, end_ - begin_);
  if (begin_ == end_) begin_ = end_ = 0;
}

void ConnectionReader::release_when_empty() {
  if (begin_ != end_) return;
  begin_ = end_ = 0;
  std::vector<char>().swap(buffer_);
}

ConnectionReader::Fill ConnectionReader::fill(std::size_t max_bytes, Clock::time_point deadline) {
  for (;;) {
    const Fill received = receive(max_bytes);
    if (received != Fill::kPending) return received;
    pollfd waiting{fd_, POLLIN, 0};
    const int timeout = poll_timeout_ms(deadline);
    if (timeout == 0) return Fill::kTimeout;
    const int ready = ::poll(&waiting, 1, timeout);
    if (ready == 0) return Fill::kTimeout;
    if (ready < 0 && errno != EINTR) return Fill::kFailed;
    readable_ = true;
  }
}

ConnectionReader::Fill ConnectionReader::receive(std::size_t max_bytes) {
  max_bytes = std::min(max_bytes, kReadBufferSize);
  // Bytes go straight into the buffer where it has room for a whole read; else
  // into this thread's scratch space, and the buffer grows by what came only, so
  // that a client that sends a byte at a time holds a few bytes, not a read's worth.
  thread_local char scratch[kReadBufferSize];
  const bool direct = buffer_.size() - end_ >= max_bytes;
  char* const target = direct ? buffer_.data() + end_ : scratch;
  for (;;) {
    if (!readable_) {
      release_when_empty();
      return Fill::kPending;
    }
    const ssize_t n = ::recv(fd_, target, max_bytes, 0);
    if (n > 0) {
      const auto count = static_cast<std::size_t>(n);
      // Bytes that arrive after this read are reported by the socket's loop.
      if (count < max_bytes && !peer_closed_) readable_ = false;
      if (!direct) append(scratch, count);
      end_ += count;
      return Fill::kData;
    }
    if (n == 0) return Fill::kClosed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fill::kFailed;
    readable_ = false;
    // A connection that waits for its client holds no buffer meanwhile.
    release_when_empty();
    return Fill::kPending;
  }
}

// Places `count` bytes after the buffered ones (end_ is moved on by the caller),
// moving those to the front first.
void ConnectionReader::append(const char* bytes, std::size_t count) {
  // A buffer given back (release_when_empty) has no storage to move within.
  if (end_ > begin_) std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
  if (buffer_.size() - end_ < count) buffer_.resize(end_ + count);
  std::memcpy(buffer_.data() + end_, bytes, count);
}

ConnectionReader::Fill ConnectionReader::fill_to(std::size_t count, Clock::time_point deadline) {
  while (buffered().size() < count) {
    const Fill filled = fill(kReadBufferSize, deadline);
    if (filled != Fill::kData) return filled;
  }
  return Fill::kData;
}

}  // namespace vandrel::http
