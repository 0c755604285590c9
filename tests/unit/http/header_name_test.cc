// Header field names and values: canonical form, validity and cleaning.
#include "http/header_name.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace vandrel::http {
namespace {

using Case = std::pair<std::string_view, std::string_view>;

// A letter at the start or after a hyphen becomes upper case and every other letter lower case, so
// "ETag" turns into "Etag" and "Content-MD5" into "Content-Md5". Only a hyphen starts a word:
// "x_y" gives "X_y", and the "s" in "1st-try" stays small because the digit already holds the
// first place.
TEST(HeaderNameTest, CanonicalNameCapitalisesEachHyphenatedWord) {
  const Case cases[] = {
      {"ETag", "Etag"},
      {"etag", "Etag"},
      {"content-md5", "Content-Md5"},
      {"Content-MD5", "Content-Md5"},
      {"CONTENT-TYPE", "Content-Type"},
      {"x-content-type-options", "X-Content-Type-Options"},
      {"Date", "Date"},
      {"a--b", "A--B"},
      {"-x", "-X"},
      {"www-authenticate", "Www-Authenticate"},
      {"x_y", "X_y"},
      {"1st-try", "1st-Try"},
      {"", ""},
  };
  for (const auto& [name, canonical] : cases) {
    EXPECT_EQ(canonical_header_name(name), canonical) << "name: \"" << name << '"';
  }
}

// One byte outside the token set, even a trailing blank, leaves the whole name as it came, with no
// part of it capitalised.
TEST(HeaderNameTest, CanonicalNameLeavesInvalidNamesUnchanged) {
  for (std::string_view name : {"content type", "content-type ", "x\tname", "caf\xC3\xA9-name",
                                "a:b", "x(y)"}) {
    EXPECT_EQ(canonical_header_name(name), name);
  }
}

// The name with a NUL is given an explicit length of 3. Built from the bare literal, the view
// would stop at the NUL and test "a", which is valid.
TEST(HeaderNameTest, ValidNameIsANonEmptyToken) {
  const std::pair<std::string_view, bool> cases[] = {
      {"Host", true},
      {"X-Custom_Field.1", true},
      {"!#$%&'*+-.^_`|~", true},
      {"", false},
      {"Bad Name", false},
      {"Name:", false},
      {"a\"b", false},
      {"a/b", false},
      {"a\x7F", false},
      {"\xC3\xA9", false},
      {std::string_view("a\0b", 3), false},
  };
  for (const auto& [name, valid] : cases) {
    EXPECT_EQ(valid_header_name(name), valid) << "name: \"" << name << '"';
  }
}

// Values are looser than names: blanks at the edges and bytes from 0x80 up pass here, while the
// same "\xC3\xA9" is refused in a name.
TEST(HeaderNameTest, ValidValueForbidsControlsButTab) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"text/plain; charset=utf-8", true},
      {"a\tb", true},
      {"  spaced  ", true},
      {"caf\xC3\xA9 \xFF", true},
      {"a\rb", false},
      {"a\nb", false},
      {"a\x7F", false},
      {"\x01", false},
      {std::string_view("a\0b", 3), false},
  };
  for (const auto& [value, valid] : cases) {
    EXPECT_EQ(valid_header_value(value), valid) << "value: \"" << value << '"';
  }
}

// CR and LF are each replaced by a blank of their own, so "two\r\nlines" ends up with two blanks.
// Trimming has to count those new blanks too, or "\r\nvalue\r\n" would keep them at its ends.
TEST(HeaderNameTest, CleanValueReplacesLineBreaksAndTrimsBlanks) {
  const Case cases[] = {
      {"plain", "plain"},
      {"  padded \t", "padded"},
      {"\tinner  blanks stay ", "inner  blanks stay"},
      {"two\r\nlines", "two  lines"},
      {"a\nb\rc", "a b c"},
      {"\r\nvalue\r\n", "value"},
      {" \t\r\n ", ""},
      {"", ""},
  };
  for (const auto& [value, cleaned] : cases) {
    EXPECT_EQ(clean_header_value(value), cleaned) << "value: \"" << value << '"';
  }
}

}  // namespace
}  // namespace vandrel::http
