// Exponential pauses with a random spread (see retry_pause.h).
#include "store/session/retry_pause.h"

#include <algorithm>
#include <random>

namespace vandrel::store {

std::chrono::nanoseconds retry_pause(int failed_tries, double unit) {
  using std::chrono::duration;
  duration<double, std::nano> pause = kRetryPauseFirst;
  // Doubling stops at the longest pause, so a long run of tries cannot overflow.
  for (int i = 1; i < failed_tries && pause < kRetryPauseLongest; ++i) pause *= 2;
  pause = std::min<duration<double, std::nano>>(pause, kRetryPauseLongest);
  const double factor = 1.0 - kRetryPauseSpread + 2.0 * kRetryPauseSpread * std::clamp(unit, 0.0, 1.0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(pause * factor);
}

std::chrono::nanoseconds random_retry_pause(int failed_tries) {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  return retry_pause(failed_tries, unit(generator));
}

}  // namespace vandrel::store
