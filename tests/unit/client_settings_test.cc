// The client settings: what the program sets, what the connection string replaces,
// which connection strings are refused and with what text, and password masking.
#include "store/session/client_settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>

#include "store/session/time_limits.h"

namespace vandrel::store {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

struct TimeoutCase {
  std::string uri;
  int64_t operation_ns, socket_ns, connect_ns;
};

class ClientSettingsTimeouts : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(ClientSettingsTimeouts, ConnectionStringReplacesEachTimeoutOnItsOwn) {
  const auto& c = GetParam();
  ClientSettings settings = build_client_settings(2 * kSecond, c.uri);
  ASSERT_FALSE(settings.failure) << settings.failure->message;
  EXPECT_EQ(settings.operation_timeout_ns, c.operation_ns);
  EXPECT_EQ(settings.socket_timeout_ns, c.socket_ns);
  EXPECT_EQ(settings.connect_timeout_ns, c.connect_ns);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClientSettingsTimeouts,
    ::testing::Values(TimeoutCase{"mongodb://h", 2 * kSecond, 2 * kSecond, 2 * kSecond},
                      TimeoutCase{"mongodb://h/?timeoutMS=500", 500'000'000, 2 * kSecond, 2 * kSecond},
                      TimeoutCase{"mongodb://h/?TIMEOUTMS=500", 500'000'000, 2 * kSecond, 2 * kSecond},
                      TimeoutCase{"mongodb://h/?socketTimeoutMS=700", 2 * kSecond, 700'000'000, 2 * kSecond},
                      TimeoutCase{"mongodb://h/?connecttimeoutms=900", 2 * kSecond, 2 * kSecond, 900'000'000}));

// The limits that follow from `timeout` and the connection string: the operation
// timeout, the socket timeout the driver's pools get, the "maxTimeMS" that a command
// sent at the very start of an operation carries (0: none), or the refusal.
struct LimitCase {
  std::string name;
  int64_t timeout_ns;
  std::string uri;
  int64_t operation_ns;
  int32_t pool_socket_ms;
  int64_t first_max_time_ms;
  std::string failure;
};

void PrintTo(const LimitCase& c, std::ostream* out) { *out << c.name; }

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kHour = 3600 * kSecond;
constexpr int64_t kInt64Max = LLONG_MAX;
constexpr int32_t kNoSocketLimit = INT32_MAX;

// What Session::prepare computes for a command sent at once: the deadline, then the time left.
int64_t first_max_time_ms(const ClientSettings& settings) {
  if (settings.operation_timeout_ns == 0) return 0;
  const auto now = std::chrono::steady_clock::now();
  const auto deadline = deadline_after(now, settings.operation_timeout_ns);
  return max_time_ms_for(std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count());
}

class ClientSettingsLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(ClientSettingsLimits, OperationSocketAndMaxTimeStayInRange) {
  const auto& c = GetParam();
  ClientSettings settings = build_client_settings(c.timeout_ns, c.uri);
  if (!c.failure.empty()) {
    ASSERT_TRUE(settings.failure);
    EXPECT_EQ(settings.failure->message, c.failure);
    EXPECT_FALSE(settings.uri);
    return;
  }
  ASSERT_FALSE(settings.failure) << settings.failure->message;
  EXPECT_EQ(settings.operation_timeout_ns, c.operation_ns);
  EXPECT_EQ(mongoc_uri_get_option_as_int32(settings.uri.get(), MONGOC_URI_SOCKETTIMEOUTMS, 0), c.pool_socket_ms);
  EXPECT_EQ(first_max_time_ms(settings), c.first_max_time_ms);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClientSettingsLimits,
    ::testing::Values(
        LimitCase{"TwoSeconds", 2 * kSecond, "mongodb://h", 2 * kSecond, 2000, 2000, ""},
        LimitCase{"LargestMaxTime", 2147483647 * kMs, "mongodb://h", 2147483647 * kMs, kNoSocketLimit, 2147483647, ""},
        LimitCase{"OneAboveLargestMaxTime", 2147483648 * kMs, "mongodb://h", 2147483648 * kMs, kNoSocketLimit,
                  2147483647, ""},
        LimitCase{"AMonth", 597 * kHour, "mongodb://h", 597 * kHour, kNoSocketLimit, 2147483647, ""},
        LimitCase{"LongestDuration", 2562047 * kHour, "mongodb://h", 2562047 * kHour, kNoSocketLimit, 2147483647, ""},
        LimitCase{"Int64Max", kInt64Max, "mongodb://h", kInt64Max, kNoSocketLimit, 2147483647, ""},
        LimitCase{"TimeoutMsLargestMaxTime", 2 * kSecond, "mongodb://h/?timeoutMS=2147483647", 2147483647 * kMs, 2000,
                  2147483647, ""},
        LimitCase{"TimeoutMsOneAbove", 2 * kSecond, "mongodb://h/?timeoutMS=2147483648", 2147483648 * kMs, 2000,
                  2147483647, ""},
        LimitCase{"TimeoutMsBeyondNanoseconds", 2 * kSecond, "mongodb://h/?timeoutMS=9300000000000", kInt64Max, 2000,
                  2147483647, ""},
        LimitCase{"TimeoutMsInt64Max", 2 * kSecond, "mongodb://h/?timeoutMS=9223372036854775807", kInt64Max, 2000,
                  2147483647, ""},
        LimitCase{"TimeoutMsBeyondInt64", 2 * kSecond, "mongodb://h/?timeoutMS=9223372036854775808", 0, 0, 0,
                  "error parsing uri: Unsupported value for \"timeoutMS\": \"9223372036854775808\""},
        LimitCase{"TimeoutMsNotANumber", 2 * kSecond, "mongodb://h/?timeoutMS=10s", 0, 0, 0,
                  "error parsing uri: Unsupported value for \"timeoutMS\": \"10s\""},
        LimitCase{"TimeoutMsEmpty", 2 * kSecond, "mongodb://h/?timeoutMS=", 0, 0, 0,
                  "error parsing uri: Unsupported value for \"timeoutMS\": \"\""},
        LimitCase{"TimeoutMsZeroIsNoLimit", 2 * kSecond, "mongodb://h/?timeoutMS=0", 0, 2000, 0, ""},
        LimitCase{"TimeoutMsShortensTheSocketTimeout", 2 * kSecond, "mongodb://h/?timeoutMS=500", 500 * kMs, 500, 500, ""},
        LimitCase{"SocketTimeoutLongerThanOperation", 2 * kSecond, "mongodb://h/?socketTimeoutMS=6000", 2 * kSecond, 2000,
                  2000, ""},
        LimitCase{"SocketTimeoutShorterThanOperation", 2 * kSecond, "mongodb://h/?socketTimeoutMS=700", 2 * kSecond, 700,
                  2000, ""},
        LimitCase{"SocketTimeoutZeroIsTheOperationTimeout", 2 * kSecond, "mongodb://h/?socketTimeoutMS=0", 2 * kSecond,
                  2000, 2000, ""},
        LimitCase{"SocketTimeoutZeroWithoutOperationTimeout", 0, "mongodb://h/?socketTimeoutMS=0", 0, kNoSocketLimit, 0,
                  ""},
        LimitCase{"SocketTimeoutWithoutOperationTimeout", 0, "mongodb://h/?socketTimeoutMS=6000", 0, 6000, 0, ""},
        LimitCase{"NegativeSocketTimeoutFailsAtOnce", 2 * kSecond, "mongodb://h/?socketTimeoutMS=-1", 2 * kSecond, 1,
                  2000, ""}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return info.param.name; });

TEST(TimeLimits, DeadlinesSaturateAtTheClocksBounds) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  EXPECT_EQ(deadline_after(now, kInt64Max), Clock::time_point::max());
  EXPECT_EQ(deadline_after(Clock::time_point::max() - std::chrono::nanoseconds(5), 10), Clock::time_point::max());
  EXPECT_EQ(deadline_after(Clock::time_point::min() + std::chrono::nanoseconds(5), -10), Clock::time_point::min());
  EXPECT_EQ(deadline_after(now, -kSecond), now - std::chrono::seconds(1));
  EXPECT_EQ(saturating_ms_to_ns(-9300000000000), LLONG_MIN);
}

TEST(TimeLimits, MaxTimeIsRoundedUpToWholeMilliseconds) {
  EXPECT_EQ(max_time_ms_for(1), 1);
  EXPECT_EQ(max_time_ms_for(kMs), 1);
  EXPECT_EQ(max_time_ms_for(kMs + 1), 2);
  EXPECT_EQ(max_time_ms_for(0), 0);
  EXPECT_EQ(max_time_ms_for(-kMs), 0);
}

TEST(ClientSettings, DriverSeesTheProgramTimeoutsUnlessNamed) {
  ClientSettings plain = build_client_settings(2 * kSecond, "mongodb://h");
  EXPECT_EQ(mongoc_uri_get_option_as_int32(plain.uri.get(), MONGOC_URI_SOCKETTIMEOUTMS, 0), 2000);
  EXPECT_EQ(mongoc_uri_get_option_as_int32(plain.uri.get(), MONGOC_URI_CONNECTTIMEOUTMS, 0), 2000);
  ClientSettings named = build_client_settings(2 * kSecond, "mongodb://h/?socketTimeoutMS=700");
  EXPECT_EQ(mongoc_uri_get_option_as_int32(named.uri.get(), MONGOC_URI_SOCKETTIMEOUTMS, 0), 700);
}

TEST(ClientSettings, ServerSelectionTimeoutDefaultsTo30Seconds) {
  EXPECT_EQ(build_client_settings(kSecond, "mongodb://h").server_selection_timeout.count(), 30000);
  EXPECT_EQ(build_client_settings(kSecond, "mongodb://h/?serverSelectionTimeoutMS=800").server_selection_timeout.count(), 800);
}

TEST(ClientSettings, ReadPreferenceIsPrimaryPreferredUnlessTheConnectionStringGivesOne) {
  struct Case {
    std::string uri;
    mongoc_read_mode_t mode;
  };
  for (const Case& c : {Case{"mongodb://h", MONGOC_READ_PRIMARY_PREFERRED},
                        Case{"mongodb://h/?readPreference=secondary", MONGOC_READ_SECONDARY},
                        Case{"mongodb://h/?readPreference=primary", MONGOC_READ_PRIMARY},
                        Case{"mongodb://h/?readPreference=nearest&readPreferenceTags=dc:ny", MONGOC_READ_NEAREST}}) {
    ClientSettings settings = build_client_settings(kSecond, c.uri);
    ASSERT_TRUE(settings.uri) << c.uri;
    EXPECT_EQ(mongoc_read_prefs_get_mode(mongoc_uri_get_read_prefs_t(settings.uri.get())), c.mode) << c.uri;
  }
}

TEST(ClientSettings, RetryReadsFollowsTheConnectionString) {
  EXPECT_TRUE(build_client_settings(kSecond, "mongodb://h").retry_reads);
  EXPECT_FALSE(build_client_settings(kSecond, "mongodb://h/?retryReads=false").retry_reads);
}

TEST(ClientSettings, RefusedConnectionStringsKeepTheirFailure) {
  struct Case {
    std::string uri;
    std::string failure;
  };
  const Case cases[] = {
      {"mongodb://a,b/?directConnection=true",
       "error validating uri: a direct connection cannot be made if multiple hosts are specified"},
      {"mongodb+srv://cluster.example.com/?directConnection=true",
       "error validating uri: a direct connection cannot be made if an SRV URI is used"},
      {"mongodb://a,b/?loadBalanced=true", "error validating uri: loadBalanced cannot be set to true if multiple hosts are specified"},
      {"mongodb://a/?loadBalanced=true&directConnection=true",
       "error validating uri: loadBalanced cannot be set to true if the direct connection option is specified"},
      {"mongodb+srv://cluster.example.com/?srvMaxHosts=2&replicaSet=rs",
       "error validating uri: srvMaxHosts cannot be a positive value if a replica set name is specified"},
      {"mongodb://u:p@a/?authMechanism=NOPE", "error validating uri: invalid auth mechanism"},
      {"mongodb://u@a/?authMechanism=SCRAM-SHA-256", "error validating uri: password required for SCRAM-SHA-256"},
      {"mongodb://a/?minPoolSize=200", "minPoolSize must be less than or equal to maxPoolSize, got minPoolSize=200 maxPoolSize=100"},
      {"mongodb://a/?minPoolSize=20&maxPoolSize=10", "minPoolSize must be less than or equal to maxPoolSize, got minPoolSize=20 maxPoolSize=10"},
      {"mongodb://a/?readPreference=fastest", "unknown read preference fastest"},
      {"not a uri", "error parsing uri: Invalid URI Schema, expecting 'mongodb://' or 'mongodb+srv://'"},
  };
  for (const Case& c : cases) {
    ClientSettings settings = build_client_settings(kSecond, c.uri);
    ASSERT_TRUE(settings.failure) << c.uri;
    EXPECT_EQ(settings.failure->message, c.failure) << c.uri;
  }
  EXPECT_FALSE(build_client_settings(kSecond, "mongodb://a/?minPoolSize=200&maxPoolSize=0").failure);
}

TEST(ClientSettings, OptionsAreReadWithoutRegardToCaseAndUnescaped) {
  auto options = connection_string_options("mongodb://h/db?timeoutMS=1%30&AppName=a%20b");
  EXPECT_EQ(options["timeoutms"], "10");
  EXPECT_EQ(options["appname"], "a b");
}

TEST(MaskPassword, HidesOnlyThePassword) {
  struct Case {
    std::string uri, shown;
  };
  const Case cases[] = {
      {"mongodb://127.0.0.1:27017", "mongodb://127.0.0.1:27017"},
      {"mongodb://user@h/db", "mongodb://user@h/db"},
      {"mongodb://user:secret@h:1/db?x=1", "mongodb://user:xxxxx@h:1/db?x=1"},
      {"mongodb+srv://user:secret@cluster.example.com/", "mongodb+srv://user:xxxxx@cluster.example.com/"},
      {"mongodb://user:p@ss/w@h1,h2/?a=b", "mongodb://user:xxxxx@h1,h2/?a=b"},
      {"mongodb://user:@h", "mongodb://user:xxxxx@h"},
      {"mongodb://reader:pa?ss@h:1", "mongodb://reader:xxxxx@h:1"},
      {"MONGODB://reader:secret@h", "MONGODB://reader:xxxxx@h"},
      {"mongodb:/reader:secret@h", "mongodb:/reader:xxxxx@h"},
      {"reader:secret@h", "reader:xxxxx@h"},
      {"mongodb://h/?tls=true&tlsCertificateKeyFilePassword=k3y&appName=a",
       "mongodb://h/?tls=true&tlsCertificateKeyFilePassword=xxxxx&appName=a"},
      {"mongodb://u:p@h/?authMechanism=MONGODB-AWS&AUTHMECHANISMPROPERTIES=AWS_SESSION_TOKEN:t0k",
       "mongodb://u:xxxxx@h/?authMechanism=MONGODB-AWS&AUTHMECHANISMPROPERTIES=xxxxx"},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_password(c.uri), c.shown) << c.uri;
}

TEST(MaskPassword, HidesThePasswordInsideOtherTexts) {
  EXPECT_EQ(mask_password_in("bad uri mongodb://u:hunter2@h and hunter2", "mongodb://u:hunter2@h"),
            "bad uri mongodb://u:xxxxx@h and xxxxx");
}

}  // namespace
}  // namespace vandrel::store
