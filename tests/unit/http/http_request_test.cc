// Reading requests, piece by piece: request targets, the end of a head, the
// framing of a body, tokens in field values, and draining unread bodies.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "http/connection_reader.h"
#include "http/field_tokens.h"
#include "http/head_reader.h"
#include "http/request_body.h"
#include "http/request_head.h"
#include "http/request_target.h"

namespace vandrel::http {
namespace {

using namespace std::chrono_literals;

TEST(HttpRequestTargetTest, ReadsEachFormOfTarget) {
  struct Case {
    std::string_view method;
    std::string_view target;
    // When this is empty, the query of the case is not looked at.
    std::optional<std::string_view> path;  // nothing: refused
    std::string_view query;
  };
  // The first "?" splits off the query, which keeps any later "?", and "#" is an ordinary byte.
  // Escapes in the path are decoded, so "%2F" becomes a slash, but dot segments stay. An absolute
  // target gives the part after its authority, or an empty path if nothing follows, as does
  // "mailto:someone". CONNECT accepts a bare "example.com:443", also with an empty path.
  const Case cases[] = {
      {"GET", "/a/b?x=1&y", "/a/b", "x=1&y"},
      {"GET", "/a%2Fb%20c", "/a/b c", ""},
      {"GET", "/a#frag", "/a#frag", ""},
      {"GET", "/a?b?c", "/a", "b?c"},
      {"GET", "*", "*", ""},
      {"GET", "http://example.com/x/y?q", "/x/y", "q"},
      {"GET", "http://example.com", "", ""},
      {"GET", "http://user:pw@example.com:8080/x", "/x", ""},
      {"GET", "http://[::1]:80/x", "/x", ""},
      {"GET", "mailto:someone", "", ""},
      {"CONNECT", "example.com:443", "", ""},
      {"CONNECT", "/a/../b", "/a/../b", ""},
      {"GET", "", std::nullopt, ""},
      {"GET", "a/b", std::nullopt, ""},
      {"GET", ":x", std::nullopt, ""},
      {"GET", "/%zz", std::nullopt, ""},
      {"GET", "/a\x7f", std::nullopt, ""},
      {"GET", "http://exa mple.com/", std::nullopt, ""},
      {"GET", "http://example.com:8x/", std::nullopt, ""},
      {"GET", "http://[::1/", std::nullopt, ""},
      {"GET", "http://us\"er@example.com/", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const Result<RequestTarget> target = parse_request_target(c.method, c.target);
    ASSERT_EQ(target.ok(), c.path.has_value()) << c.target;
    // A refused target holds no value, so the checks below must not dereference it.
    if (!target) continue;
    EXPECT_EQ(target->path, *c.path) << c.target;
    EXPECT_EQ(target->raw_query, c.query) << c.target;
  }
}

TEST(HttpHeadReaderTest, FindsTheEndOfAHead) {
  struct Case {
    std::string_view bytes;
    // Counts the bytes up to and including the blank line, or is 0 while the head has not ended.
    // In the first case that is 16 for the request line, 9 for the Host line and 2 for the blank
    // line, 27 in all, with "next" left out. A blank line at the very start is a head of length 2.
    std::size_t length;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nnext", 27},
      {"GET / HTTP/1.1\r\n\r\n", 18},
      {"GET / HTTP/1.1\nHost: a\n\n", 24},
      {"\r\nGET", 2},
      {"GET / HTTP/1.1\r\nHost: a\r\n", 0},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(head_length(c.bytes), c.length) << c.bytes;
  }
}

// In "\r\r\n" the first CR is the lone one, since another CR follows it and not the LF.
TEST(HttpHeadReaderTest, FindsACarriageReturnThatNoLineFeedFollows) {
  struct Case {
    std::string_view bytes;
    bool lone;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r", false},  // the LF may still come
      {"GET / HTTP/1.1\nHost: a\n\n", false},         // bare line feeds are another fault
      {"", false},
      {"X: 1\r\n\r\r\n", true},
      {"\rGET", true},
      {"GET / HTTP/1.1\r\nX: a\rb\r\n", true},
      {"GET / HTTP/1.1\r\r\n", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(has_lone_carriage_return(c.bytes), c.lone) << c.bytes;
  }
}

// The stray CR sits in turn before a blank line, in the request line, inside a value and inside a
// name. Each one refuses the whole head with 400.
TEST(HttpRequestHeadTest, RefusesAHeadWithALoneCarriageReturn) {
  const std::string_view heads[] = {
      "GET / HTTP/1.1\r\nHost: a\r\nX: 1\r\n\r\r\n\r\n",
      "GET /\r HTTP/1.1\r\nHost: a\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nX: 1\r2\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nX\r: 1\r\n\r\n",
  };
  for (std::string_view head : heads) {
    const auto parsed = parse_request_head(head);
    ASSERT_TRUE(std::holds_alternative<Refusal>(parsed)) << head;
    EXPECT_EQ(std::get<Refusal>(parsed).status, 400) << head;
  }
}

// A length of zero is reported as no body at all. On HTTP/1.1 chunked wins over a Content-Length,
// and the length then reads 0, not the 5 that was sent; on HTTP/1.0 the transfer coding is passed
// over and the Content-Length of 7 holds.
TEST(HttpRequestHeadTest, DecidesTheBodyFramingByGoRules) {
  using Kind = BodyFraming::Kind;
  struct Case {
    std::string_view label;
    std::string fields;
    std::string version;
    Kind kind;
    std::uint64_t length;
  };
  const Case cases[] = {
      {"no body", "", "HTTP/1.1", Kind::kNone, 0},
      {"a length", "Content-Length: 12\r\n", "HTTP/1.1", Kind::kLength, 12},
      {"a length of zero", "content-length: 0\r\n", "HTTP/1.1", Kind::kNone, 0},
      {"chunked", "Transfer-Encoding: Chunked\r\n", "HTTP/1.1", Kind::kChunked, 0},
      {"chunked over a length", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1", Kind::kChunked, 0},
      {"a transfer coding on HTTP/1.0 counts for nothing", "Transfer-Encoding: chunked\r\nContent-Length: 7\r\n",
       "HTTP/1.0", Kind::kLength, 7},
  };
  for (const Case& c : cases) {
    // The fields of a case bring their own line ends, so an empty string still makes a complete
    // head with Host alone.
    const std::string head = "POST / " + c.version + "\r\nHost: a\r\n" + c.fields + "\r\n";
    const auto parsed = parse_request_head(head);
    ASSERT_TRUE(std::holds_alternative<RequestHead>(parsed)) << c.label;
    const RequestHead& request = std::get<RequestHead>(parsed);
    EXPECT_EQ(request.framing.kind, c.kind) << c.label;
    EXPECT_EQ(request.framing.length, c.length) << c.label;
  }
}

TEST(HttpRequestHeadTest, KeepsFieldsAsSent) {
  const auto parsed = parse_request_head(
      "GET /x?y HTTP/1.1\r\nHost: a\r\ncontent-LENGTH: 3\r\nConnection:  keep-alive \r\nX-Fold: one\r\n  two\r\n\r\n");
  ASSERT_TRUE(std::holds_alternative<RequestHead>(parsed));
  const RequestHead& request = std::get<RequestHead>(parsed);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/x?y");
  // The folded line continues X-Fold and is not a field of its own, hence four. This is an ASSERT
  // because the indexes below need all four to exist.
  ASSERT_EQ(request.fields.size(), 4u);
  EXPECT_EQ(request.fields[1].name, "content-LENGTH");
  EXPECT_EQ(request.fields[1].value, "3");
  EXPECT_EQ(request.fields[2].name, "Connection");
  EXPECT_EQ(request.fields[2].value, "keep-alive");
  // The line break of the fold and the blanks after it shrink to a single blank.
  EXPECT_EQ(request.fields[3].value, "one two");
}

TEST(HttpFieldTokensTest, FindsWholeTokensWithoutRegardToCase) {
  struct Case {
    std::string_view value;
    std::string_view token;
    bool found;
  };
  const Case cases[] = {
      {"close", "close", true},         {"Close", "close", true},
      {"keep-alive, close", "close", true}, {"close,keep-alive", "keep-alive", true},
      {"\tclose ", "close", true},      {"closed", "close", false},
      {"enclose", "close", false},      {"", "close", false},
      {"100-continue", "100-continue", true}, {"x100-continue", "100-continue", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(has_token(c.value, c.token), c.found) << c.value << " / " << c.token;
  }
}

// A body read off one end of a socket pair, whose other end the test writes.
class BodyWire {
 public:
  // Both ends are non-blocking, so a full socket buffer shows up in the sender as EAGAIN.
  BodyWire() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends_); }
  // The order matters. Closing the reading end first makes a pending send fail, so the thread can
  // be joined even when a drain left most of the bytes unread. The sending end is closed only
  // after the join, because until then the thread still uses that descriptor.
  ~BodyWire() {
    ::close(ends_[0]);  // a sender still blocked on a full socket then fails
    if (writer_.joinable()) writer_.join();
    ::close(ends_[1]);
  }

  // Sends `bytes` from a thread (they may not fit the socket buffer), then
  // closes the sending end when `then_close`.
  void send(std::string bytes, bool then_close) {
    // The thread owns its copy of the bytes, so the caller's string may go away. Call this once
    // for each wire: assigning over a std::thread that is still joinable terminates the program.
    writer_ = std::thread([this, bytes = std::move(bytes), then_close] {
      std::string_view rest = bytes;
      while (!rest.empty()) {
        // Without MSG_NOSIGNAL, sending after the reading end has closed would raise SIGPIPE and
        // by default end the whole test process. With it the call fails and the loop stops.
        const ssize_t n = ::send(ends_[1], rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n > 0) {
          rest.remove_prefix(static_cast<std::size_t>(n));
        } else if (errno == EAGAIN) {
          std::this_thread::sleep_for(1ms);
        } else {
          break;
        }
      }
      // Shuts down writing only: the reader gets the bytes sent so far and then the end of the
      // stream, while the descriptor stays open for the destructor to close.
      if (then_close) ::shutdown(ends_[1], SHUT_WR);
    });
  }

  // The wire keeps ownership of this descriptor and closes it itself.
  int read_end() const { return ends_[0]; }

 private:
  int ends_[2] = {-1, -1};
  std::thread writer_;
};

TEST(HttpRequestBodyTest, DrainsWhatFitsTheLimitAndNoMore) {
  using Drain = RequestBody::Drain;
  // 300000 is 493e0 in hexadecimal, the size line of the chunked case below.
  const std::string big(300000, 'b');
  struct Case {
    std::string label;
    BodyFraming framing;
    std::string sent;
    bool then_close;
    Drain drain;
    std::string_view left_buffered;  // checked for finished drains
  };
  // The length beyond the limit is sent no bytes and no close, so kTooLong has to come from the
  // declared length alone. The trailer limit includes the closing blank line: 3 bytes of "A: ",
  // 4089 of value, 2 of line end and 2 of blank line make 4096, which passes, and one more is
  // faulty.
  const Case cases[] = {
      {"a length", {BodyFraming::Kind::kLength, 10}, "0123456789GET", false, Drain::kFinished, "GET"},
      {"chunks", {BodyFraming::Kind::kChunked, 0}, "3\r\nabc\r\n0\r\n\r\nNEXT", false, Drain::kFinished, "NEXT"},
      {"chunks with extensions and trailers", {BodyFraming::Kind::kChunked, 0},
       "3;x=y\r\nabc\r\nA \r\n0123456789\r\n0\r\nA: b\r\n\r\n", false, Drain::kFinished, ""},
      {"a length beyond the limit", {BodyFraming::Kind::kLength, big.size()}, "", false, Drain::kTooLong, ""},
      {"chunks beyond the limit", {BodyFraming::Kind::kChunked, 0}, "493e0\r\n" + big + "\r\n0\r\n\r\n", false,
       Drain::kTooLong, ""},
      {"a short body", {BodyFraming::Kind::kLength, 10}, "01234", true, Drain::kFailed, ""},
      {"chunks cut short", {BodyFraming::Kind::kChunked, 0}, "3\r\nab", true, Drain::kFailed, ""},
      {"a bad chunk size", {BodyFraming::Kind::kChunked, 0}, "zz\r\nabc\r\n", true, Drain::kFaulty, ""},
      {"a chunk without its line end", {BodyFraming::Kind::kChunked, 0}, "3\r\nabcX\r\n0\r\n\r\n", true,
       Drain::kFaulty, ""},
      {"a CR inside a size line", {BodyFraming::Kind::kChunked, 0}, "3;a\rb\r\nabc\r\n0\r\n\r\n", true,
       Drain::kFaulty, ""},
      {"a trailer line without a colon", {BodyFraming::Kind::kChunked, 0}, "0\r\nGET /admin HTTP/1.1\r\n\r\n", true,
       Drain::kFaulty, ""},
      {"a folded trailer line", {BodyFraming::Kind::kChunked, 0}, "0\r\nA: b\r\n c\r\n\r\n", true, Drain::kFaulty, ""},
      {"a trailer section of 4096 bytes", {BodyFraming::Kind::kChunked, 0},
       "0\r\nA: " + std::string(4096 - 7, 'a') + "\r\n\r\nNEXT", false, Drain::kFinished, "NEXT"},
      {"a trailer section of 4097 bytes", {BodyFraming::Kind::kChunked, 0},
       "0\r\nA: " + std::string(4096 - 6, 'a') + "\r\n\r\n", true, Drain::kFaulty, ""},
      // 3004 bytes of framing for each byte of data: past 16 KiB of excess at the sixth chunk.
      {"extensions that outweigh the data", {BodyFraming::Kind::kChunked, 0},
       [] {
         std::string chunks;
         // No last chunk follows and the sending end stays open, so only the weight of the framing
         // can end this drain as faulty.
         for (int i = 0; i < 6; ++i) chunks += "1;" + std::string(3000, 'e') + "\r\na\r\n";
         return chunks;
       }(),
       false, Drain::kFaulty, ""},
      {"extensions that the data outweighs", {BodyFraming::Kind::kChunked, 0},
       [] {
         std::string chunks;
         // The size 800 is hexadecimal, 2048 bytes of data a chunk. The extensions alone add up to
         // 18000 bytes, past 16 KiB, so this case finishes only if the data is set off against
         // them.
         for (int i = 0; i < 6; ++i) chunks += "800;" + std::string(3000, 'e') + "\r\n" + std::string(0x800, 'd') + "\r\n";
         return chunks + "0\r\n\r\nNEXT";
       }(),
       false, Drain::kFinished, "NEXT"},
  };
  for (const Case& c : cases) {
    // Declared before the reader and the body so that it is destroyed after them, as they read
    // from its descriptor.
    BodyWire wire;
    wire.send(c.sent, c.then_close);
    ConnectionReader reader(wire.read_end());
    RequestBody body(reader, c.framing, ConnectionReader::Clock::now() + 10s);
    bool ended = false;
    // Has to be set before drain(), which is expected to run it only when it reaches the end of
    // the body.
    body.when_ended([&] { ended = true; });
    EXPECT_EQ(body.drain(), c.drain) << c.label;
    EXPECT_EQ(ended, c.drain == Drain::kFinished) << c.label;
    EXPECT_EQ(body.remains(), c.drain != Drain::kFinished) << c.label;
    if (c.drain == Drain::kFinished) {
      // Bytes after the body may not have arrived yet, so wait for as many as the case expects.
      // They must still be in the reader, since on a kept connection they begin the next request.
      EXPECT_EQ(reader.fill_to(c.left_buffered.size(), ConnectionReader::Clock::now() + 1s),
                ConnectionReader::Fill::kData);
      EXPECT_EQ(reader.buffered(), c.left_buffered) << c.label;
    }
  }
}

}  // namespace
}  // namespace vandrel::http
