// The database watch's lines from a sequence of the session's events, read through
// the log sink, on a clock that the test moves.
#include "observe/database_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/server_log.h"

namespace vandrel::observe {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kUri = "mongodb://reader:s3cret@db1:27017,db2:27017/?replicaSet=rs0";
constexpr std::string_view kPrefix = "2026/12/18 01:02:03 ";  // the form of the log's date and time

class DatabaseWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http::set_server_log_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override { http::set_server_log_sink(nullptr); }

  // The lines written so far, without their date and time and final line feed.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> texts;
    for (const std::string& line : lines_) {
      EXPECT_GT(line.size(), kPrefix.size());
      EXPECT_EQ(line.back(), '\n');
      texts.push_back(line.substr(kPrefix.size(), line.size() - kPrefix.size() - 1));
    }
    return texts;
  }

  RateLimit::Clock::time_point now_{};
  DatabaseWatch watch_{std::string(kUri), [this] { return now_; }};

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(DatabaseWatchTest, OneLostAndOneBackLinePerOutageWithTheTimeAway) {
  watch_.database_lost("Failed to connect to target host: db1:27017", now_);
  now_ += milliseconds(500);
  watch_.database_lost("connection refused calling hello on 'db1:27017'", now_);  // the same outage
  now_ += milliseconds(11'800);
  watch_.database_back();
  watch_.database_back();  // no outage to end
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "database: no server answers: Failed to connect to target host: db1:27017",
                         "database: answering again after 12.3s since its last answer",
                     }));
}

TEST_F(DatabaseWatchTest, TheTimeAwayCountsFromTheLastAnswerNotFromWhenTheLossWasNoticed) {
  // The database last answered at 0; the next check, 9 s later, found it gone.
  const auto last_answer = now_;
  now_ += seconds(9);
  watch_.database_lost("socket error or timeout", last_answer);
  now_ += seconds(9);
  watch_.database_back();
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_EQ(lines()[1], "database: answering again after 18s since its last answer");
}

TEST_F(DatabaseWatchTest, TheFirstFailureAtOnceOfAnOutageIsSaidOnceWithTheSilenceSoFar) {
  watch_.failed_at_once("ping");  // no outage: nothing to say
  const auto last_answer = now_;
  now_ += seconds(1);
  watch_.database_lost("socket error or timeout", last_answer);
  now_ += milliseconds(2'200);
  watch_.failed_at_once("find");
  now_ += seconds(4);
  watch_.failed_at_once("ping");  // said already for this outage
  watch_.database_back();
  // The next outage says it again.
  watch_.database_lost("socket error or timeout", now_);
  now_ += seconds(5);
  watch_.failed_at_once("aggregate");
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "database: no server answers: socket error or timeout",
                         "database: no server has answered for 3.2s: requests that need it fail at once until one does",
                         "database: answering again after 7.2s since its last answer",
                         "database: no server answers: socket error or timeout",
                         "database: no server has answered for 5s: requests that need it fail at once until one does",
                     }));
}

TEST_F(DatabaseWatchTest, ThePasswordIsMaskedInTheDriversReason) {
  watch_.database_lost("Authentication failed for mongodb://reader:s3cret@db1:27017", now_);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0], "database: no server answers: Authentication failed for mongodb://reader:xxxxx@db1:27017");
}

TEST_F(DatabaseWatchTest, ABackWithoutALossSaysNothing) {
  watch_.database_back();
  EXPECT_TRUE(lines().empty());
}

TEST_F(DatabaseWatchTest, AFlappingDatabaseWritesAFewOutagesAMinuteAndCountsTheRest) {
  // Six outages of a second, two seconds apart: the first three are written in full,
  // the next three not at all.
  for (int outage = 0; outage < 6; ++outage) {
    watch_.database_lost("socket error or timeout", now_);
    now_ += seconds(1);
    watch_.database_back();
    now_ += seconds(1);
  }
  const std::vector<std::string> one_outage = {"database: no server answers: socket error or timeout",
                                               "database: answering again after 1s since its last answer"};
  std::vector<std::string> expected;
  for (int outage = 0; outage < 3; ++outage) expected.insert(expected.end(), one_outage.begin(), one_outage.end());
  EXPECT_EQ(lines(), expected);

  // A minute after the first, the next outage is written, with the count of those
  // that were not.
  now_ += seconds(50);
  watch_.database_lost("socket error or timeout", now_);
  now_ += milliseconds(250);
  watch_.database_back();
  expected.push_back(
      "database: no server answers: socket error or timeout (3 outages before this one not logged, at most 3 a "
      "minute)");
  expected.push_back("database: answering again after 250ms since its last answer");
  EXPECT_EQ(lines(), expected);

  // A single outage held back is counted in the singular, on the next line written.
  watch_.database_lost("a", now_);
  watch_.database_back();
  watch_.database_lost("b", now_);
  watch_.database_back();
  now_ += seconds(60);
  watch_.database_lost("c", now_);
  EXPECT_EQ(lines().back(), "database: no server answers: c (1 outage before this one not logged, at most 3 a minute)");
}

}  // namespace
}  // namespace vandrel::observe
