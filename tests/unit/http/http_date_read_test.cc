// Reading HTTP dates in their three forms.
#include "http/http_date_read.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vandrel::http {
namespace {

using namespace std::chrono;

// Counts from 1970-01-01 00:00:00 UTC, negative before it: one second earlier gives -1.
std::int64_t seconds_of(sys_seconds when) { return when.time_since_epoch().count(); }

TEST(HttpDateReadTest, ReadsEachForm) {
  // Built from calendar parts rather than by the reader under test; it comes to 784111777.
  const std::int64_t example = seconds_of(sys_days{1994y / November / 6} + 8h + 49min + 37s);
  struct Case {
    std::string_view text;
    // Empty when the text must be refused. Zero cannot stand for that, as it is the valid time of
    // 1 January 1970.
    std::optional<std::int64_t> seconds;
  };
  // Two-digit years are read into a century: 94 as 1994, 70 as 1970, 00 as 2000. In the form
  // without a comma a one-digit day is padded with a blank, so "Nov  6" is read and "Nov 6"
  // refused. 29 February 2000 exists because 2000 is divisible by 400.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", example},
      {"Sunday, 06-Nov-94 08:49:37 GMT", example},
      {"Sun Nov  6 08:49:37 1994", example},
      {" Sun, 06 Nov 1994 08:49:37 GMT\t", example},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
      {"Tue, 29 Feb 2000 23:59:59 GMT", seconds_of(sys_days{2000y / February / 29} + 23h + 59min + 59s)},
      {"Saturday, 01-Jan-00 00:00:00 GMT", seconds_of(sys_days{2000y / January / 1})},
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      {"Tue Nov 16 08:49:37 1994", seconds_of(sys_days{1994y / November / 16} + 8h + 49min + 37s)},
      // The day name is not checked against the date.
      {"Mon, 06 Nov 1994 08:49:37 GMT", example},
      // Not dates.
      {"", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT x", std::nullopt},
      {"sun, 06 nov 1994 08:49:37 gmt", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 30 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
  };
  for (const Case& c : cases) {
    // Compares optionals, so a refused text never equals a time, not even second 0.
    EXPECT_EQ(read_http_date(c.text), c.seconds) << c.text;
  }
}

}  // namespace
}  // namespace vandrel::http
