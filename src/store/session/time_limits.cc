// Saturating arithmetic on lengths of time (see time_limits.h).
#include "store/session/time_limits.h"

#include <algorithm>
#include <limits>
#include <type_traits>

namespace vandrel::store {
namespace {

constexpr int64_t kNsPerMs = 1'000'000;
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

}  // namespace

std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now, int64_t ns) {
  using Clock = std::chrono::steady_clock;
  const int64_t at = now.time_since_epoch().count();
  static_assert(std::is_same_v<Clock::duration, std::chrono::nanoseconds>);
  int64_t sum = 0;
  if (__builtin_add_overflow(at, ns, &sum)) sum = ns > 0 ? kInt64Max : kInt64Min;
  return Clock::time_point(Clock::duration(sum));
}

int64_t saturating_ms_to_ns(int64_t ms) {
  int64_t ns = 0;
  if (__builtin_mul_overflow(ms, kNsPerMs, &ns)) return ms > 0 ? kInt64Max : kInt64Min;
  return ns;
}

int64_t max_time_ms_for(int64_t left_ns) {
  if (left_ns <= 0) return 0;
  const int64_t ms = left_ns / kNsPerMs + (left_ns % kNsPerMs > 0 ? 1 : 0);
  return std::min(ms, kMaxTimeMsLimit);
}

}  // namespace vandrel::store
