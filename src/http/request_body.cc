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
  if (state_ == State::kLength && left_ > kMaxDiscardBody) return Drain::kTooLong;
  std::uint64_t budget = kMaxDiscardBody;
  while (state_ != State::kEnded) {
    if (state_ == State::kFaulty) return Drain::kFaulty;
    if (state_ == State::kBroken) return Drain::kFailed;
    if (!step(budget)) return Drain::kTooLong;
  }
  return Drain::kFinished;
}

// Drops at most `most` body bytes: those buffered, or else those of one read.
bool RequestBody::drop_some(std::uint64_t most, std::uint64_t& dropped) {
  if (reader_.buffered().empty() &&
      reader_.fill(ConnectionReader::kReadBufferSize, deadline_) != ConnectionReader::Fill::kData) {
    return false;
  }
  dropped = std::min<std::uint64_t>(most, reader_.buffered().size());
  reader_.consume(dropped);
  return true;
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
    if (reader_.fill(ConnectionReader::kReadBufferSize, deadline_) != ConnectionReader::Fill::kData) {
      return Line::kEnded;
    }
  }
}

// Whether a line could be had; if not, the body is broken or faulty.
bool RequestBody::took_line(Line read) {
  if (read == Line::kRead) return true;
  state_ = read == Line::kFaulty ? State::kFaulty : State::kBroken;
  return false;
}

// Moves the reading of the body one step on. Returns false when the budget is
// spent while body data is left.
bool RequestBody::step(std::uint64_t& budget) {
  std::string_view line;
  switch (state_) {
    case State::kLength:
    case State::kChunkData: {
      if (budget == 0) return false;
      std::uint64_t dropped = 0;
      if (!drop_some(std::min(left_, budget), dropped)) {
        state_ = State::kBroken;
        return true;
      }
      left_ -= dropped;
      budget -= dropped;
      if (left_ == 0) {
        if (state_ == State::kLength) {
          end();
        } else {
          state_ = State::kChunkEnd;
        }
      }
      return true;
    }
    case State::kChunkSize: {
      if (!took_line(read_line(line))) return true;
      std::uint64_t size = 0;
      if (!parse_chunk_size(line, size)) {
        state_ = State::kFaulty;
        return true;
      }
      reader_.consume(line.size() + 2);
      // The size line and the CRLF after the chunk's data are framing.
      excess_framing_ += line.size() + 2;
      excess_framing_ -= std::min(excess_framing_, framing_allowance(size));
      if (excess_framing_ > kMaxExcessFraming) {
        state_ = State::kFaulty;
        return true;
      }
      left_ = size;
      state_ = size == 0 ? State::kTrailer : State::kChunkData;
      return true;
    }
    case State::kChunkEnd: {
      if (!took_line(read_line(line))) return true;
      if (!line.empty()) {
        state_ = State::kFaulty;
        return true;
      }
      reader_.consume(2);
      state_ = State::kChunkSize;
      return true;
    }
    case State::kTrailer: {
      if (!took_line(read_line(line))) return true;
      trailer_bytes_ += line.size() + 2;
      if (trailer_bytes_ > kMaxTrailerBytes || (!line.empty() && !valid_trailer_line(line))) {
        state_ = State::kFaulty;
        return true;
      }
      reader_.consume(line.size() + 2);
      if (line.empty()) end();
      return true;
    }
    case State::kEnded:
    case State::kBroken:
    case State::kFaulty:
      return true;
  }
  return true;
}

}  // namespace vandrel::http
