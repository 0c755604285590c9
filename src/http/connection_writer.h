// The write side of a connection: a 4096-byte buffer in front of the socket,
// and the write timeout. Small pieces gather in the buffer; a piece that does
// not fit goes to the socket together with the buffer in one gathered send, so
// large bodies are never copied.
//
// The write timeout bounds progress, not the whole answer: every send must
// move at least one byte within the timeout (kWriteTimeout unless the server's
// options say otherwise), so a slow reader that keeps taking bytes is served to
// the end, while one that stops is cut off.
//
// A send waits for the socket on the calling thread, unless parking is on: then
// what the socket cannot take at once is kept (parked) and the call returns, and
// the connection's event loop waits for the socket and resumes the send. Parked
// bytes that a write leased stay where they are (the writer's caller keeps them
// until the send is done); the rest (heads, framing, the buffer, a small answer's
// body) are copied, up to kMaxParkedCopies: a write that would copy more waits on
// its thread for the parked bytes to go and for its own, as without parking.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vandrel::http {

class ConnectionWriter {
 public:
  static constexpr std::size_t kWriteBufferSize = 4096;
  // A client that pauses (a player whose buffer is full, a phone on a slow
  // network) may take nothing for a while yet come back; one that takes no
  // byte for a minute has gone. The same bound as nginx's send_timeout.
  static constexpr std::chrono::seconds kWriteTimeout{60};
  // Parked bytes copied for a connection at most (see above).
  static constexpr std::size_t kMaxParkedCopies = 64 * 1024;

  // Writes to `fd`, a non-blocking socket that the caller owns, giving each
  // send `write_timeout` to see the client take a byte. When the first send
  // fails, the socket is shut down and `on_failure` runs, on the thread that
  // writes.
  ConnectionWriter(int fd, std::chrono::milliseconds write_timeout, std::function<void()> on_failure);

  ConnectionWriter(const ConnectionWriter&) = delete;
  ConnectionWriter& operator=(const ConnectionWriter&) = delete;

  // The pieces of a write, by index, whose bytes stay as they are until the
  // writer is no longer parked.
  struct Lease {
    std::size_t first = 0;
    std::size_t count = 0;
  };

  // Queues the pieces, in order, after the buffered bytes; sends when they do
  // not all fit the buffer. After a failure every call fails with it. While
  // parked, the pieces queue behind the parked bytes.
  Status write(std::initializer_list<std::string_view> pieces);
  Status write(std::span<const std::string_view> pieces);
  Status write(std::span<const std::string_view> pieces, Lease lease);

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
  // Bytes that were parked when the writer failed, which the socket never took.
  std::uint64_t lost() const { return lost_; }

  // ---- parking (see above)
  void set_parking(bool on) { parking_ = on; }
  bool parked() const { return parked_first_ < parked_.size(); }
  std::chrono::milliseconds write_timeout() const { return std::chrono::milliseconds(write_timeout_ms_); }
  // Sends parked bytes as far as the socket takes them; the writer stays parked
  // when it cannot take them all.
  Status resume();
  // After a write timeout with no sign from the socket: fails the writer with an
  // i/o timeout unless the client took bytes (the kernel's queue for the socket
  // shrank) since the park or the last check.
  Status check_progress();

 private:
  Status send_all(std::span<const std::string_view> pieces, Lease lease);
  // Sends pending[first..] until the socket takes no more, moving `first` on:
  // 0 when all went, EAGAIN when the socket is full, else the send's errno.
  int send_some(std::vector<iovec>& pending, std::size_t& first);
  // Keeps pending[first..] for resume(): leased ones by reference, others copied.
  void park(const std::vector<iovec>& pending, const std::vector<bool>& leased, std::size_t first);
  // Whether parking pending[first..] keeps the copies within kMaxParkedCopies.
  bool may_park(const std::vector<iovec>& pending, const std::vector<bool>& leased, std::size_t first) const;
  // Waits on this thread until the socket has taken every parked byte.
  Status send_parked();
  Status fail(std::string cause);

  int fd_;
  int write_timeout_ms_;
  std::function<void()> on_failure_;
  std::optional<Error> failure_;
  std::unique_ptr<char[]> buffer_;  // kWriteBufferSize bytes, taken when first needed
  std::size_t buffered_ = 0;
  std::uint64_t taken_ = 0;
  std::uint64_t lost_ = 0;
  bool parking_ = false;
  std::vector<iovec> parked_;
  std::size_t parked_first_ = 0;
  // A list: its strings never move, and while empty it takes no memory (a deque
  // takes more than half a KiB at once, for every connection).
  std::list<std::string> parked_copies_;
  std::size_t parked_copied_ = 0;  // the bytes in parked_copies_
  int parked_queue_ = -1;  // the kernel's queue for the socket at the park or the last check
};

}  // namespace vandrel::http
