// The HTTP service's log: its own lines on standard error, each led by the local
// date and time ("2024/05/01 13:45:09 "), as Go's standard logger writes them.
#pragma once

#include <functional>
#include <string_view>

namespace vandrel::http {

// Writes `text` as one log line: the date-and-time prefix, the text, and a line
// feed unless the text already ends in one. The whole line goes out in one
// write(), so lines from different threads never interleave.
void server_log(std::string_view text);

// Where log lines go instead of standard error; each call gets one whole line,
// prefix and final line feed included. An empty function restores standard
// error. Tests use this to read the log.
using ServerLogSink = std::function<void(std::string_view line)>;
void set_server_log_sink(ServerLogSink sink);

}  // namespace vandrel::http
