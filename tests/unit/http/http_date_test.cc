// HTTP dates in IMF-fixdate form.
#include "http/http_date.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

namespace vandrel::http {
namespace {

using namespace std::chrono;

struct DateCase {
  sys_seconds when;
  std::string_view text;
};

// The cases include a leap day, a time before 1970 and 03:14:08 on 19 January 2038, which is
// second 2147483648, one more than a signed 32-bit count can hold.
TEST(HttpDateTest, FormatsFixedTimePointsInGmt) {
  const DateCase cases[] = {
      {sys_days{1994y / November / 6} + 8h + 49min + 37s, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {sys_seconds{}, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {sys_days{2000y / February / 29} + 23h + 59min + 59s, "Tue, 29 Feb 2000 23:59:59 GMT"},
      {sys_days{2024y / December / 31} + 12h, "Tue, 31 Dec 2024 12:00:00 GMT"},
      {sys_days{2038y / January / 19} + 3h + 14min + 8s, "Tue, 19 Jan 2038 03:14:08 GMT"},
      {sys_days{1969y / December / 31} + 23h + 59min + 59s, "Wed, 31 Dec 1969 23:59:59 GMT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http_date(c.when), c.text);
  }
}

// Fractions are rounded down, not towards zero. One millisecond before the epoch therefore belongs
// to 23:59:59 of the previous day; rounding towards zero would give 1970.
TEST(HttpDateTest, DropsFractionsOfASecond) {
  const sys_seconds second = sys_days{2023y / May / 7} + 10h + 20min + 30s;
  EXPECT_EQ(http_date(second + 999ms), "Sun, 07 May 2023 10:20:30 GMT");
  EXPECT_EQ(http_date(sys_seconds{} - 1ms), "Wed, 31 Dec 1969 23:59:59 GMT");
}

// The current date is kept between calls: it must still follow the clock.
TEST(HttpDateTest, TheCurrentDateFollowsTheClock) {
  for (int second = 0; second < 2; ++second) {
    // The second may change between these calls, so the kept date is compared with a fresh one
    // taken on each side and has to equal one of them.
    const std::string before = http_date(system_clock::now());
    const std::string now(http_date_now());
    const std::string after = http_date(system_clock::now());
    EXPECT_TRUE(now == before || now == after) << now << " is neither " << before << " nor " << after;
    // Sleeps until just past the next whole second, for example from 5.3 s to 6.01 s, so that the
    // second round can't pass with the text kept from the first.
    std::this_thread::sleep_until(system_clock::time_point(ceil<seconds>(system_clock::now())) + 10ms);
  }
}

}  // namespace
}  // namespace vandrel::http
