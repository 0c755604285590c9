// Path cleaning, redirect texts and percent decoding of request paths.
#include "http/path_clean.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vandrel::http {
namespace {

struct CleanCase {
  std::string_view path;
  std::string_view cleaned;
};

TEST(PathCleanTest, CleansPathsLikeTheRouter) {
  const CleanCase cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"a/", "/a/"},
      {"/ping", "/ping"},
      {"/a/../ping", "/ping"},
      {"//x", "/x"},
      {"/x/./y", "/x/y"},
      {"/x//", "/x/"},
      {"/x///y", "/x/y"},
      {"/..", "/"},
      {"/../..", "/"},
      {"/../a", "/a"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/a/b/../", "/a/"},
      {"/a/b/..", "/a"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/.", "/"},
      {"./", "/"},
      {"/a/b/c/../../d", "/a/d"},
      {"/.../x", "/.../x"},
      {"/..a/b.", "/..a/b."},
      {"/5f0c1e2a3b4c5d6e7f809102/report.pdf", "/5f0c1e2a3b4c5d6e7f809102/report.pdf"},
      {"/id//name with blank", "/id/name with blank"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_path(c.path), c.cleaned) << "path: \"" << c.path << '"';
  }
}

TEST(PathCleanTest, CleanPathsAreFixedPoints) {
  for (std::string_view path : {"/", "/a/", "/a/b", "/ping", "/x/y/"}) {
    EXPECT_EQ(clean_path(path), path);
  }
}

struct LocationCase {
  std::string_view path;
  std::string_view query;
  std::string_view location;
};

TEST(PathCleanTest, RedirectLocationJoinsPathAndQueryAndEscapes) {
  const LocationCase cases[] = {
      {"/ping", "", "/ping"},
      {"/x/y", "q=1", "/x/y?q=1"},
      {"/x/y", "a=1&b=2;c", "/x/y?a=1&b=2;c"},
      {"/caf\xC3\xA9", "", "/caf%C3%A9"},
      {"/x", "name=\xC3\xA9t\xC3\xA9", "/x?name=%C3%A9t%C3%A9"},
      {"/a b/c", "", "/a%20b/c"},
      {"/what?/100%", "", "/what%3F/100%25"},
      {"/a-_.~$&+,:;=@/b", "", "/a-_.~$&+,:;=@/b"},
      {"/x", "a b", "/x?a b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redirect_location(c.path, c.query), c.location) << "path: \"" << c.path << '"';
  }
}

TEST(PathCleanTest, RedirectBodyIsAnEscapedAnchor) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/ping", "<a href=\"/ping\">Moved Permanently</a>.\n\n"},
      {"/x/y?q=1", "<a href=\"/x/y?q=1\">Moved Permanently</a>.\n\n"},
      {"/x?a=1&b='<\">'",
       "<a href=\"/x?a=1&amp;b=&#39;&lt;&#34;&gt;&#39;\">Moved Permanently</a>.\n\n"},
  };
  for (const auto& [location, body] : cases) {
    EXPECT_EQ(redirect_body(location), body);
  }
}

TEST(PathCleanTest, PercentDecodingDecodesEscapes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"/plain/path", "/plain/path"},
      {"/a%20b", "/a b"},
      {"/a+b", "/a+b"},
      {"/%2e%2E/x", "/../x"},
      {"/a%2Fb", "/a/b"},
      {"/caf%C3%A9", "/caf\xC3\xA9"},
      {"/%25", "/%"},
      {"%41%7a", "Az"},
  };
  for (const auto& [raw, decoded] : cases) {
    auto result = percent_decode_path(raw);
    ASSERT_TRUE(result.ok()) << "raw: \"" << raw << "\": " << result.error().message;
    EXPECT_EQ(*result, decoded);
  }
}

TEST(PathCleanTest, PercentDecodingRejectsBrokenEscapes) {
  for (std::string_view raw : {"%", "/a%", "/a%2", "/a%zz", "/a%g0", "/a%0g/b", "/%%41"}) {
    auto result = percent_decode_path(raw);
    ASSERT_FALSE(result.ok()) << "raw: \"" << raw << '"';
    EXPECT_NE(result.error().message.find("invalid URL escape"), std::string::npos);
  }
}

}  // namespace
}  // namespace vandrel::http
