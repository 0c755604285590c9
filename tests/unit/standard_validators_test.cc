// The standard validators: If-None-Match lists, If-Modified-Since and If-Range,
// against files whose upload dates carry milliseconds.
#include "web/standard_validators.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vandrel::web {
namespace {

const std::string kTag = "5f1d7a2b9c8e4f0012345678_d41d8cd98f00b204e9800998ecf8427e";
// Shares the part before the underscore with kTag, so a comparison that stopped there would
// wrongly match.
const std::string kOtherTag = "5f1d7a2b9c8e4f0012345678_00000000000000000000000000000000";
// 2024-05-01T12:00:00.750Z: Last-Modified is the second before the fraction.
constexpr std::int64_t kUploadMs = 1714564800750;
constexpr std::string_view kLastModified = "Wed, 01 May 2024 12:00:00 GMT";
// 1969-12-31T23:59:59.500Z, before the epoch: the second still rounds down.
constexpr std::int64_t kOldUploadMs = -500;

// The three files share one tag and differ in date, so a different result between them comes from
// the date alone.
const FileValidators kFile{kTag, kUploadMs};
const FileValidators kOldFile{kTag, kOldUploadMs};
const FileValidators kUndated{kTag, std::nullopt};

// Keeps the fields in the order given and allows repeated names, which the case of a list over two
// fields needs.
http::Request request_with(std::vector<http::HeaderField> fields) {
  http::Request request;
  request.method = "GET";
  request.fields = std::move(fields);
  return request;
}

// The tag as a header carries it; kTag itself is bare, and the tests use both forms.
std::string quoted(const std::string& tag) { return "\"" + tag + "\""; }

// Milliseconds 000, 750 and 999 of one second give the same date. For -500 the second must round
// down to -1, which is 23:59:59 in 1969; cutting toward zero would give 1970.
TEST(StandardValidators, QuotedTagAndLastModified) {
  EXPECT_EQ(quoted_tag(kTag), quoted(kTag));
  EXPECT_EQ(last_modified_date(kFile), kLastModified);
  EXPECT_EQ(last_modified_date(kOldFile), "Wed, 31 Dec 1969 23:59:59 GMT");
  EXPECT_EQ(last_modified_date(FileValidators{kTag, 1714564800000}), kLastModified);
  EXPECT_EQ(last_modified_date(FileValidators{kTag, 1714564800999}), kLastModified);
  EXPECT_EQ(last_modified_date(kUndated), std::nullopt);
  // Upload dates beyond a system_clock time point, and beyond four-digit years.
  EXPECT_EQ(last_modified_date(FileValidators{kTag, -62135596800000 + 1}), "Mon, 01 Jan 0001 00:00:00 GMT");
  // The last millisecond of the year 9999 still has a date, and the next one has none. The case of
  // -62167219200001 is one millisecond before the year 0, and the two INT64 limits check that
  // extreme values give no date either.
  EXPECT_EQ(last_modified_date(FileValidators{kTag, 253402300799999}), "Fri, 31 Dec 9999 23:59:59 GMT");
  EXPECT_EQ(last_modified_date(FileValidators{kTag, 253402300800000}), std::nullopt);
  EXPECT_EQ(last_modified_date(FileValidators{kTag, -62167219200001}), std::nullopt);
  EXPECT_EQ(last_modified_date(FileValidators{kTag, INT64_MIN}), std::nullopt);
  EXPECT_EQ(last_modified_date(FileValidators{kTag, INT64_MAX}), std::nullopt);
}

TEST(StandardValidators, NotModified) {
  struct Case {
    const char* what;
    FileValidators file;
    std::vector<http::HeaderField> fields;
    bool not_modified;
  };
  // The upload was at 12:00:00.750, so an echoed 12:00:00 matches only if the fraction is dropped
  // before comparing. A later date also counts as not modified, while an unreadable date or a file
  // without one leaves the condition unmet. In the longest list, the comma inside "a,b" belongs to
  // that tag and does not split it. When both fields are present the tag decides, in either
  // direction.
  const Case cases[] = {
      {"no condition", kFile, {}, false},
      // If-Modified-Since against the upload date cut to the second.
      {"the Last-Modified date echoed", kFile, {{"If-Modified-Since", std::string(kLastModified)}}, true},
      {"a second earlier", kFile, {{"If-Modified-Since", "Wed, 01 May 2024 11:59:59 GMT"}}, false},
      {"a day later", kFile, {{"If-Modified-Since", "Thu, 02 May 2024 12:00:00 GMT"}}, true},
      {"the RFC 850 form", kFile, {{"if-modified-since", "Wednesday, 01-May-24 12:00:00 GMT"}}, true},
      {"the asctime form", kFile, {{"If-Modified-Since", "Wed May  1 12:00:00 2024"}}, true},
      {"no date", kFile, {{"If-Modified-Since", "yesterday"}}, false},
      {"a date in lower case", kFile, {{"If-Modified-Since", "wed, 01 may 2024 12:00:00 gmt"}}, false},
      {"a file without a date", kUndated, {{"If-Modified-Since", "Thu, 02 May 2024 12:00:00 GMT"}}, false},
      {"before 1970, that second", kOldFile, {{"If-Modified-Since", "Wed, 31 Dec 1969 23:59:59 GMT"}}, true},
      {"before 1970, a second earlier", kOldFile, {{"If-Modified-Since", "Wed, 31 Dec 1969 23:59:58 GMT"}}, false},
      // If-None-Match by the weak comparison, over the whole list.
      {"the quoted tag", kFile, {{"If-None-Match", quoted(kTag)}}, true},
      {"the bare tag", kFile, {{"If-None-Match", kTag}}, true},
      {"the weak tag", kFile, {{"If-None-Match", "W/" + quoted(kTag)}}, true},
      {"a list that holds it", kFile, {{"If-None-Match", quoted(kOtherTag) + ", W/\"a,b\" ," + quoted(kTag)}}, true},
      {"a list of bare tags", kFile, {{"If-None-Match", kOtherTag + "," + kTag}}, true},
      {"a list over two fields", kFile, {{"If-None-Match", quoted(kOtherTag)}, {"If-None-Match", quoted(kTag)}}, true},
      {"a list without it", kFile, {{"If-None-Match", quoted(kOtherTag) + ", \"x\""}}, false},
      {"the tag inside another's quotes", kFile, {{"If-None-Match", "\"x" + kTag + "\""}}, false},
      {"an unpaired quote", kFile, {{"If-None-Match", "\"" + kTag}}, false},
      {"a weak prefix with nothing after it", kFile, {{"If-None-Match", "\"x\", W/"}}, false},
      {"*", kFile, {{"If-None-Match", "*"}}, true},
      {"* for a file without a date", kUndated, {{"If-None-Match", " * "}}, true},
      {"an empty value", kFile, {{"If-None-Match", ""}}, false},
      // With If-None-Match, If-Modified-Since is not looked at.
      {"a stale tag and a current date", kFile,
       {{"If-None-Match", quoted(kOtherTag)}, {"If-Modified-Since", std::string(kLastModified)}}, false},
      {"a current tag and a stale date", kFile,
       {{"If-None-Match", quoted(kTag)}, {"If-Modified-Since", "Mon, 01 Jan 2024 00:00:00 GMT"}}, true},
  };
  for (const Case& c : cases) {
    // The fields go through a whole request, so the lookup of names regardless of case and the
    // joining of repeated fields are tested too.
    EXPECT_EQ(not_modified(request_with(c.fields), c.file), c.not_modified) << c.what;
  }
}

// Stricter than NotModified in two ways. A date has to equal the Last-Modified second, so 12:00:01
// fails here although If-Modified-Since accepts a later date; and a weak tag fails although
// If-None-Match accepts it. Spaces around a date are ignored, and a bare tag is accepted like a
// quoted one. A file without a date can still match by its tag.
TEST(StandardValidators, IfRange) {
  struct Case {
    FileValidators file;
    std::string value;
    bool holds;
  };
  const Case cases[] = {
      {kFile, std::string(kLastModified), true},
      {kFile, " " + std::string(kLastModified) + " ", true},
      {kFile, "Wednesday, 01-May-24 12:00:00 GMT", true},
      {kFile, "Wed, 01 May 2024 12:00:01 GMT", false},  // a date must be the one that went out
      {kFile, "Wed, 01 May 2024 11:59:59 GMT", false},
      {kOldFile, "Wed, 31 Dec 1969 23:59:59 GMT", true},
      {kOldFile, "Thu, 01 Jan 1970 00:00:00 GMT", false},
      {kUndated, std::string(kLastModified), false},
      {kFile, quoted(kTag), true},
      {kFile, kTag, true},
      {kUndated, quoted(kTag), true},
      {kFile, "W/" + quoted(kTag), false},  // If-Range takes a strong tag only
      {kFile, quoted(kOtherTag), false},
      {kFile, "", false},
  };
  for (const Case& c : cases) {
    // if_range_holds() takes the field's value directly, so no request is built here.
    EXPECT_EQ(if_range_holds(c.value, c.file), c.holds) << c.value;
  }
}

}  // namespace
}  // namespace vandrel::web
