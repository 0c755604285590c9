// The write side of a connection: the answer's outbound bytes, and the write
// timeout. Whoever makes the answer (a handler, a body source, on a worker)
// writes into it and never to the socket; the connection's loop sends the bytes
// as the socket takes them.
//
// Small pieces are copied, into blocks of kWriteBufferSize; pieces that a write
// leases are kept by reference and never copied (the writer's caller keeps them
// until they are sent: a body source's until its next call).
//
// The write timeout bounds progress, not the whole answer: the client must take
// at least one byte within it (kWriteTimeout unless the server's options say
// otherwise), so a slow reader that keeps taking bytes is served to the end,
// while one that stops is cut off.
#pragma once

#include <sys/uio.h>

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
  // Copies queued at most before a write waits for the loop to send them (a
  // handler that writes a large body itself): see when_full().
  static constexpr std::size_t kMaxQueuedCopies = 64 * 1024;

  // Writes to `fd`, a non-blocking socket that the caller owns, giving the client
  // `write_timeout` to take a byte. When the first send fails, the socket is
  // shut down and `on_failure` runs, on the thread that sends.
  ConnectionWriter(int fd, std::chrono::milliseconds write_timeout, std::function<void()> on_failure);

  ConnectionWriter(const ConnectionWriter&) = delete;
  ConnectionWriter& operator=(const ConnectionWriter&) = delete;

  // The pieces of a write, by index, whose bytes stay as they are until they are sent.
  struct Lease {
    std::size_t first = 0;
    std::size_t count = 0;
  };

  // ---- the side that makes the answer

  // Queues the pieces, in order, after the bytes queued before. After a failure
  // every call fails with it.
  Status write(std::initializer_list<std::string_view> pieces);
  Status write(std::span<const std::string_view> pieces);
  Status write(std::span<const std::string_view> pieces, Lease lease);
  // The bytes go when the connection sends: this only says whether it failed.
  Status flush() const;
  // Copies the leased pieces still queued, so that their owner may let them go.
  void copy_leased();
  // Called by a write, on the writing thread, once more than kMaxQueuedCopies of
  // copies wait to be sent; it returns when the loop has sent them (or the
  // writer failed). With none, copies are not bounded.
  void when_full(std::function<void()> wait_for_send) { wait_for_send_ = std::move(wait_for_send); }

  // ---- the connection's loop

  // How a send ended.
  enum class Sent {
    kAll,      // every queued byte went
    kBlocked,  // the socket is full: the rest waits for room, or for the timeout
    kFailed,   // the send failed (see failure())
  };
  // Sends queued bytes as far as the socket takes them.
  Sent send();
  // Whether bytes wait to be sent.
  bool pending() const { return first_ < queue_.size(); }
  // When the client must have taken a byte, from the last send that moved bytes.
  std::chrono::steady_clock::time_point progress_deadline() const { return progress_ + write_timeout_; }
  // At the progress deadline: fails the writer with an i/o timeout unless the
  // client took bytes (the kernel's queue for the socket shrank) since the stall
  // or the last check; true when the wait goes on.
  bool check_progress();

  // Gives the queue's memory back while it holds no byte (a connection that
  // waits between requests).
  void release_when_empty();

  // The first failure of a send, if any.
  const std::optional<Error>& failure() const { return failure_; }

  // Bytes the socket has taken so far, and bytes queued and not yet taken.
  std::uint64_t taken() const { return taken_; }
  std::size_t buffered() const { return queued_; }
  // Bytes that were queued when the writer failed, which the socket never took.
  std::uint64_t lost() const { return lost_; }
  std::chrono::milliseconds write_timeout() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(write_timeout_);
  }

 private:
  // A queued piece: leased bytes by reference, or a block of copies.
  struct Piece {
    std::string_view leased;
    std::unique_ptr<char[]> copies;  // kWriteBufferSize bytes
    std::size_t size = 0;            // of the copies
    std::size_t sent = 0;            // bytes of the piece taken already
    std::string_view bytes() const { return copies ? std::string_view(copies.get(), size) : leased; }
  };

  void copy(std::string_view piece);
  Status fail(std::string cause);

  int fd_;
  std::chrono::steady_clock::duration write_timeout_;
  std::function<void()> on_failure_;
  std::function<void()> wait_for_send_;
  std::optional<Error> failure_;
  std::vector<Piece> queue_;
  std::size_t first_ = 0;   // the first piece not wholly sent
  std::size_t queued_ = 0;  // bytes queued and not yet taken
  std::size_t copied_ = 0;  // of those, bytes of copies
  std::uint64_t taken_ = 0;
  std::uint64_t lost_ = 0;
  std::chrono::steady_clock::time_point progress_;  // the last send that moved bytes
  int stalled_queue_ = -1;  // the kernel's queue for the socket at the stall or the last check
};

}  // namespace vandrel::http
