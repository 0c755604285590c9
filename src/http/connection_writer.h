// The write side of a connection: a 4096-byte buffer in front of the socket,
// and the write timeout. Small pieces gather in the buffer; a piece that does
// not fit goes to the socket together with the buffer in one gathered send, so
// large bodies are never copied.
//
// The write timeout bounds progress, not the whole answer: every send must
// move at least one byte within the timeout (kWriteTimeout unless the server's
// options say otherwise), so a slow reader that keeps taking bytes is served to
// the end, while one that stops is cut off.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vandrel::http {

class ConnectionWriter {
 public:
  static constexpr std::size_t kWriteBufferSize = 4096;
  // A client that pauses (a player whose buffer is full, a phone on a slow
  // network) may take nothing for a while yet come back; one that takes no
  // byte for a minute has gone. The same bound as nginx's send_timeout.
  static constexpr std::chrono::seconds kWriteTimeout{60};

  // Writes to `fd`, a non-blocking socket that the caller owns, giving each
  // send `write_timeout` to see the client take a byte. When the first send
  // fails, the socket is shut down and `on_failure` runs, on the thread that
  // writes.
  ConnectionWriter(int fd, std::chrono::milliseconds write_timeout, std::function<void()> on_failure);

  ConnectionWriter(const ConnectionWriter&) = delete;
  ConnectionWriter& operator=(const ConnectionWriter&) = delete;

  // Queues the pieces, in order, after the buffered bytes; sends when they do
  // not all fit the buffer. After a failure every call fails with it.
  Status write(std::initializer_list<std::string_view> pieces);
  Status write(std::span<const std::string_view> pieces);

  // Sends the buffered bytes.
  Status flush();

  // Gives the buffer's memory back while it holds no byte (a connection that
  // waits between requests); the next write takes it again.
  void release_when_empty();

  // The first failure of a send, if any.
  const std::optional<Error>& failure() const { return failure_; }

  // Bytes the socket has taken so far, and bytes held in the buffer now: a write
  // that failed had its first (taken() after - taken() + buffered() before) bytes sent.
  std::uint64_t taken() const { return taken_; }
  std::size_t buffered() const { return buffered_; }

 private:
  Status send_all(std::span<const std::string_view> pieces);
  Status fail(std::string cause);

  int fd_;
  int write_timeout_ms_;
  std::function<void()> on_failure_;
  std::optional<Error> failure_;
  std::unique_ptr<char[]> buffer_;  // kWriteBufferSize bytes, taken when first needed
  std::size_t buffered_ = 0;
  std::uint64_t taken_ = 0;
};

}  // namespace vandrel::http
