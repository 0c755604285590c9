// Call traces come from glibc's backtrace(); the symbol names it finds are those
// of exported functions, which is enough to see where an abort came from.
#include "web/handler_abort.h"

#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace vandrel::web {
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

}  // namespace vandrel::web
