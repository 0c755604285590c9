// The answer a handler gives: status, header fields and body writes. The
// server completes it by HTTP's framing rules (the answer is held in a
// 2048-byte response buffer before its head is written, so that short answers
// get a computed Content-Length and a sniffed Content-Type) and writes it to
// the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vandrel::http {

class ConnectionWriter;
class RequestBody;
class Response;
struct Request;

// The rest of an answer's body, which the server sends after the handler has
// returned, a part at a time as the client takes it: a large body to a slow
// client holds no thread while the client reads.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Writes the next part of the body to `response` with write_leased(), or
  // returns false when the body is done (or the connection lost) and the source
  // has let go of what it held. Called on a worker, so it may wait for its bytes,
  // and only once the part before has been sent; it may end the request by
  // abort_request().
  virtual bool write_next(Response& response) = 0;
};

class Response {
 public:
  // The body bytes a response holds back until its head is written.
  static constexpr std::size_t kResponseBufferSize = 2048;

  // Sets the field `name` (stored in canonical form, "etag" -> "Etag") to
  // `value`, replacing an earlier value. Once the status is set (by set_status
  // or by the first write), the fields are fixed and this has no effect.
  void set_header(std::string_view name, std::string_view value);

  // Sets the status; only the first call counts. A declared Content-Length is
  // read at this moment: one that is not a decimal number of 0 or more is
  // dropped and logged. A code outside 100..999 aborts the request.
  void set_status(int status);

  struct WriteOutcome {
    std::size_t count;
    std::optional<vandrel::Error> failure;
  };
  // Adds `bytes` to the body, setting status 200 first when no status is set.
  // Refused whole when the status allows no body, or when it would carry the
  // body past a declared Content-Length (and so is every later write).
  WriteOutcome write(std::string_view bytes);
  // The same for the bytes of `pieces` in turn, as one write: they are refused or
  // taken together, and go to the connection in one gathered send where they do not
  // fit the response buffer, never copied into a buffer of their own.
  WriteOutcome write(std::span<const std::string_view> pieces);
  // The same for bytes that stay as they are until the body source's next call:
  // they are sent from where they lie, however long the client takes them.
  WriteOutcome write_leased(std::span<const std::string_view> pieces);

  // Hands the rest of the body to `source`, which the server calls once the
  // handler has returned (see BodySource).
  void send_rest_from(std::unique_ptr<BodySource> source) { source_ = std::move(source); }

  // Whether the answer can no longer reach the client: a write failed (the
  // peer is gone, or it took no bytes within the write timeout), or the server
  // answered 400 in the handler's place because the request body's framing
  // was faulty.
  bool connection_lost() const;

  // The status that went out, or 0 while no answer has begun.
  int status_sent() const;
  // Body bytes the connection took so far.
  std::uint64_t body_bytes_sent() const;
  // Whether the body that reached the connection is shorter than the length the
  // answer declared (a HEAD, or a status without a body, declares none).
  bool body_short() const;

  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

 private:
  friend class Exchange;

  // What the answer's framing depends on in the request.
  struct Terms {
    bool head_method = false;       // HEAD: the body is never sent
    bool http11 = true;             // HTTP/1.1 or later, else HTTP/1.0
    bool wants_close = false;       // Connection: close, or a body framing in doubt
    bool wants_keep_alive = false;  // HTTP/1.0 with Connection: keep-alive
    bool unread_continue = false;   // 100-continue asked for a body that was never read
  };

  Response(ConnectionWriter& out, RequestBody& body, Terms terms);

  // Completes the answer after the handler has returned: writes what is still
  // held, the head if it has not gone out, the last chunk, and flushes.
  void finish();
  // Whether the connection can carry another request after this answer.
  bool keep_connection() const;
  // Whether the request body was too long to drain.
  bool body_limit_hit() const { return body_limit_hit_; }
  // Whether the answer may drain the request body (if any) before its head, as it
  // does unless its handler asks to close the connection: the connection reads
  // such a body before the handler runs, so that only its loop reads the socket.
  bool drains_request_body() const {
    return (terms_.http11 || terms_.wants_keep_alive) && !terms_.wants_close && !terms_.unread_continue;
  }
  // The source of the rest of the body, if the handler gave one; null after
  // drop_source().
  BodySource* source() const { return source_.get(); }
  void drop_source() { source_.reset(); }

  std::optional<std::string_view> field(std::string_view name) const;
  WriteOutcome hold(std::span<const std::string_view> pieces, std::size_t total);
  Status send(std::span<const std::string_view> body, bool leased = false);
  Status send_held();
  std::string build_head(std::string_view body_start);
  void drain_request_body(std::string_view& connection_field);

  ConnectionWriter& out_;
  RequestBody& body_;
  Terms terms_;
  std::map<std::string, std::string, std::less<>> fields_;
  int status_ = 0;
  std::int64_t declared_length_ = -1;
  std::int64_t written_ = 0;  // bytes the handler asked to write, refused ones included
  std::uint64_t body_sent_ = 0;  // body bytes the connection took
  // The response buffer: kResponseBufferSize bytes, taken while it holds bytes
  // (an answer sent from a source holds none while its client reads).
  std::unique_ptr<char[]> held_;
  std::size_t held_size_ = 0;
  std::optional<vandrel::Error> failure_;
  bool head_written_ = false;
  bool chunking_ = false;
  bool close_after_reply_ = false;
  bool handler_done_ = false;
  bool body_limit_hit_ = false;
  bool body_faulty_ = false;  // the answer is the server's 400, not the handler's
  bool leased_ = false;  // the write in progress is of leased bytes
  std::unique_ptr<BodySource> source_;
};

using Handler = std::function<void(Response&, Request&)>;

}  // namespace vandrel::http
