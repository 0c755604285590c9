// Chunked bodies are decoded by the rules of Go's chunked reader: a size line
// of hexadecimal digits, with extensions after ';' ignored and trailing blanks
// allowed, each line ending in CRLF with no other CR, each chunk followed by
// CRLF, and trailer fields after the last chunk up to an empty line.
//
// Behind a proxy every byte that this reader does not account for becomes the
// start of the next request, so whatever the framing leaves in doubt is a fault
// (RFC 9112 section 7.1): a malformed size line, chunk end or trailer line, a
// trailer section longer than Go's 4 KB, or chunk extensions that outweigh the
// data (Go's rule below). The caller answers a fault with 400 and closes.
#include "http/request_body.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "http/header_name.h"

namespace vandrel::http {
namespace {

// A chunk-size line or a trailer line may not be longer than this.
constexpr std::size_t kMaxChunkLine = 4096;
// The trailer section, its empty last line included, may not be longer than
// this: Go's reader refuses a trailer that does not end within its 4 KB buffer.
constexpr std::uint64_t kMaxTrailerBytes = 4096;
// Go's bound on the bytes of chunked framing that carry no data (size lines,
// extensions, line ends): each chunk may bring kChunkOverheadAllowance bytes of
// it plus twice its own size for free; what goes beyond adds up, and past
// kMaxExcessFraming bytes the body is refused. One-byte chunks stay legal,
// while a sender cannot make the server read megabytes of extensions per byte.
constexpr std::uint64_t kChunkOverheadAllowance = 16;
constexpr std::uint64_t kMaxExcessFraming = 16 * 1024;
// Sixteen hex digits already fill 64 bits.
constexpr std::size_t kMaxChunkSizeDigits = 16;

bool parse_chunk_size(std::string_view line, std::uint64_t& size) {
  line = line.substr(0, line.find(';'));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  if (line.empty() || line.size() > kMaxChunkSizeDigits) return false;
  size = 0;
  for (char c : line) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    size = size << 4 | static_cast<std::uint64_t>(digit);
  }
  return true;
}

// What framing a chunk of `size` bytes may bring along without counting as excess.
std::uint64_t framing_allowance(std::uint64_t size) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (size > (kMax - kChunkOverheadAllowance) / 2) return kMax;
  return kChunkOverheadAllowance + 2 * size;
}

// A trailer line is a field line like those of the head, but folding is not
// allowed: a line that begins with a blank is a fault, not a continuation.
bool valid_trailer_line(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  return valid_header_name(line.substr(0, colon)) && valid_header_value(line.substr(colon + 1));
}

}  // namespace

RequestBody::RequestBody(ConnectionReader& reader, BodyFraming framing, Clock::time_point deadline)
    : reader_(reader), framing_(framing), deadline_(deadline) {
  switch (framing.kind) {
    case BodyFraming::Kind::kNone: state_ = State::kEnded; break;
    case BodyFraming::Kind::kLength: state_ = State::kLength; left_ = framing.length; break;
    case BodyFraming::Kind::kChunked: state_ = State::kChunkSize; break;
  }
}

void RequestBody::when_ended(std::function<void()> action) {
  if (action && state_ == State::kEnded) {
    action();
    return;
  }
  on_end_ = std::move(action);
}

void RequestBody::end() {
  state_ = State::kEnded;
  if (on_end_) std::exchange(on_end_, nullptr)();
}

RequestBody::Drain RequestBody::drain() {
  waits_ = true;
  // A read that waits never leaves the drain pending.
  return drain_on().value_or(Drain::kFailed);
}

std::optional<RequestBody::Drain> RequestBody::drain_arrived() {
  waits_ = false;
  return drain_on();
}

std::optional<RequestBody::Drain> RequestBody::drain_on() {
  if (state_ == State::kLength && left_ > budget_) return Drain::kTooLong;
  while (state_ != State::kEnded) {
    if (state_ == State::kFaulty) return Drain::kFaulty;
    if (state_ == State::kBroken) return Drain::kFailed;
    switch (step()) {
      case Step::kOn: break;
      case Step::kOverBudget: return Drain::kTooLong;
      case Step::kPending: return std::nullopt;
    }
  }
  return Drain::kFinished;
}

// One more read from the socket: kPending only when it does not wait and nothing
// has come yet before the deadline.
ConnectionReader::Fill RequestBody::more() {
  if (waits_) return reader_.fill(ConnectionReader::kReadBufferSize, deadline_);
  const ConnectionReader::Fill received = reader_.receive(ConnectionReader::kReadBufferSize);
  if (received == ConnectionReader::Fill::kPending && Clock::now() >= deadline_) return ConnectionReader::Fill::kTimeout;
  return received;
}

// Drops at most `most` body bytes: those buffered, or else those of one read.
ConnectionReader::Fill RequestBody::drop_some(std::uint64_t most, std::uint64_t& dropped) {
  if (reader_.buffered().empty()) {
    if (const ConnectionReader::Fill received = more(); received != ConnectionReader::Fill::kData) return received;
  }
  dropped = std::min<std::uint64_t>(most, reader_.buffered().size());
  reader_.consume(dropped);
  return ConnectionReader::Fill::kData;
}

// One line of the chunked framing, without its CRLF and not yet consumed.
RequestBody::Line RequestBody::read_line(std::string_view& line) {
  for (;;) {
    const std::string_view buffered = reader_.buffered();
    const std::size_t lf = buffered.find('\n');
    if (lf != std::string_view::npos) {
      if (lf == 0 || lf > kMaxChunkLine || buffered.substr(0, lf).find('\r') != lf - 1) return Line::kFaulty;
      line = buffered.substr(0, lf - 1);
      return Line::kRead;
    }
    if (buffered.size() > kMaxChunkLine) return Line::kFaulty;
    const ConnectionReader::Fill received = more();
    if (received == ConnectionReader::Fill::kPending) return Line::kPending;
    if (received != ConnectionReader::Fill::kData) return Line::kEnded;
  }
}

// Reads the next line of the framing into `line`; when there is none, says how
// the step ends (the body broken or faulty, or waiting for bytes).
std::optional<RequestBody::Step> RequestBody::next_line(std::string_view& line) {
  switch (read_line(line)) {
    case Line::kRead: return std::nullopt;
    case Line::kPending: return Step::kPending;
    case Line::kFaulty: state_ = State::kFaulty; return Step::kOn;
    case Line::kEnded: state_ = State::kBroken; return Step::kOn;
  }
  return Step::kOn;
}

// Moves the reading of the body one step on.
RequestBody::Step RequestBody::step() {
  std::string_view line;
  switch (state_) {
    case State::kLength:
    case State::kChunkData: {
      if (budget_ == 0) return Step::kOverBudget;
      std::uint64_t dropped = 0;
      const ConnectionReader::Fill received = drop_some(std::min(left_, budget_), dropped);
      if (received == ConnectionReader::Fill::kPending) return Step::kPending;
      if (received != ConnectionReader::Fill::kData) {
        state_ = State::kBroken;
        return Step::kOn;
      }
      left_ -= dropped;
      budget_ -= dropped;
      if (left_ == 0) {
        if (state_ == State::kLength) {
          end();
        } else {
          state_ = State::kChunkEnd;
        }
      }
      return Step::kOn;
    }
    case State::kChunkSize: {
      if (const std::optional<Step> stop = next_line(line)) return *stop;
      std::uint64_t size = 0;
      if (!parse_chunk_size(line, size)) {
        state_ = State::kFaulty;
        return Step::kOn;
      }
      reader_.consume(line.size() + 2);
      // The size line and the CRLF after the chunk's data are framing.
      excess_framing_ += line.size() + 2;
      excess_framing_ -= std::min(excess_framing_, framing_allowance(size));
      if (excess_framing_ > kMaxExcessFraming) {
        state_ = State::kFaulty;
        return Step::kOn;
      }
      left_ = size;
      state_ = size == 0 ? State::kTrailer : State::kChunkData;
      return Step::kOn;
    }
    case State::kChunkEnd: {
      if (const std::optional<Step> stop = next_line(line)) return *stop;
      if (!line.empty()) {
        state_ = State::kFaulty;
        return Step::kOn;
      }
      reader_.consume(2);
      state_ = State::kChunkSize;
      return Step::kOn;
    }
    case State::kTrailer: {
      if (const std::optional<Step> stop = next_line(line)) return *stop;
      trailer_bytes_ += line.size() + 2;
      if (trailer_bytes_ > kMaxTrailerBytes || (!line.empty() && !valid_trailer_line(line))) {
        state_ = State::kFaulty;
        return Step::kOn;
      }
      reader_.consume(line.size() + 2);
      if (line.empty()) end();
      return Step::kOn;
    }
    case State::kEnded:
    case State::kBroken:
    case State::kFaulty:
      return Step::kOn;
  }
  return Step::kOn;
}

}  // namespace vandrel::http
