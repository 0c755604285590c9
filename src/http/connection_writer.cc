// Gathered sends: one sendmsg takes every queued piece (up to IOV_MAX), and a
// short send resumes where it stopped.
#include "http/connection_writer.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "http/net_text.h"

namespace vandrel::http {
namespace {

// The bytes that the kernel holds for the socket, sent but not yet acknowledged or
// not yet sent; -1 when it cannot tell.
int queued_bytes(int fd) {
  int queued = 0;
  return ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

}  // namespace

ConnectionWriter::ConnectionWriter(int fd, std::chrono::milliseconds write_timeout, std::function<void()> on_failure)
    : fd_(fd), write_timeout_(write_timeout), on_failure_(std::move(on_failure)) {}

Status ConnectionWriter::write(std::initializer_list<std::string_view> pieces) {
  return write(std::span<const std::string_view>(pieces.begin(), pieces.size()));
}

Status ConnectionWriter::write(std::span<const std::string_view> pieces) { return write(pieces, Lease{}); }

Status ConnectionWriter::write(std::span<const std::string_view> pieces, Lease lease) {
  if (failure_) return *failure_;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view piece = pieces[i];
    if (piece.empty()) continue;
    queued_ += piece.size();
    if (i >= lease.first && i - lease.first < lease.count) {
      queue_.push_back(Piece{piece, nullptr, 0, 0});
    } else {
      copy(piece);
    }
  }
  // The pieces are queued either way: should the send fail meanwhile, they count
  // among the bytes lost, and the next write fails.
  if (copied_ > kMaxQueuedCopies && wait_for_send_) wait_for_send_();
  return {};
}

// Copies into the last block while it has room, then into new ones.
void ConnectionWriter::copy(std::string_view piece) {
  while (!piece.empty()) {
    if (queue_.size() == first_ || !queue_.back().copies || queue_.back().size == kWriteBufferSize) {
      queue_.push_back(Piece{{}, std::make_unique_for_overwrite<char[]>(kWriteBufferSize), 0, 0});
    }
    Piece& block = queue_.back();
    const std::size_t part = std::min(piece.size(), kWriteBufferSize - block.size);
    std::memcpy(block.copies.get() + block.size, piece.data(), part);
    block.size += part;
    copied_ += part;
    piece.remove_prefix(part);
  }
}

void ConnectionWriter::copy_leased() {
  if (queued_ == copied_) return;
  // The old pieces, copies and leases, stay where they are until they are copied.
  std::vector<Piece> queued;
  queued.swap(queue_);
  const std::size_t from = first_;
  first_ = 0;
  copied_ = 0;
  for (std::size_t i = from; i < queued.size(); ++i) copy(queued[i].bytes().substr(queued[i].sent));
}

Status ConnectionWriter::flush() const {
  if (failure_) return *failure_;
  return {};
}

ConnectionWriter::Sent ConnectionWriter::send() {
  if (failure_) return Sent::kFailed;
  const auto started = std::chrono::steady_clock::now();
  bool moved = false;
  while (pending()) {
    iovec pieces[IOV_MAX];
    std::size_t count = 0;
    std::size_t offered = 0;
    for (std::size_t i = first_; i < queue_.size() && count < IOV_MAX; ++i, ++count) {
      const std::string_view rest = queue_[i].bytes().substr(queue_[i].sent);
      pieces[count] = {const_cast<char*>(rest.data()), rest.size()};
      offered += rest.size();
    }
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = count;
    const ssize_t result = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (result < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      (void)fail("write: " + errno_text(errno));
      return Sent::kFailed;
    }
    auto sent = static_cast<std::size_t>(result);
    moved = moved || sent > 0;
    taken_ += sent;
    queued_ -= sent;
    while (sent > 0) {
      Piece& front = queue_[first_];
      const std::size_t part = std::min(sent, front.bytes().size() - front.sent);
      front.sent += part;
      if (front.copies) copied_ -= part;
      sent -= part;
      if (front.sent == front.bytes().size()) {
        front.copies.reset();
        ++first_;
      }
    }
    // A send that took less than it was offered found the socket's buffer full:
    // the next would only fail, so the wait for room begins without it.
    if (static_cast<std::size_t>(result) < offered) break;
  }
  if (!pending()) {
    queue_.clear();
    first_ = 0;
    stalled_queue_ = -1;
    return Sent::kAll;
  }
  // A stall begins, or goes on after the client took bytes: the progress deadline
  // counts from here, against the kernel's queue now.
  if (moved || stalled_queue_ < 0) {
    progress_ = started;
    stalled_queue_ = queued_bytes(fd_);
  }
  return Sent::kBlocked;
}

bool ConnectionWriter::check_progress() {
  if (failure_) return false;
  // Linux reports a socket writable only once a good part of what it holds has
  // gone (a third or more), so a reader that keeps taking bytes slowly from a
  // queue of megabytes may give no sign for longer than the write timeout: the
  // wait goes on as long as the queue shrank within it.
  const int queued = queued_bytes(fd_);
  if (stalled_queue_ < 0 || queued < 0 || queued >= stalled_queue_) {
    (void)fail("i/o timeout");
    return false;
  }
  stalled_queue_ = queued;
  progress_ = std::chrono::steady_clock::now();
  return true;
}

void ConnectionWriter::release_when_empty() {
  if (pending()) return;
  std::vector<Piece>().swap(queue_);
  first_ = 0;
}

// A connection that cannot be written to is of no more use: it is shut at
// once, so that the client sees its end while the handler may still be
// running (the descriptor stays open until the connection closes it).
Status ConnectionWriter::fail(std::string cause) {
  lost_ += queued_;
  queued_ = 0;
  copied_ = 0;
  queue_.clear();
  first_ = 0;
  failure_ = Error{"write tcp " + local_address_text(fd_) + "->" + peer_address_text(fd_) + ": " + cause};
  ::shutdown(fd_, SHUT_RDWR);
  if (on_failure_) on_failure_();
  return *failure_;
}

}  // namespace vandrel::http
