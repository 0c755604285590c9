#include "observe/access_log_line.h"

#include <ctime>

namespace vandrel::observe {
namespace {

bool needs_escape(unsigned char byte) { return byte < 0x20 || byte >= 0x7F || byte == '"' || byte == '\\'; }

// "[18/Dec/2026:09:15:02 +0100]" for `when`, in local time. Every thread keeps
// the text of the last second it wrote, since most lines of a busy second share it.
std::string_view bracketed_local_time(std::chrono::system_clock::time_point when) {
  constexpr std::size_t kTimeTextSize = 64;
  thread_local std::time_t cached_second = -1;
  thread_local char text[kTimeTextSize];
  thread_local std::size_t length = 0;
  const std::time_t second = std::chrono::system_clock::to_time_t(when);
  if (second != cached_second) {
    std::tm local{};
    localtime_r(&second, &local);
    length = std::strftime(text, sizeof text, "[%d/%b/%Y:%H:%M:%S %z]", &local);
    cached_second = second;
  }
  return {text, length};
}

// Seconds with three decimals, "0.012".
std::string seconds_text(std::chrono::steady_clock::duration took) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  constexpr long long kPerSecond = 1000;
  std::string fraction = std::to_string(ms % kPerSecond);
  fraction.insert(0, 3 - fraction.size(), '0');
  return std::to_string(ms / kPerSecond) + "." + fraction;
}

std::string status_text(int status) {
  if (status <= 0) return "000";
  return std::to_string(status);
}

void append_quoted_or_dash(std::string& line, std::string_view text) {
  line += '"';
  if (text.empty()) {
    line += '-';
  } else {
    line += escape_log_text(text);
  }
  line += '"';
}

}  // namespace

std::string_view cut_cause_name(http::BodyCut cut) {
  switch (cut) {
    case http::BodyCut::kNone: break;
    case http::BodyCut::kSource: return "database";
    case http::BodyCut::kClient: return "client";
    case http::BodyCut::kDrain: return "drain";
  }
  return {};
}

std::string escape_log_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (!needs_escape(byte)) {
      escaped += c;
      continue;
    }
    escaped += "\\x";
    escaped += kHex[byte >> 4];
    escaped += kHex[byte & 0xF];
  }
  return escaped;
}

std::string_view address_without_port(std::string_view address) {
  if (address.starts_with('[')) {
    const std::size_t close = address.find(']');
    return close == std::string_view::npos ? address : address.substr(1, close - 1);
  }
  const std::size_t colon = address.rfind(':');
  return colon == std::string_view::npos ? address : address.substr(0, colon);
}

std::string access_log_line(const http::ExchangeRecord& exchange) {
  std::string line;
  line.reserve(exchange.request_line.size() + exchange.user_agent.size() + exchange.referer.size() + 96);
  line += address_without_port(exchange.remote_address);
  line += " - - ";
  line += bracketed_local_time(exchange.started);
  line += ' ';
  append_quoted_or_dash(line, exchange.request_line);
  line += ' ';
  line += status_text(exchange.status);
  line += ' ';
  line += std::to_string(exchange.body_bytes);
  line += ' ';
  append_quoted_or_dash(line, exchange.referer);
  line += ' ';
  append_quoted_or_dash(line, exchange.user_agent);
  line += ' ';
  line += seconds_text(exchange.took);
  if (exchange.cut != http::BodyCut::kNone) {
    line += " cut=";
    line += cut_cause_name(exchange.cut);
  }
  line += '\n';
  return line;
}

}  // namespace vandrel::observe
