// Gathered sends with a progress deadline: each wait for the socket to take
// more bytes is bounded by the write timeout, never the answer as a whole.
#include "http/connection_writer.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "http/net_text.h"

namespace vandrel::http {
namespace {

// The bytes that the kernel holds for the socket, sent but not yet acknowledged or
// not yet sent; -1 when it cannot tell.
int queued_bytes(int fd) {
  int queued = 0;
  return ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

// Waits until the socket takes more bytes. Linux reports a socket writable only once
// a good part of what it holds has gone (a third or more), so a reader that keeps
// taking bytes slowly from a queue of megabytes may give no sign for longer than the
// write timeout: the wait goes on as long as the queue shrank within it.
int wait_writable(int fd, int timeout_ms) {
  int queued = queued_bytes(fd);
  for (;;) {
    pollfd waiting{fd, POLLOUT, 0};
    const int ready = ::poll(&waiting, 1, timeout_ms);
    if (ready != 0) return ready;
    const int now_queued = queued_bytes(fd);
    if (queued < 0 || now_queued < 0 || now_queued >= queued) return 0;
    queued = now_queued;
  }
}

// The iovecs still to send: drops what a send took from the front.
void advance(std::vector<iovec>& pending, std::size_t& first, std::size_t sent) {
  while (sent > 0 && first < pending.size()) {
    iovec& front = pending[first];
    const std::size_t taken = std::min(sent, front.iov_len);
    front.iov_base = static_cast<char*>(front.iov_base) + taken;
    front.iov_len -= taken;
    sent -= taken;
    if (front.iov_len == 0) ++first;
  }
  while (first < pending.size() && pending[first].iov_len == 0) ++first;
}

}  // namespace

ConnectionWriter::ConnectionWriter(int fd, std::chrono::milliseconds write_timeout, std::function<void()> on_failure)
    : fd_(fd), write_timeout_ms_(static_cast<int>(write_timeout.count())), on_failure_(std::move(on_failure)) {}

Status ConnectionWriter::write(std::initializer_list<std::string_view> pieces) {
  return write(std::span<const std::string_view>(pieces.begin(), pieces.size()));
}

Status ConnectionWriter::write(std::span<const std::string_view> pieces) { return write(pieces, Lease{}); }

Status ConnectionWriter::write(std::span<const std::string_view> pieces, Lease lease) {
  if (failure_) return *failure_;
  std::size_t total = 0;
  for (std::string_view piece : pieces) total += piece.size();
  if (parked() || buffered_ + total > kWriteBufferSize) return send_all(pieces, lease);
  if (total > 0 && !buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kWriteBufferSize);
  for (std::string_view piece : pieces) {
    if (piece.empty()) continue;
    std::memcpy(buffer_.get() + buffered_, piece.data(), piece.size());
    buffered_ += piece.size();
  }
  return {};
}

void ConnectionWriter::release_when_empty() {
  if (buffered_ == 0) buffer_.reset();
}

Status ConnectionWriter::flush() {
  if (failure_) return *failure_;
  if (buffered_ == 0) return {};
  return send_all({}, Lease{});
}

// Sends the buffer and `pieces` with as few system calls as the socket allows:
// each sendmsg takes all of them, and a short send resumes where it stopped. While
// parked, they only queue behind the parked bytes.
Status ConnectionWriter::send_all(std::span<const std::string_view> pieces, Lease lease) {
  std::vector<iovec> pending;
  std::vector<bool> leased;
  pending.reserve(pieces.size() + 1);
  leased.reserve(pieces.size() + 1);
  if (buffered_ > 0) {
    pending.push_back({buffer_.get(), buffered_});
    leased.push_back(false);
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].empty()) continue;
    pending.push_back({const_cast<char*>(pieces[i].data()), pieces[i].size()});
    leased.push_back(i >= lease.first && i - lease.first < lease.count);
  }
  buffered_ = 0;
  if (parked()) {
    if (may_park(pending, leased, 0)) {
      park(pending, leased, 0);
      return {};
    }
    if (Status sent = send_parked(); !sent) return sent;
  }
  std::size_t first = 0;
  for (;;) {
    const int error = send_some(pending, first);
    if (error == 0) return {};
    if (error != EAGAIN) return fail("write: " + errno_text(error));
    if (parking_ && may_park(pending, leased, first)) {
      parked_queue_ = queued_bytes(fd_);
      park(pending, leased, first);
      return {};
    }
    const int ready = wait_writable(fd_, write_timeout_ms_);
    if (ready == 0) return fail("i/o timeout");
    if (ready < 0 && errno != EINTR) return fail("poll: " + errno_text(errno));
  }
}

int ConnectionWriter::send_some(std::vector<iovec>& pending, std::size_t& first) {
  while (first < pending.size()) {
    msghdr message{};
    message.msg_iov = pending.data() + first;
    // A send takes at most IOV_MAX pieces; the loop sends the rest.
    message.msg_iovlen = std::min<std::size_t>(pending.size() - first, IOV_MAX);
    std::size_t offered = 0;
    for (std::size_t i = 0; i < message.msg_iovlen; ++i) offered += message.msg_iov[i].iov_len;
    const ssize_t sent = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (sent >= 0) {
      taken_ += static_cast<std::uint64_t>(sent);
      advance(pending, first, static_cast<std::size_t>(sent));
      // A send that took less than it was offered found the socket's buffer full:
      // the next would only fail, so the wait for room begins without it.
      if (static_cast<std::size_t>(sent) < offered) return EAGAIN;
      continue;
    }
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? EAGAIN : errno;
  }
  return 0;
}

void ConnectionWriter::park(const std::vector<iovec>& pending, const std::vector<bool>& leased, std::size_t first) {
  for (std::size_t i = first; i < pending.size(); ++i) {
    if (pending[i].iov_len == 0) continue;
    if (leased[i]) {
      parked_.push_back(pending[i]);
      continue;
    }
    std::string& copy = parked_copies_.emplace_back(static_cast<const char*>(pending[i].iov_base), pending[i].iov_len);
    parked_.push_back({copy.data(), copy.size()});
    parked_copied_ += copy.size();
  }
}

bool ConnectionWriter::may_park(const std::vector<iovec>& pending, const std::vector<bool>& leased,
                                std::size_t first) const {
  std::size_t copies = parked_copied_;
  for (std::size_t i = first; i < pending.size(); ++i) {
    if (!leased[i]) copies += pending[i].iov_len;
  }
  return copies <= kMaxParkedCopies;
}

Status ConnectionWriter::send_parked() {
  for (;;) {
    if (Status sent = resume(); !sent) return sent;
    if (!parked()) return {};
    const int ready = wait_writable(fd_, write_timeout_ms_);
    if (ready == 0) return fail("i/o timeout");
    if (ready < 0 && errno != EINTR) return fail("poll: " + errno_text(errno));
  }
}

Status ConnectionWriter::resume() {
  if (failure_) return *failure_;
  const int error = send_some(parked_, parked_first_);
  if (error == EAGAIN) {
    parked_queue_ = queued_bytes(fd_);
    return {};
  }
  if (error != 0) return fail("write: " + errno_text(error));
  parked_.clear();
  parked_first_ = 0;
  parked_copies_.clear();
  parked_copied_ = 0;
  return {};
}

Status ConnectionWriter::check_progress() {
  if (failure_) return *failure_;
  const int queued = queued_bytes(fd_);
  if (parked_queue_ < 0 || queued < 0 || queued >= parked_queue_) return fail("i/o timeout");
  parked_queue_ = queued;
  return {};
}

// A connection that cannot be written to is of no more use: it is shut at
// once, so that the client sees its end while the handler may still be
// running (the descriptor stays open until the connection closes it).
Status ConnectionWriter::fail(std::string cause) {
  for (std::size_t i = parked_first_; i < parked_.size(); ++i) lost_ += parked_[i].iov_len;
  parked_.clear();
  parked_first_ = 0;
  parked_copies_.clear();
  parked_copied_ = 0;
  failure_ = Error{"write tcp " + local_address_text(fd_) + "->" + peer_address_text(fd_) + ": " + cause};
  ::shutdown(fd_, SHUT_RDWR);
  if (on_failure_) on_failure_();
  return *failure_;
}

}  // namespace vandrel::http
