// The body of a request, as far as the server itself reads it: handlers here
// never read bodies, so the server drains what is left after the answer so
// that the connection can carry the next request.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "http/connection_reader.h"
#include "http/request_head.h"

namespace vandrel::http {

class RequestBody {
 public:
  using Clock = ConnectionReader::Clock;

  // A body left unread beyond this many bytes is not drained; the connection
  // closes instead.
  static constexpr std::uint64_t kMaxDiscardBody = 256 * 1024;

  enum class Drain {
    kFinished,  // the body has been read to its end
    kTooLong,   // more than kMaxDiscardBody bytes were left
    kFaulty,    // the chunked framing is malformed or oversized: where the body ends is unknown
    kFailed,    // the client closed or the deadline passed
  };

  // Reads the body framed by `framing` from `reader`, all of it before `deadline`.
  RequestBody(ConnectionReader& reader, BodyFraming framing, Clock::time_point deadline);

  RequestBody(const RequestBody&) = delete;
  RequestBody& operator=(const RequestBody&) = delete;

  // Whether the request has a body at all.
  bool present() const { return framing_.kind != BodyFraming::Kind::kNone; }
  // Whether part of the body has not been read yet.
  bool remains() const { return state_ != State::kEnded; }

  // Reads and drops the rest of the body, at most kMaxDiscardBody bytes of it
  // in all. Asked again, says how it ended.
  Drain drain();
  // The same without waiting for the client: reads and drops what has come, and
  // returns nothing while more is to come before the deadline.
  std::optional<Drain> drain_arrived();

  // Runs `action` once, when the end of the body has been read (at once if it
  // has been already). An empty action withdraws an earlier one.
  void when_ended(std::function<void()> action);

 private:
  enum class State { kLength, kChunkSize, kChunkData, kChunkEnd, kTrailer, kEnded, kBroken, kFaulty };
  enum class Line { kRead, kFaulty, kEnded, kPending };
  // How a step of the reading went.
  enum class Step {
    kOn,          // it moved on (to the end, a fault or a failure, maybe)
    kOverBudget,  // the budget is spent while body data is left
    kPending,     // it needs bytes that have not come yet
  };

  std::optional<Drain> drain_on();
  ConnectionReader::Fill more();
  ConnectionReader::Fill drop_some(std::uint64_t most, std::uint64_t& dropped);
  Line read_line(std::string_view& line);
  std::optional<Step> next_line(std::string_view& line);
  Step step();
  void end();

  ConnectionReader& reader_;
  BodyFraming framing_;
  Clock::time_point deadline_;
  State state_;
  std::uint64_t left_ = 0;  // bytes of the body (kLength) or of the chunk (kChunkData) still to come
  std::uint64_t trailer_bytes_ = 0;
  std::uint64_t excess_framing_ = 0;  // framing bytes beyond the chunks' allowance, as Go counts them
  std::uint64_t budget_ = kMaxDiscardBody;  // body bytes that may still be dropped
  bool waits_ = true;  // a read waits for the client until the deadline
  std::function<void()> on_end_;
};

}  // namespace vandrel::http
