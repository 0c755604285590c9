// The request line is read here by the rules of Go's net/http (one blank
// between the three parts, "HTTP/x.y" with single digits), so that versions
// other than 1.x reach the 505 check. The header fields are parsed by
// Boost.Beast, which checks names, values, line ends and folding.
//
// Beast knows only HTTP/1.0 and 1.1 request lines, so it is given a fixed one
// and then the field lines of the head. It also applies framing rules of its
// own to Content-Length, Transfer-Encoding and Connection (it refuses both
// framings together, and lists it finds odd), where this server follows Go's
// rules instead: those field names are shown to Beast with their first letter
// masked, so that it parses them as plain fields, and the true names are taken
// back from the head.
#include "http/request_head.h"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <array>
#include <limits>

#include "http/field_tokens.h"
#include "http/head_reader.h"

namespace vandrel::http {
namespace {

namespace beast_http = boost::beast::http;
using boost::beast::error_code;

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kFixedRequestLine = "GET / HTTP/1.1\r\n";
constexpr char kNameMask = '~';  // a token character that starts no registered field name
constexpr std::array<std::string_view, 4> kFramingFields = {"content-length", "transfer-encoding", "connection",
                                                           "proxy-connection"};

Refusal bad_request(std::string reason = "") { return Refusal{400, std::move(reason)}; }

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  static constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return kMarks.find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// Every LF ends a line only after a CR.
bool has_bare_line_feed(std::string_view head) {
  for (std::size_t lf = head.find('\n'); lf != std::string_view::npos; lf = head.find('\n', lf + 1)) {
    if (lf == 0 || head[lf - 1] != '\r') return true;
  }
  return false;
}

// "HTTP/x.y" with one digit each; anything else is malformed.
bool parse_version(std::string_view text, int& major, int& minor) {
  if (text.size() != 8 || !text.starts_with("HTTP/") || text[6] != '.') return false;
  if (text[5] < '0' || text[5] > '9' || text[7] < '0' || text[7] > '9') return false;
  major = text[5] - '0';
  minor = text[7] - '0';
  return true;
}

// Collects the fields that Beast parses, with their names as they were sent.
class FieldCollector : public beast_http::basic_parser<true> {
 public:
  FieldCollector(std::string_view sent, std::string_view shown, std::vector<HeaderField>& fields)
      : sent_(sent), shown_(shown), fields_(fields) {
    header_limit(std::numeric_limits<std::uint32_t>::max());
    body_limit(boost::none);
  }

 private:
  void on_request_impl(beast_http::verb, boost::beast::string_view, boost::beast::string_view, int, error_code&) override {}
  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
  void on_field_impl(beast_http::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code&) override {
    // Names always point into the bytes Beast was given; map them back to the sent ones.
    const std::size_t offset = static_cast<std::size_t>(name.data() - shown_.data());
    fields_.push_back({std::string(sent_.substr(offset, name.size())), std::string(value)});
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view, error_code&) override { return 0; }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view, error_code&) override { return 0; }
  void on_finish_impl(error_code&) override {}

  std::string_view sent_;
  std::string_view shown_;
  std::vector<HeaderField>& fields_;
};

// `block` with the first letter of each framing field's name masked.
std::string mask_framing_names(std::string_view block) {
  std::string shown(block);
  for (std::size_t line = 0; line < block.size();) {
    const std::size_t end = block.find(kCrlf, line);
    if (end == std::string_view::npos || end == line) break;
    if (block[line] != ' ' && block[line] != '\t') {  // not the continuation of a folded value
      const std::size_t colon = block.find(':', line);
      if (colon < end) {
        const std::string_view name = block.substr(line, colon - line);
        for (std::string_view framing : kFramingFields) {
          if (equal_fold(name, framing)) shown[line] = kNameMask;
        }
      }
    }
    line = end + 2;
  }
  return shown;
}

// Why Beast refused the line that begins `rest`.
Refusal field_refusal(const error_code& ec, std::string_view rest) {
  const std::string_view line = rest.substr(0, rest.find(kCrlf));
  if (ec == beast_http::error::bad_field) {
    // A line without a colon, or one that begins with a blank, is no field at all.
    if (line.find(':') == std::string_view::npos || line.starts_with(' ') || line.starts_with('\t')) {
      return bad_request();
    }
    return bad_request("invalid header name");
  }
  if (ec == beast_http::error::bad_value) return bad_request("invalid header value");
  if (ec == beast_http::error::header_limit) return Refusal{431, ""};
  return bad_request();
}

std::optional<Refusal> parse_fields(std::string_view block, std::vector<HeaderField>& fields) {
  const std::string shown = mask_framing_names(block);
  FieldCollector parser(block, shown, fields);
  error_code ec;
  parser.put(boost::asio::buffer(kFixedRequestLine.data(), kFixedRequestLine.size()), ec);
  if (ec && ec != beast_http::error::need_more) return bad_request();
  const std::size_t used = parser.put(boost::asio::buffer(shown.data(), shown.size()), ec);
  if (ec) return field_refusal(ec, block.substr(used));
  if (!parser.is_header_done()) return bad_request();
  return std::nullopt;
}

std::vector<std::string_view> values_of(const std::vector<HeaderField>& fields, std::string_view name) {
  std::vector<std::string_view> values;
  for (const HeaderField& field : fields) {
    if (equal_fold(field.name, name)) values.push_back(field.value);
  }
  return values;
}

// Digits only, and small enough for a signed 64-bit count.
bool parse_content_length(std::string_view text, std::uint64_t& length) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (text.empty()) return false;
  length = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (length > (kMax - digit) / 10) return false;
    length = length * 10 + digit;
  }
  return true;
}

// Go's rules: Transfer-Encoding counts from HTTP/1.1 on and must then be one
// field holding just "chunked"; several Content-Length fields must agree, and
// an invalid one is refused even beside chunked (the two may be read
// differently by an intermediary). Chunked wins over a valid Content-Length,
// but the connection closes after the answer (RFC 9112 section 6.1), and so it
// does after an HTTP/1.0 request with a Transfer-Encoding, which is framed by
// its Content-Length alone (same section).
std::optional<Refusal> decide_framing(RequestHead& head) {
  const auto codings = values_of(head.fields, "Transfer-Encoding");
  const bool chunked = !codings.empty() && head.at_least(1, 1);
  if (chunked && (codings.size() != 1 || !equal_fold(codings[0], "chunked"))) return Refusal{501, ""};

  const auto lengths = values_of(head.fields, "Content-Length");
  std::uint64_t length = 0;
  if (!lengths.empty()) {
    for (std::string_view other : lengths) {
      if (other != lengths[0]) return bad_request();
    }
    if (!parse_content_length(lengths[0], length)) return bad_request();
  }
  if (chunked) {
    head.framing = {BodyFraming::Kind::kChunked, 0, !lengths.empty()};
    return std::nullopt;
  }
  if (length > 0) head.framing = {BodyFraming::Kind::kLength, length};
  head.framing.in_doubt = !codings.empty();
  return std::nullopt;
}

// The bytes a Host field may hold: those of a host name, an IP literal and a
// port, with %-escapes. Anything else marks the field as malformed.
bool valid_host(std::string_view host) {
  static constexpr std::string_view kMarks = "!$%&()*+,-.:;=[]'_~";
  for (char c : host) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && kMarks.find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::optional<Refusal> check_host(const RequestHead& head) {
  const auto hosts = values_of(head.fields, "Host");
  if (hosts.empty() && head.at_least(1, 1) && head.method != "CONNECT") {
    return bad_request("missing required Host header");
  }
  if (hosts.size() > 1 || (hosts.size() == 1 && !valid_host(hosts[0]))) return bad_request("malformed Host header");
  return std::nullopt;
}

}  // namespace

std::variant<RequestHead, Refusal> parse_request_head(std::string_view head) {
  // Every line ends in CR LF, and a CR stands nowhere else.
  if (has_bare_line_feed(head) || has_lone_carriage_return(head)) return bad_request();
  const std::size_t line_end = head.find(kCrlf);
  const std::string_view line = head.substr(0, line_end);
  const std::size_t first_blank = line.find(' ');
  const std::size_t second_blank = line.find(' ', first_blank == std::string_view::npos ? line.size() : first_blank + 1);
  if (second_blank == std::string_view::npos) return bad_request();

  RequestHead request;
  request.method = line.substr(0, first_blank);
  request.target = line.substr(first_blank + 1, second_blank - first_blank - 1);
  if (!is_token(request.method)) return bad_request();
  if (!parse_version(line.substr(second_blank + 1), request.major, request.minor)) return bad_request();
  Result<RequestTarget> target = parse_request_target(request.method, request.target);
  if (!target) return bad_request();
  request.parsed_target = std::move(*target);

  if (auto refused = parse_fields(head.substr(line_end + kCrlf.size()), request.fields)) return *refused;
  if (auto refused = decide_framing(request)) return *refused;
  if (request.major != 1) return Refusal{505, "unsupported protocol version"};
  if (auto refused = check_host(request)) return *refused;
  return request;
}

}  // namespace vandrel::http
