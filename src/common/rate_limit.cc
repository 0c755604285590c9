/*
 * Drops expired times from the front before counting, so `now` must not run backwards.
 */
#include "common/rate_limit.h"

namespace vandrel {

bool RateLimit::allow(Clock::time_point now) {
  while (!passed_.empty() && now - passed_.front() >= per_) passed_.pop_front();
  if (passed_.size() >= most_) return false;
  passed_.push_back(now);
  return true;
}

}  // namespace vandrel
