// Command-line options: the scan, the values it stores, its refusals with their
// messages, integer values, the usage listing and how the process ends.
#include "app/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace vandrel {
namespace {

using Arguments = std::vector<std::string>;

// A snapshot of the option variables.
struct Values {
  int64_t cpucores = kDefaultCpuCores;
  int64_t timeouts = kDefaultTimeout;
  std::string database;
  std::string mongo_uri{kDefaultMongoUri};
  std::string listen{kDefaultListen};
  int64_t drain = kDefaultDrain;
  int64_t cache = kDefaultCacheMiB;
  std::string access_log;
  std::string metrics_listen;
  std::string chunk_reads{kChunkReadsAuto};
  std::string validators{kValidatorsBare};
  std::string link_keys;
  int64_t link_max_age = kDefaultLinkMaxAge;
  std::string uploads{kUploadsTrusted};
  std::string mongo_uri_file;
  int64_t keep_records = kDefaultKeepRecords;

  bool operator==(const Values&) const = default;
};

void PrintTo(const Values& v, std::ostream* out) {
  *out << "{cpucores " << v.cpucores << ", timeouts " << v.timeouts << ", database \"" << v.database
       << "\", mongo_uri \"" << v.mongo_uri << "\", listen \"" << v.listen << "\", drain " << v.drain << ", cache "
       << v.cache << ", accesslog \"" << v.access_log << "\", metrics \"" << v.metrics_listen << "\", chunkreads \""
       << v.chunk_reads << "\", validators \"" << v.validators << "\", linkkeys \"" << v.link_keys << "\", linkmaxage "
       << v.link_max_age << ", uploads \"" << v.uploads << "\", urifile \"" << v.mongo_uri_file << "\", keeprecords "
       << v.keep_records << "}";
}

Values current_values() {
  return {flags::cpucores, flags::timeouts, flags::database, flags::mongo_uri, flags::listen, flags::drain,
          flags::cache,    flags::access_log, flags::metrics_listen, flags::chunk_reads, flags::validators,
          flags::link_keys, flags::link_max_age, flags::uploads, flags::mongo_uri_file, flags::keep_records};
}

Values with_database(std::string database) {
  Values values;
  values.database = std::move(database);
  return values;
}

std::string describe(const Arguments& arguments) {
  std::string text = "arguments:";
  for (const std::string& argument : arguments) text += " [" + argument + "]";
  return text;
}

// Every test starts from, and leaves behind, the defaults.
class OptionsTest : public testing::Test {
 protected:
  void SetUp() override { reset_options_to_defaults(); }
  void TearDown() override { reset_options_to_defaults(); }
};

TEST_F(OptionsTest, DefaultsHoldWithoutArguments) {
  ParseOutcome outcome = parse_options(Arguments{});
  EXPECT_EQ(outcome.status, ParseStatus::parsed);
  EXPECT_EQ(flags::cpucores, 1);
  EXPECT_EQ(flags::timeouts, 10 * kSecond);
  EXPECT_EQ(flags::database, "");
  EXPECT_EQ(flags::mongo_uri, "mongodb://127.0.0.1:27017");
  EXPECT_EQ(flags::listen, ":8080");
  EXPECT_EQ(flags::drain, 30 * kSecond);
  EXPECT_EQ(flags::access_log, "");
  EXPECT_EQ(flags::metrics_listen, "");
  EXPECT_EQ(flags::chunk_reads, "auto");
  EXPECT_EQ(flags::validators, "bare");
}

TEST_F(OptionsTest, ResetRestoresEveryDefault) {
  ASSERT_EQ(parse_options(Arguments{"-cpucores", "4", "-timeout", "1s", "-database", "d", "-uri", "u", "-listen", "l",
                                    "-drain", "5s", "-accesslog", "-", "-metrics", ":9100", "-chunkreads", "lookup",
                                    "-validators", "standard", "-keeprecords", "1m"})
                .status,
            ParseStatus::parsed);
  ASSERT_NE(current_values(), Values{});
  reset_options_to_defaults();
  EXPECT_EQ(current_values(), Values{});
}

struct StoredCase {
  Arguments arguments;
  Values expected;
};

TEST_F(OptionsTest, StoresTheValuesGiven) {
  Values all;
  all.cpucores = -2;
  all.timeouts = 250 * kMillisecond;
  all.database = "files";
  all.mongo_uri = "mongodb://db.example:27018";
  all.listen = "127.0.0.1:9000";
  all.drain = 2 * kSecond;
  all.cache = 64;
  all.access_log = "/var/log/vandrel/access.log";
  all.metrics_listen = "127.0.0.1:9100";
  all.chunk_reads = "cursor";
  all.validators = "standard";
  Values uri_with_equals;
  uri_with_equals.mongo_uri = "mongodb://h/?authSource=admin&w=1";
  Values empty_uri;
  empty_uri.mongo_uri = "";
  auto cpucores = [](int64_t n) { Values v; v.cpucores = n; return v; };
  auto timeouts = [](int64_t ns) { Values v; v.timeouts = ns; return v; };
  auto drain = [](int64_t ns) { Values v; v.drain = ns; return v; };
  auto cache = [](int64_t mib) { Values v; v.cache = mib; return v; };
  auto access_log = [](std::string path) { Values v; v.access_log = std::move(path); return v; };
  auto chunk_reads = [](std::string way) { Values v; v.chunk_reads = std::move(way); return v; };
  auto validators = [](std::string form) { Values v; v.validators = std::move(form); return v; };
  auto link_keys = [](std::string path) { Values v; v.link_keys = std::move(path); return v; };
  auto link_max_age = [](int64_t ns) { Values v; v.link_max_age = ns; return v; };
  auto uploads = [](std::string trust) { Values v; v.uploads = std::move(trust); return v; };
  auto uri_file = [](std::string path) { Values v; v.mongo_uri_file = std::move(path); return v; };
  auto keep_records = [](int64_t ns) { Values v; v.keep_records = ns; return v; };

  const StoredCase cases[] = {
      // One or two leading dashes, with "=" or the next argument.
      {{"-database=files"}, with_database("files")},
      {{"-database", "files"}, with_database("files")},
      {{"--database=files"}, with_database("files")},
      {{"--database", "files"}, with_database("files")},
      // An empty value is a value; it replaces an earlier one.
      {{"-database="}, with_database("")},
      {{"-database", "x", "-database="}, with_database("")},
      {{"-uri="}, empty_uri},
      // The argument after an option is its value, whatever it looks like.
      {{"-database", "-uri"}, with_database("-uri")},
      {{"-database", "--"}, with_database("--")},
      // Only the first "=" separates the name from the value.
      {{"-uri=mongodb://h/?authSource=admin&w=1"}, uri_with_equals},
      // A later occurrence overrides an earlier one.
      {{"-database", "a", "-database", "b"}, with_database("b")},
      // The scan stops at a non-option, "-", "" and after "--"; the rest is left over.
      {{"files", "-database", "x"}, with_database("")},
      {{"-", "-database", "x"}, with_database("")},
      {{"", "-database", "x"}, with_database("")},
      {{"-database", "x", "--", "-cpucores", "4"}, with_database("x")},
      {{"-database", "x", "--", "-h"}, with_database("x")},
      {{"-database", "x", "extra", "-bogus"}, with_database("x")},
      // Integer values.
      {{"-cpucores", "0x10"}, cpucores(16)},
      {{"-cpucores", "1_000"}, cpucores(1000)},
      {{"-cpucores", "010"}, cpucores(8)},
      {{"-cpucores", "+3"}, cpucores(3)},
      {{"-cpucores=0"}, cpucores(0)},
      // Duration values.
      {{"-timeout", "1m30s"}, timeouts(90 * kSecond)},
      {{"-timeout", "0"}, timeouts(0)},
      {{"-timeout", "-5s"}, timeouts(-5 * kSecond)},
      {{"-timeout=1.5h"}, timeouts(90 * kMinute)},
      {{"-drain", "2s"}, drain(2 * kSecond)},
      {{"--drain=1m"}, drain(kMinute)},
      {{"-drain=0"}, drain(0)},
      {{"-drain", "-1s"}, drain(-kSecond)},
      {{"-cache", "0"}, cache(0)},
      {{"-cache=1024"}, cache(1024)},
      {{"-accesslog", "-"}, access_log("-")},
      {{"--accesslog=a b.log"}, access_log("a b.log")},
      {{"-chunkreads", "lookup"}, chunk_reads("lookup")},
      {{"-chunkreads=cursor", "-chunkreads=auto"}, chunk_reads("auto")},
      {{"-validators", "standard"}, validators("standard")},
      {{"-validators=standard", "-validators=bare"}, validators("bare")},
      {{"-linkkeys", "/run/credentials/vandrel.service/link-keys"}, link_keys("/run/credentials/vandrel.service/link-keys")},
      {{"-linkmaxage", "1h"}, link_max_age(kHour)},
      {{"-linkmaxage=0"}, link_max_age(0)},
      {{"-uploads", "untrusted"}, uploads("untrusted")},
      {{"-uploads=untrusted", "-uploads=trusted"}, uploads("trusted")},
      {{"--urifile=/run/secrets/mongo-uri"}, uri_file("/run/secrets/mongo-uri")},
      {{"-keeprecords", "10s"}, keep_records(10 * kSecond)},
      {{"-keeprecords=1m", "-keeprecords=0"}, keep_records(0)},
      // An empty value is the default (an options file leaves it empty): not kept.
      {{"-keeprecords=1m", "-keeprecords="}, keep_records(0)},
      // All at once, in any order.
      {{"-listen", "127.0.0.1:9000", "--uri=mongodb://db.example:27018", "-timeout", "250ms", "-database", "files",
        "-drain", "2s", "-cache", "64", "-accesslog", "/var/log/vandrel/access.log", "-metrics", "127.0.0.1:9100",
        "-cpucores", "-2", "-chunkreads", "cursor", "-validators", "standard"},
       all},
  };
  for (const StoredCase& c : cases) {
    SCOPED_TRACE(describe(c.arguments));
    reset_options_to_defaults();
    ParseOutcome outcome = parse_options(c.arguments);
    EXPECT_EQ(outcome.status, ParseStatus::parsed);
    EXPECT_EQ(outcome.message, "");
    EXPECT_EQ(current_values(), c.expected);
  }
}

TEST_F(OptionsTest, HelpIsAskedForByHAndHelp) {
  const Arguments cases[] = {
      {"-h"}, {"-help"}, {"--help"}, {"--h"}, {"-help=yes"}, {"-h="}, {"-database", "x", "-h", "-bogus"},
  };
  for (const Arguments& arguments : cases) {
    SCOPED_TRACE(describe(arguments));
    ParseOutcome outcome = parse_options(arguments);
    EXPECT_EQ(outcome.status, ParseStatus::help);
    EXPECT_EQ(outcome.message, "");
  }
}

TEST_F(OptionsTest, VersionIsAskedForByVersionAlone) {
  struct Case {
    Arguments arguments;
    ParseStatus status;
  };
  const Case cases[] = {
      {{"-version"}, ParseStatus::version},
      {{"--version"}, ParseStatus::version},
      // Like -h, it takes no value, and one after "=" changes nothing.
      {{"-version=yes"}, ParseStatus::version},
      {{"-database", "x", "-version", "-bogus"}, ParseStatus::version},
      // The first request wins; an option error before it is reported.
      {{"-version", "-h"}, ParseStatus::version},
      {{"-h", "-version"}, ParseStatus::help},
      {{"-bogus", "-version"}, ParseStatus::refused},
      // After the options, it is an argument like any other.
      {{"-database", "x", "--", "-version"}, ParseStatus::parsed},
      // The value of an option, whatever it looks like.
      {{"-database", "-version"}, ParseStatus::parsed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.arguments));
    reset_options_to_defaults();
    EXPECT_EQ(parse_options(c.arguments).status, c.status);
  }
}

TEST(OptionsVersionTest, NamesTheProgramItsVersionAndTheCommitWhenThereIsOne) {
  const std::string line = version_text();
  EXPECT_THAT(line, testing::MatchesRegex("vandrel [0-9]+\\.[0-9]+\\.[0-9]+( \\([0-9a-f]{7,40}(-dirty)?\\))?\n"));
}

struct RefusedCase {
  Arguments arguments;
  std::string message;
};

TEST_F(OptionsTest, RefusesWithTheMessageOfTheFirstBadArgument) {
  const RefusedCase cases[] = {
      {{"-database"}, "flag needs an argument: -database"},
      {{"-cpucores", "2", "--timeout"}, "flag needs an argument: -timeout"},
      // Names are case-sensitive; "help" and "h" only in lower case.
      {{"-Database=files"}, "flag provided but not defined: -Database"},
      {{"-HELP"}, "flag provided but not defined: -HELP"},
      {{"-Version"}, "flag provided but not defined: -Version"},
      {{"-v"}, "flag provided but not defined: -v"},
      {{"--nosuch=1", "-database"}, "flag provided but not defined: -nosuch"},
      // Three dashes, or "=" straight after the dashes.
      {{"---database", "files"}, "bad flag syntax: ---database"},
      {{"-=files"}, "bad flag syntax: -=files"},
      {{"--=files"}, "bad flag syntax: --=files"},
      {{"---"}, "bad flag syntax: ---"},
      // Values that their kind refuses, written with %q.
      {{"-cpucores", "1.5"}, "invalid value \"1.5\" for flag -cpucores: parse error"},
      {{"-cpucores="}, "invalid value \"\" for flag -cpucores: parse error"},
      {{"-cpucores", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -cpucores: value out of range"},
      {{"-timeout", "30"}, "invalid value \"30\" for flag -timeout: parse error"},
      {{"-timeout", "10 s"}, "invalid value \"10 s\" for flag -timeout: parse error"},
      {{"-timeout=1h\n"}, "invalid value \"1h\\n\" for flag -timeout: parse error"},
      {{"-drain", "30"}, "invalid value \"30\" for flag -drain: parse error"},
      {{"-drain="}, "invalid value \"\" for flag -drain: parse error"},
      {{"-drain", "soon"}, "invalid value \"soon\" for flag -drain: parse error"},
      {{"-chunkreads", "Lookup"}, "invalid value \"Lookup\" for flag -chunkreads: must be auto, cursor or lookup"},
      {{"-chunkreads="}, "invalid value \"\" for flag -chunkreads: must be auto, cursor or lookup"},
      {{"-validators", "std"}, "invalid value \"std\" for flag -validators: must be bare or standard"},
      {{"-uploads", "Untrusted"}, "invalid value \"Untrusted\" for flag -uploads: must be trusted or untrusted"},
      {{"-linkmaxage", "7d"}, "invalid value \"7d\" for flag -linkmaxage: parse error"},
      {{"-keeprecords", "10"}, "invalid value \"10\" for flag -keeprecords: parse error"},
      {{"-keeprecords"}, "flag needs an argument: -keeprecords"},
      {{"-urifile"}, "flag needs an argument: -urifile"},
      {{"-drain"}, "flag needs an argument: -drain"},
      {{"--cpucores", "\"4\""}, "invalid value \"\\\"4\\\"\" for flag -cpucores: parse error"},
      {{"-cpucores", "x", "-bogus"}, "invalid value \"x\" for flag -cpucores: parse error"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(describe(c.arguments));
    ParseOutcome outcome = parse_options(c.arguments);
    EXPECT_EQ(outcome.status, ParseStatus::refused);
    EXPECT_EQ(outcome.message, c.message);
  }
}

// ---- Integer values -------------------------------------------------------------

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

struct IntegerCase {
  std::string text;
  int64_t value;
};

TEST(OptionsIntegerTest, ReadsEveryBaseAndSign) {
  const IntegerCase cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+3", 3},
      {"42", 42},
      {"-42", -42},
      {"0x10", 16},
      {"0X1f", 31},
      {"0xAbC", 0xabc},
      {"-0x10", -16},
      {"0o17", 15},
      {"0O17", 15},
      {"0b101", 5},
      {"0B11", 3},
      {"010", 8},
      {"00", 0},
      {"1_000", 1000},
      {"0_7", 7},
      {"0x_1F", 31},
      {"0b_1_0", 2},
      {"9223372036854775807", kInt64Max},
      {"-9223372036854775808", kInt64Min},
      {"0x7fffffffffffffff", kInt64Max},
      {"-0x8000000000000000", kInt64Min},
      {"0b" + std::string(63, '1'), kInt64Max},
      {"9_223_372_036_854_775_807", kInt64Max},
  };
  for (const IntegerCase& c : cases) {
    SCOPED_TRACE(c.text);
    Result<int64_t> parsed = parse_int64(c.text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(*parsed, c.value);
  }
}

struct RefusedIntegerCase {
  std::string text;
  std::string_view reason;
};

TEST(OptionsIntegerTest, RefusesMalformedAndOutOfRangeValues) {
  const RefusedIntegerCase cases[] = {
      {"", kIntegerParseError},
      {"+", kIntegerParseError},
      {"-", kIntegerParseError},
      {"+-1", kIntegerParseError},
      {"--1", kIntegerParseError},
      {"1.5", kIntegerParseError},
      {" 1", kIntegerParseError},
      {"1 ", kIntegerParseError},
      {"1e3", kIntegerParseError},
      {"12a", kIntegerParseError},
      {"08", kIntegerParseError},
      {"0x", kIntegerParseError},
      {"0x_", kIntegerParseError},
      {"0xg", kIntegerParseError},
      {"0b2", kIntegerParseError},
      {"0o8", kIntegerParseError},
      {"_1", kIntegerParseError},
      {"1_", kIntegerParseError},
      {"1__0", kIntegerParseError},
      {"0x1_", kIntegerParseError},
      {"+_1", kIntegerParseError},
      // An underscore out of place is refused even when the digits would overflow int64
      // (but not 64 unsigned bits, which is checked digit by digit).
      {"9223372036854775808_", kIntegerParseError},
      {"9223372036854775808", kValueOutOfRange},
      {"-9223372036854775809", kValueOutOfRange},
      {"18446744073709551616", kValueOutOfRange},
      {"0x8000000000000000", kValueOutOfRange},
      {"9_223_372_036_854_775_808", kValueOutOfRange},
      // Overflow is found before the malformed character after it.
      {"99999999999999999999x", kValueOutOfRange},
  };
  for (const RefusedIntegerCase& c : cases) {
    SCOPED_TRACE(c.text);
    Result<int64_t> parsed = parse_int64(c.text);
    ASSERT_FALSE(parsed.ok()) << *parsed;
    EXPECT_EQ(parsed.error().message, c.reason);
  }
}

// ---- The usage listing -----------------------------------------------------------

constexpr std::string_view kUsageOfDotSlashVandrel =
    "Usage of ./vandrel:\n"
    "  -accesslog string\n"
    "    \tfile to log each request to (- for standard output)\n"
    "  -bucket string\n"
    "    \tGridFS bucket (default \"fs\")\n"
    "  -cache int\n"
    "    \tMiB of file chunks kept for reuse (0 or less: none) (default 256)\n"
    "  -chunkreads string\n"
    "    \thow file chunks are read: auto, cursor or lookup (default \"auto\")\n"
    "  -cpucores int\n"
    "    \tcpu cores to use (default 1)\n"
    "  -database string\n"
    "    \tGridFS database\n"
    "  -drain duration\n"
    "    \ttime to finish requests after SIGQUIT (default 30s)\n"
    "  -keeprecords duration\n"
    "    \ttime a found file record is used without asking the database again (0: every request asks)\n"
    "  -linkkeys string\n"
    "    \tfile of keys that sign links; every file then needs a signed link\n"
    "  -linkmaxage duration\n"
    "    \tlargest lifetime of a signed link (default 168h0m0s)\n"
    "  -listen string\n"
    "    \tlisten adress:port (default \":8080\")\n"
    "  -metrics string\n"
    "    \tlisten address:port of the /metrics page\n"
    "  -mimetypes string\n"
    "    \tmime.types file that types files stored without one by name\n"
    "  -timeout duration\n"
    "    \tQuery timeout (default 10s)\n"
    "  -uploads string\n"
    "    \ttrusted, or untrusted: no sniffing, and pages, SVG and XML sandboxed as downloads (default \"trusted\")\n"
    "  -uri string\n"
    "    \tMongoDB connection URI (default \"mongodb://127.0.0.1:27017\")\n"
    "  -urifile string\n"
    "    \tfile that holds the MongoDB connection URI, in place of -uri\n"
    "  -validators string\n"
    "    \tentity tags and dates: bare or standard (quoted tag, Last-Modified) (default \"bare\")\n";

TEST(OptionsUsageTest, ListsTheOptionsSortedByName) { EXPECT_EQ(usage_text("./vandrel"), kUsageOfDotSlashVandrel); }

TEST(OptionsUsageTest, HeadingNamesTheProgramAsInvoked) {
  const std::string_view names[] = {"vandrel", "/usr/local/bin/vandrel", "../bin/vandrel", "a b"};
  for (std::string_view name : names) {
    std::string usage = usage_text(name);
    std::string heading = "Usage of " + std::string(name) + ":\n";
    EXPECT_EQ(usage.substr(0, heading.size()), heading);
    EXPECT_EQ(usage.substr(heading.size()), kUsageOfDotSlashVandrel.substr(kUsageOfDotSlashVandrel.find('\n') + 1));
  }
}

TEST_F(OptionsTest, UsageShowsTheDefaultsNotTheCurrentValues) {
  ASSERT_EQ(parse_options(Arguments{"-cpucores", "7", "-listen", ":1"}).status, ParseStatus::parsed);
  EXPECT_EQ(usage_text("./vandrel"), kUsageOfDotSlashVandrel);
}

// ---- The process: status, standard error, nothing on standard output --------------

// Runs parse_command_line_or_exit on `arguments` (the program's name first) with
// standard output sent to standard error, so that anything written to standard
// output would show in what the death test compares.
void run_command_line(Arguments arguments) {
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  dup2(STDERR_FILENO, STDOUT_FILENO);
  parse_command_line_or_exit(static_cast<int>(arguments.size()), argv.data());
}

using OptionsDeathTest = OptionsTest;

TEST_F(OptionsDeathTest, HelpWritesTheListingAndExitsWithZero) {
  EXPECT_EXIT(run_command_line({"./vandrel", "-h"}), testing::ExitedWithCode(0),
              testing::Eq(std::string(kUsageOfDotSlashVandrel)));
  EXPECT_EXIT(run_command_line({"/opt/vandrel", "--help"}), testing::ExitedWithCode(0),
              testing::Eq(usage_text("/opt/vandrel")));
}

// Standard output is sent to standard error in run_command_line, so the version
// line shows in what the death test compares.
TEST_F(OptionsDeathTest, VersionWritesItsLineAndExitsWithZero) {
  EXPECT_EXIT(run_command_line({"./vandrel", "-version"}), testing::ExitedWithCode(0), testing::Eq(version_text()));
  EXPECT_EXIT(run_command_line({"./vandrel", "--version"}), testing::ExitedWithCode(0), testing::Eq(version_text()));
}

TEST_F(OptionsDeathTest, AnOptionErrorWritesItsMessageAndTheListingAndExitsWithTwo) {
  EXPECT_EXIT(run_command_line({"./vandrel", "-cpucores", "1.5"}), testing::ExitedWithCode(2),
              testing::Eq("invalid value \"1.5\" for flag -cpucores: parse error\n" +
                          std::string(kUsageOfDotSlashVandrel)));
  EXPECT_EXIT(run_command_line({"./vandrel", "-database"}), testing::ExitedWithCode(2),
              testing::Eq("flag needs an argument: -database\n" + std::string(kUsageOfDotSlashVandrel)));
}

TEST_F(OptionsTest, ACommandLineThatParsesReturnsWithTheValuesStored) {
  Arguments arguments{"./vandrel", "-database", "files", "-cpucores", "2"};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  parse_command_line_or_exit(static_cast<int>(arguments.size()), argv.data());
  EXPECT_EQ(flags::database, "files");
  EXPECT_EQ(flags::cpucores, 2);
}

TEST_F(OptionsTest, AnEmptyArgumentVectorKeepsTheDefaults) {
  char* argv[] = {nullptr};
  parse_command_line_or_exit(0, argv);
  EXPECT_EQ(current_values(), Values{});
}

}  // namespace
}  // namespace vandrel
