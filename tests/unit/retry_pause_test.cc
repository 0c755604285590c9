// The pause between tries of a read: near 500 ms at first, doubling, capped, spread.
#include "store/session/retry_pause.h"

#include <gtest/gtest.h>

#include <climits>

namespace vandrel::store {
namespace {

using std::chrono::milliseconds;

TEST(RetryPause, DoublesFromHalfASecondUpToTenSecondsWithASpreadOfAFifth) {
  struct Case {
    int failed_tries;
    double unit;
    milliseconds pause;
  };
  // The expected values fit min(500 ms * 2^(tries - 1), 10 s) * (0.8 + 0.4 * unit). For 3 tries
  // and unit 0 that is 2000 * 0.8 = 1600. The spread comes after the cap, so 6 tries with unit 1
  // give 12000, above ten seconds. Zero tries count as one, a unit of 7 acts as 1, and INT_MAX
  // tries must still land on the cap.
  const Case cases[] = {
      {1, 0.0, milliseconds(400)},    {1, 0.5, milliseconds(500)},    {1, 1.0, milliseconds(600)},
      {2, 0.5, milliseconds(1000)},   {3, 0.0, milliseconds(1600)},   {5, 0.5, milliseconds(8000)},
      {6, 0.5, milliseconds(10000)},  {6, 1.0, milliseconds(12000)},  {1000, 0.5, milliseconds(10000)},
      {INT_MAX, 0.0, milliseconds(8000)}, {0, 0.5, milliseconds(500)}, {1, 7.0, milliseconds(600)},
  };
  for (const Case& c : cases) {
    // The cast drops any fraction of a millisecond before the comparison.
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(retry_pause(c.failed_tries, c.unit)), c.pause)
        << c.failed_tries << " tries, unit " << c.unit;
  }
}

TEST(RetryPause, RandomPausesStayWithinTheSpreadAndDiffer) {
  // Starting from opposite extremes lets the first pause replace both values.
  milliseconds shortest = milliseconds::max(), longest = milliseconds::zero();
  for (int i = 0; i < 200; ++i) {
    const auto pause = std::chrono::duration_cast<milliseconds>(random_retry_pause(1));
    shortest = std::min(shortest, pause);
    longest = std::max(longest, pause);
  }
  EXPECT_GE(shortest, milliseconds(400));
  EXPECT_LE(longest, milliseconds(600));
  // Strictly less, so the test fails if all 200 pauses come out equal in whole milliseconds.
  EXPECT_LT(shortest, longest);
}

}  // namespace
}  // namespace vandrel::store
