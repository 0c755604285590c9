// The rate limit of log lines: which events of a sequence go through.
#include "common/rate_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace vandrel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using namespace std::chrono_literals;

// Entry i of `allowed` is the expected answer for entry i of `events`. The two lists need equal
// lengths, because the test compares whole vectors.
struct RateLimitCase {
  std::string name;
  std::size_t most;
  RateLimit::Clock::duration per;
  std::vector<milliseconds> events;  // each event's time, from a common start
  std::vector<bool> allowed;
};

TEST(RateLimitTest, LetsThroughAtMostSoManyInAnyStretch) {
  // A stretch excludes its far end. In the third case, with 3 per 60 s, the event at 59,999 ms is
  // held because 0, 10 and 20 ms still count. At 60,000 ms the first has left and one passes, and
  // 60,001 ms is held again until 10 ms leaves at 60,010 ms.
  const RateLimitCase cases[] = {
      {"a few at once all pass", 3, seconds(60), {0ms, 0ms, 0ms}, {true, true, true}},
      {"the one past the bound is held", 3, seconds(60), {0ms, 1ms, 2ms, 3ms}, {true, true, true, false}},
      {"room comes back when the oldest leaves the stretch", 3, seconds(60),
       {0ms, 10ms, 20ms, 59'999ms, 60'000ms, 60'001ms, 60'010ms, 60'011ms},
       {true, true, true, false, true, false, true, false}},
      {"held events take no room", 2, seconds(10),
       {0ms, 1ms, 2ms, 3ms, 4ms, 10'000ms, 10'001ms, 10'002ms}, {true, true, false, false, false, true, true, false}},
      {"events a stretch apart always pass", 1, seconds(1), {0ms, 1'000ms, 2'000ms, 2'999ms, 3'000ms},
       {true, true, true, false, true}},
      {"a bound of none holds everything", 0, seconds(1), {0ms, 5'000ms}, {false, false}},
  };
  // Times are handed to `allow` as offsets from this fixed point, so a 60 s stretch is tested
  // without sleeping.
  const RateLimit::Clock::time_point start{};
  for (const RateLimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new limiter for each case, since events let through earlier would use up room in the next
    // one.
    RateLimit limit(c.most, c.per);
    std::vector<bool> allowed;
    for (milliseconds at : c.events) allowed.push_back(limit.allow(start + at));
    EXPECT_EQ(allowed, c.allowed);
  }
}

}  // namespace
}  // namespace vandrel
