// Reading a request head off a connection: bytes up to and including the
// first empty line, within the header limit and the read deadline.
#pragma once

#include <cstddef>
#include <string_view>


namespace vandrel::http {

// The request line and the header fields together may take this many bytes...
inline constexpr std::size_t kHeaderLimit = 32768;
// ...plus this read-ahead allowance, so that a head just over the limit is
// refused only when it truly does not fit.
inline constexpr std::size_t kHeaderReadAhead = 4096;

struct HeadBytes {
  enum class End {
    kComplete,  // the buffer begins with a whole head of `length` bytes
    kTooLarge,  // no head within kHeaderLimit + kHeaderReadAhead bytes
    kMalformed,  // a CR that no LF follows came before the end of any head
    kIncomplete,  // more bytes are needed
  };
  End end;
  std::size_t length = 0;
};

// Where the first empty line of `bytes` ends (lines end in LF, with or without
// CR), or 0 when there is none yet.
std::size_t head_length(std::string_view bytes);

// Whether `bytes` hold a CR followed by a byte other than LF. No line of a head
// may hold one; a CR at the very end of `bytes` may still get its LF.
bool has_lone_carriage_return(std::string_view bytes);

// What the bytes received so far hold: a whole head, a head that cannot be
// (kTooLarge, kMalformed), or kIncomplete, with `length` the most bytes the next
// read may add.
HeadBytes examine_head(std::string_view buffered);


}  // namespace vandrel::http
