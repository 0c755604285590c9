// The read side of a connection: a buffer of bytes received and not yet used,
// refilled from the socket under a deadline. Requests and their bodies are read
// from here, so bytes of a following request that arrive early stay buffered.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>
#include <vector>

namespace vandrel::http {

class ConnectionReader {
 public:
  using Clock = std::chrono::steady_clock;

  // How a refill ended.
  enum class Fill {
    kData,     // at least one byte was added
    kClosed,   // the client closed its sending side
    kTimeout,  // the deadline passed first
    kFailed,   // the socket reported an error
    kPending,  // nothing has arrived yet (receive() only)
  };

  // One read from the socket takes at most this many bytes.
  static constexpr std::size_t kReadBufferSize = 4096;

  // Reads from `fd`, a non-blocking socket that the caller owns.
  explicit ConnectionReader(int fd);

  ConnectionReader(const ConnectionReader&) = delete;
  ConnectionReader& operator=(const ConnectionReader&) = delete;

  // The bytes received and not yet consumed.
  std::string_view buffered() const { return {buffer_.data() + begin_, end_ - begin_}; }
  void consume(std::size_t count);

  // Reads once more from the socket, at most `max_bytes` (at most
  // kReadBufferSize), waiting until `deadline` for something to arrive.
  Fill fill(std::size_t max_bytes, Clock::time_point deadline);

  // The same without waiting: kPending when nothing has arrived. A read that
  // found the socket drained (fewer bytes than asked for, or none) makes the next
  // ones kPending without a system call, until mark_readable().
  Fill receive(std::size_t max_bytes);
  // The socket's loop saw bytes arrive, or the client's end (`peer_closed`): after
  // an end, every read goes to the socket, which tells it once the bytes are read.
  void mark_readable(bool peer_closed) {
    readable_ = true;
    peer_closed_ = peer_closed_ || peer_closed;
  }

  // Gives the buffer's memory back while it holds no byte (a connection that
  // waits between requests); the next read takes it again.
  void release_when_empty();

  // Fills until at least `count` bytes are buffered; returns how the last
  // refill ended (kData when enough bytes are there).
  Fill fill_to(std::size_t count, Clock::time_point deadline);

 private:
  void append(const char* bytes, std::size_t count);

  int fd_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool readable_ = true;  // the socket may have bytes to read
  bool peer_closed_ = false;  // the loop saw the client's end
};

}  // namespace vandrel::http
