// Lengths of time as the store computes them: deadlines, "maxTimeMS" and the
// milliseconds of a connection string, with no overflow whatever the values.
//
// The operation timeout can be anything a signed 64-bit count of nanoseconds holds
// (about 292 years), and a connection string can name any 64-bit count of
// milliseconds; servers take no "maxTimeMS" above 2^31 - 1. Every sum and product
// here saturates at the bounds instead of wrapping.
#pragma once

#include <chrono>
#include <cstdint>

namespace vandrel::store {

// The largest "maxTimeMS" that MongoDB and FerretDB accept (a signed 32-bit count,
// about 24.8 days); above it they refuse the command with BadValue.
inline constexpr int64_t kMaxTimeMsLimit = 2147483647;

// `now` plus `ns` nanoseconds, at most the clock's last instant and at least its first.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now, int64_t ns);

// `ms` milliseconds in nanoseconds, saturated at the bounds of int64_t.
int64_t saturating_ms_to_ns(int64_t ms);

// The "maxTimeMS" for `left_ns` nanoseconds left: raised to the next whole
// millisecond and capped at kMaxTimeMsLimit; 0 when nothing is left.
int64_t max_time_ms_for(int64_t left_ns);

}  // namespace vandrel::store
