// The framing follows Go's net/http server closely (its chunkWriter and
// response types), since clients and tests of this service were written
// against that behaviour:
//
//   handler writes -> response buffer (2048 bytes) -> head + framing -> ConnectionWriter -> (loop) socket
//
// The head is built when the response buffer first overflows or when the
// handler returns; in the second case the whole body is known, so it gets a
// computed Content-Length. A write larger than the response buffer passes it
// by; a body source's leased bytes go to the socket from where they lie.
#include "http/response.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "common/quote.h"
#include "http/connection_writer.h"
#include "http/field_tokens.h"
#include "http/handler_abort.h"
#include "http/header_name.h"
#include "http/http_date.h"
#include "http/refusal.h"
#include "http/request_body.h"
#include "http/server_log.h"
#include "http/sniff.h"
#include "http/status_text.h"

namespace vandrel::http {
namespace {

constexpr std::string_view kBodyNotAllowed = "http: request method or response status code does not allow body";
constexpr std::string_view kWroteTooMuch = "http: wrote more than the declared Content-Length";
constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";
// Room for a usual answer head, so that building it takes one allocation.
constexpr std::size_t kHeadReserve = 512;
constexpr std::string_view kFaultyRequestBody = "http: the request body's chunked framing is faulty";

// A decimal number with an optional sign that fits a signed 64-bit value.
bool parse_declared_length(std::string_view text, std::int64_t& length) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  std::uint64_t magnitude = 0;
  const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  length = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

std::string chunk_size_line(std::size_t size) {
  char line[24];
  const int n = std::snprintf(line, sizeof line, "%zx\r\n", size);
  return std::string(line, static_cast<std::size_t>(n));
}

// Fields that an answer without a body must not carry.
bool suppressed_without_body(int status, std::string_view name) {
  if (name == "Content-Length" || name == "Transfer-Encoding") return true;
  return status == 304 && name == "Content-Type";
}

// The fields the server adds after the handler's own, in this order.
struct AddedFields {
  std::string_view date;
  std::string content_length;
  std::string_view content_type;
  std::string_view connection;
  std::string_view transfer_encoding;
};

void append_field(std::string& head, std::string_view name, std::string_view value) {
  head += name;
  head += ": ";
  head += value;
  head += kCrlf;
}

// A handler's field, its value cleaned so that it cannot break the line.
void append_handler_field(std::string& head, std::string_view name, std::string_view value) {
  head += name;
  head += ": ";
  append_clean_header_value(head, value);
  head += kCrlf;
}

}  // namespace

Response::Response(ConnectionWriter& out, RequestBody& body, Terms terms) : out_(out), body_(body), terms_(terms) {}

void Response::set_header(std::string_view name, std::string_view value) {
  if (status_ != 0) return;
  fields_[canonical_header_name(name)] = std::string(value);
}

void Response::set_status(int status) {
  if (status_ != 0) return;
  if (status < 100 || status > 999) abort_request("invalid WriteHeader code " + std::to_string(status));
  status_ = status;
  const auto declared = fields_.find("Content-Length");
  if (declared == fields_.end() || declared->second.empty()) return;
  std::int64_t length = 0;
  if (parse_declared_length(declared->second, length) && length >= 0) {
    declared_length_ = length;
    return;
  }
  server_log("http: invalid Content-Length of " + quote(declared->second));
  fields_.erase(declared);
}

Response::WriteOutcome Response::write(std::string_view bytes) {
  return write(std::span<const std::string_view>(&bytes, 1));
}

Response::WriteOutcome Response::write(std::span<const std::string_view> pieces) {
  if (status_ == 0) set_status(200);
  std::size_t total = 0;
  for (std::string_view piece : pieces) total += piece.size();
  if (total == 0) return {0, std::nullopt};
  if (!body_allowed_for_status(status_)) return {0, Error{std::string(kBodyNotAllowed)}};
  written_ += static_cast<std::int64_t>(total);
  if (declared_length_ != -1 && written_ > declared_length_) return {0, Error{std::string(kWroteTooMuch)}};
  return hold(pieces, total);
}

Response::WriteOutcome Response::write_leased(std::span<const std::string_view> pieces) {
  leased_ = true;
  WriteOutcome outcome = write(pieces);
  leased_ = false;
  return outcome;
}

std::uint64_t Response::body_bytes_sent() const {
  // Bytes queued for a slow client that the connection then lost were counted as
  // sent: they are the last ones written.
  return body_sent_ - std::min<std::uint64_t>(body_sent_, out_.lost());
}

bool Response::body_short() const {
  if (terms_.head_method || body_faulty_) return false;
  std::int64_t declared = declared_length_;
  // A handler that ended before its first write never fixed its status: its
  // fields are read as they stand.
  if (status_ == 0) {
    const auto text = field("Content-Length");
    if (!text || !parse_declared_length(*text, declared)) declared = -1;
  }
  if (declared < 0 || !body_allowed_for_status(status_ == 0 ? 200 : status_)) return false;
  return body_bytes_sent() < static_cast<std::uint64_t>(declared);
}

bool Response::connection_lost() const { return body_faulty_ || out_.failure().has_value(); }

std::optional<std::string_view> Response::field(std::string_view name) const {
  const auto found = fields_.find(name);
  if (found == fields_.end()) return std::nullopt;
  return found->second;
}

// Keeps the bytes of `pieces` (`total` in all) in the response buffer as far as they
// fit; what overflows it is sent, a large write directly from the caller's bytes.
Response::WriteOutcome Response::hold(std::span<const std::string_view> pieces, std::size_t total) {
  std::size_t next = 0;        // the piece whose bytes come next
  std::size_t next_start = 0;  // how much of it has been taken
  // Copies the next `count` bytes of the pieces into the response buffer.
  auto copy_into_held = [&](std::size_t count) {
    if (count > 0 && !held_) held_ = std::make_unique_for_overwrite<char[]>(kResponseBufferSize);
    while (count > 0) {
      const std::string_view piece = pieces[next].substr(next_start);
      const std::size_t part = std::min(count, piece.size());
      std::memcpy(held_.get() + held_size_, piece.data(), part);
      held_size_ += part;
      count -= part;
      next_start += part;
      if (next_start == pieces[next].size()) {
        ++next;
        next_start = 0;
      }
    }
  };
  std::size_t taken = 0;
  std::size_t left = total;
  while (left > kResponseBufferSize - held_size_ && !failure_) {
    if (held_size_ == 0) {
      Status sent;
      if (next_start == 0) {
        sent = send(pieces.subspan(next), leased_);
      } else {
        std::vector<std::string_view> rest(pieces.begin() + static_cast<std::ptrdiff_t>(next), pieces.end());
        rest.front().remove_prefix(next_start);
        sent = send(rest, leased_);
      }
      if (sent) taken += left;
      left = 0;
      break;
    }
    const std::size_t room = kResponseBufferSize - held_size_;
    copy_into_held(room);
    taken += room;
    left -= room;
    (void)send_held();
  }
  if (failure_) return {taken, failure_};
  copy_into_held(left);
  taken += left;
  return {taken, std::nullopt};
}

Status Response::send_held() {
  const std::string_view held(held_.get(), held_size_);
  // The writer sends these bytes or copies them before this returns.
  const Status sent = send(std::span<const std::string_view>(&held, 1));
  held_size_ = 0;
  held_.reset();
  return sent;
}

// Sends body bytes: the head first if it has not gone out, then the bytes
// framed as a chunk or as they are. A HEAD request gets the head only.
Status Response::send(std::span<const std::string_view> body, bool leased) {
  std::size_t total = 0;
  for (std::string_view piece : body) total += piece.size();
  std::string head;
  if (!head_written_) {
    // The head may sniff the type from the body's first bytes, which may lie in
    // several pieces.
    std::string first_bytes;
    std::string_view body_start = body.empty() ? std::string_view{} : body.front();
    if (body.size() > 1 && body_start.size() < kSniffLength) {
      for (std::string_view piece : body) {
        first_bytes.append(piece.substr(0, kSniffLength - first_bytes.size()));
        if (first_bytes.size() == kSniffLength) break;
      }
      body_start = first_bytes;
    }
    head = build_head(body_start);
  }
  if (body_faulty_) {
    // `head` is the server's own 400; nothing of the handler's answer follows it.
    (void)out_.write({head});
    failure_ = Error{std::string(kFaultyRequestBody)};
    return *failure_;
  }
  std::string size_line;
  std::string_view tail;
  if (terms_.head_method) {
    body = {};
    total = 0;
  } else if (chunking_ && total > 0) {
    size_line = chunk_size_line(total);
    tail = kCrlf;
  }
  // The connection's bytes before this write's, to tell how much of it went out
  // should it fail part way.
  const std::uint64_t before = out_.taken() + out_.buffered();
  // The body's pieces lie between the head with its chunk size line and the tail.
  const ConnectionWriter::Lease lease{2, leased ? body.size() : 0};
  Status sent;
  if (body.size() <= 1) {
    const std::string_view out[] = {head, size_line, body.empty() ? std::string_view{} : body.front(), tail};
    sent = out_.write(out, lease);
  } else {
    std::vector<std::string_view> out;
    out.reserve(body.size() + 3);
    out.push_back(head);
    out.push_back(size_line);
    out.insert(out.end(), body.begin(), body.end());
    out.push_back(tail);
    sent = out_.write(out, lease);
  }
  if (!sent) {
    failure_ = sent.error();
    // The socket may have taken part of the body before the failure (a client that
    // went away, a connection cut at the end of a drain): that part was sent.
    const std::uint64_t taken = out_.taken() > before ? out_.taken() - before : 0;
    const std::uint64_t framing = head.size() + size_line.size();
    if (taken > framing) body_sent_ += std::min<std::uint64_t>(taken - framing, total);
  } else {
    body_sent_ += total;
  }
  return sent;
}

int Response::status_sent() const {
  if (!head_written_) return 0;
  return body_faulty_ ? 400 : status_;
}

void Response::finish() {
  handler_done_ = true;
  if (status_ == 0) set_status(200);
  if (held_size_ > 0 && !failure_) (void)send_held();
  if (!head_written_) (void)send(std::span<const std::string_view>{});
  if (chunking_) (void)out_.write({kLastChunk});
  (void)out_.flush();
}

bool Response::keep_connection() const {
  if (close_after_reply_) return false;
  // A body shorter than declared would leave the client waiting for the rest.
  if (!terms_.head_method && declared_length_ != -1 && body_allowed_for_status(status_) &&
      declared_length_ != written_) {
    return false;
  }
  return !out_.failure();
}

// Reads the unread request body before the answer goes out, so that the
// connection is ready for the next request; a body too long for that makes
// the answer close the connection instead.
void Response::drain_request_body(std::string_view& connection_field) {
  switch (body_.drain()) {
    case RequestBody::Drain::kFinished:
      return;
    case RequestBody::Drain::kTooLong:
      close_after_reply_ = true;
      body_limit_hit_ = true;
      fields_.erase("Connection");
      connection_field = "close";
      return;
    case RequestBody::Drain::kFaulty:
      // Where the body ends is unknown, so nothing after it can be read as a
      // request (RFC 9112 section 7.1): the answer becomes a 400 and closes.
      close_after_reply_ = true;
      body_faulty_ = true;
      return;
    case RequestBody::Drain::kFailed:
      close_after_reply_ = true;
      return;
  }
}

// Completes the fields and decides the framing. `body_start` is the first
// piece of the body (all of it when the handler has returned).
std::string Response::build_head(std::string_view body_start) {
  head_written_ = true;
  const bool body_allowed = body_allowed_for_status(status_);
  const bool head_method = terms_.head_method;
  const std::string transfer_encoding(field("Transfer-Encoding").value_or(""));
  const bool has_te = !transfer_encoding.empty();
  AddedFields added;

  // A handler that is done and declared no length gets the length of what it
  // wrote, 0 included. A HEAD answer with no bytes leaves the length unknown.
  if (handler_done_ && !has_te && body_allowed && field("Content-Length").value_or("").empty() &&
      (!head_method || !body_start.empty())) {
    declared_length_ = static_cast<std::int64_t>(body_start.size());
    added.content_length = std::to_string(body_start.size());
  }

  if (terms_.wants_keep_alive && !field("Content-Length").value_or("").empty() &&
      field("Connection").value_or("") == "keep-alive") {
    close_after_reply_ = false;
  }
  bool has_length = declared_length_ != -1;
  if (terms_.wants_keep_alive && (head_method || has_length || !body_allowed)) {
    if (!field("Connection")) added.connection = "keep-alive";
  } else if (!terms_.http11 || terms_.wants_close) {
    close_after_reply_ = true;
  }
  if (field("Connection").value_or("") == "close") close_after_reply_ = true;
  // The client may still send the body it announced; what comes next on the
  // connection is then unknown.
  if (terms_.unread_continue) close_after_reply_ = true;
  if (body_.present() && body_.remains() && !close_after_reply_) drain_request_body(added.connection);
  if (body_faulty_) return refusal_answer(Refusal{400, ""});

  if (body_allowed) {
    if (!field("Content-Type") && !has_te && !body_start.empty()) {
      added.content_type = sniff_content_type(body_start.substr(0, kSniffLength));
    }
  } else {
    std::erase_if(fields_, [this](const auto& entry) { return suppressed_without_body(status_, entry.first); });
  }
  if (!field("Date")) added.date = http_date_now();

  if (has_length && has_te && transfer_encoding != "identity") {
    server_log("http: WriteHeader called with both Transfer-Encoding of " + quote(transfer_encoding) +
               " and a Content-Length of " + std::to_string(declared_length_));
    fields_.erase("Content-Length");
    has_length = false;
  }

  if (head_method || !body_allowed) {
    // No body goes out, so no framing is needed.
  } else if (has_length) {
    fields_.erase("Transfer-Encoding");
  } else if (terms_.http11) {
    if (transfer_encoding == "identity") {
      close_after_reply_ = true;  // the end of the body is the end of the connection
    } else {
      chunking_ = true;
      added.transfer_encoding = "chunked";
      if (transfer_encoding == "chunked") fields_.erase("Transfer-Encoding");
    }
  } else {
    // HTTP/1.0 has no chunks: the body ends where the connection does.
    close_after_reply_ = true;
    fields_.erase("Transfer-Encoding");
  }
  if (chunking_) fields_.erase("Content-Length");

  if (close_after_reply_ && !has_token(field("Connection").value_or(""), "close")) {
    fields_.erase("Connection");
    if (terms_.http11) added.connection = "close";
  }

  std::string head;
  head.reserve(kHeadReserve);
  head += terms_.http11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  const std::string status = std::to_string(status_);
  const std::string_view text = status_text(status_);
  head += status;
  head += ' ';
  if (text.empty()) head += "status code " + status;
  head += text;
  head += kCrlf;
  for (const auto& [name, value] : fields_) {
    if (valid_header_name(name)) append_handler_field(head, name, value);
  }
  if (!added.date.empty()) append_field(head, "Date", added.date);
  if (!added.content_length.empty()) append_field(head, "Content-Length", added.content_length);
  if (!added.content_type.empty()) append_field(head, "Content-Type", added.content_type);
  if (!added.connection.empty()) append_field(head, "Connection", added.connection);
  if (!added.transfer_encoding.empty()) append_field(head, "Transfer-Encoding", added.transfer_encoding);
  head += kCrlf;
  return head;
}

}  // namespace vandrel::http
