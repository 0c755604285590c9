// Chunked bodies are decoded by the rules of Go's chunked reader: a size line
// of hexadecimal digits, with extensions after ';' ignored and trailing blanks
// allowed, each chunk followed by CRLF, and trailer fields after the last chunk
// up to an empty line.
#include "web/request_body.h"

#include <algorithm>
#include <utility>

#include "web/head_reader.h"

namespace vandrel::web {
namespace {

// A chunk-size line or a trailer line may not be longer than this.
constexpr std::size_t kMaxChunkLine = 4096;
// Trailer fields together may not be longer than the header limit.
constexpr std::uint64_t kMaxTrailerBytes = kHeaderLimit;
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

// One line of the chunked framing, without its CRLF and not yet consumed;
// false when none can be had.
bool RequestBody::read_line(std::string_view& line) {
  for (;;) {
    const std::string_view buffered = reader_.buffered();
    const std::size_t lf = buffered.find('\n');
    if (lf != std::string_view::npos) {
      if (lf == 0 || buffered[lf - 1] != '\r' || lf > kMaxChunkLine) return false;
      line = buffered.substr(0, lf - 1);
      return true;
    }
    if (buffered.size() > kMaxChunkLine) return false;
    if (reader_.fill(ConnectionReader::kReadBufferSize, deadline_) != ConnectionReader::Fill::kData) return false;
  }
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
      std::uint64_t size = 0;
      if (!read_line(line) || !parse_chunk_size(line, size)) {
        state_ = State::kBroken;
        return true;
      }
      reader_.consume(line.size() + 2);
      left_ = size;
      state_ = size == 0 ? State::kTrailer : State::kChunkData;
      return true;
    }
    case State::kChunkEnd: {
      if (!read_line(line) || !line.empty()) {
        state_ = State::kBroken;
        return true;
      }
      reader_.consume(2);
      state_ = State::kChunkSize;
      return true;
    }
    case State::kTrailer: {
      if (!read_line(line)) {
        state_ = State::kBroken;
        return true;
      }
      reader_.consume(line.size() + 2);
      trailer_bytes_ += line.size() + 2;
      if (line.empty()) {
        end();
      } else if (trailer_bytes_ > kMaxTrailerBytes) {
        state_ = State::kBroken;
      }
      return true;
    }
    case State::kEnded:
    case State::kBroken:
      return true;
  }
  return true;
}

}  // namespace vandrel::web
