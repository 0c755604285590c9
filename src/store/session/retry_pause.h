// The pause between two tries of a read that failed in a retryable way.
//
// A failure that does not mark the server Unknown (a mongos whose shard is down
// answers such codes at once; a stopped load balancer refuses each connection at
// once) would otherwise be tried again without delay for as long as the operation
// timeout lasts, a core busy per request against a deployment already in trouble.
// The pause starts near the driver's shortest heartbeat interval (500 ms, the
// soonest the monitors look at a server again), doubles with each failed try up to
// the default heartbeat interval, and is spread at random so that the requests that
// failed together do not come back together.
#pragma once

#include <chrono>

namespace vandrel::store {

inline constexpr std::chrono::milliseconds kRetryPauseFirst{500};
inline constexpr std::chrono::milliseconds kRetryPauseLongest{10000};
// Each pause is the doubled length times a factor drawn from [1 - s, 1 + s).
inline constexpr double kRetryPauseSpread = 0.2;

// The pause after `failed_tries` failed tries (1 after the first), given `unit`, a
// number drawn uniformly from [0, 1).
std::chrono::nanoseconds retry_pause(int failed_tries, double unit);

// The same with `unit` drawn from a generator of the calling thread.
std::chrono::nanoseconds random_retry_pause(int failed_tries);

}  // namespace vandrel::store
