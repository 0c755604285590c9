// Call traces come from glibc's backtrace(); the symbol names it finds are those
// of exported functions, which is enough to see where an abort came from.
#include "http/handler_abort.h"

#include <execinfo.h>

#include <cstdlib>
#include <memory>

#include "http/server_log.h"

namespace vandrel::http {
namespace {

constexpr int kMaxTraceFrames = 128;

}  // namespace

std::string call_trace() {
  void* frames[kMaxTraceFrames];
  const int count = ::backtrace(frames, kMaxTraceFrames);
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, count), &std::free);
  std::string trace;
  for (int i = 0; i < count; ++i) {
    std::string line = symbols ? symbols.get()[i] : "?";
    line += '\n';
    if (trace.size() + line.size() > kCallTraceLimit) break;
    trace += line;
  }
  return trace;
}

HandlerAbort::HandlerAbort(std::string message) : message_(std::move(message)), trace_(call_trace()) {}

void abort_request(std::string message) { throw HandlerAbort(std::move(message)); }

void log_panic(std::string_view remote_address, std::exception_ptr escaped) {
  std::string message;
  std::string trace;
  try {
    std::rethrow_exception(escaped);
  } catch (const HandlerAbort& abort) {
    message = abort.message();
    trace = abort.trace();
  } catch (const std::exception& failure) {
    message = failure.what();
    trace = call_trace();
  } catch (...) {
    message = "unknown failure";
    trace = call_trace();
  }
  server_log("http: panic serving " + std::string(remote_address) + ": " + message + "\n" + trace);
}

}  // namespace vandrel::http
