// Reading If-None-Match: which values name a file and digest, and which decline.
#include "web/entity_tag.h"

#include <gtest/gtest.h>

namespace vandrel::web {
namespace {

constexpr std::string_view kId = "5f1d7a2b9c8e4f0012345678";

TEST(EntityTag, IsIdUnderscoreDigestWithoutQuotes) {
  EXPECT_EQ(entity_tag(kId, "d41d8cd98f00b204e9800998ecf8427e"), "5f1d7a2b9c8e4f0012345678_d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(entity_tag(kId, ""), "5f1d7a2b9c8e4f0012345678_");
}

TEST(EntityTag, IfNoneMatchValues) {
  struct Case {
    std::string value;
    bool names_a_file;
    std::string digest;
  };
  const std::string id(kId);
  const Case cases[] = {
      {id + "_abc", true, "abc"},
      {"5F1D7A2B9C8E4F0012345678_abc", true, "abc"},  // upper-case id reads as the same id
      {id + "_", true, ""},
      {"\"" + id + "_abc\"", true, "abc"},
      {"W/\"" + id + "_abc\"", true, "abc"},
      {"W/" + id + "_abc", true, "abc"},
      {id + "_abc, " + id + "_def", false, ""},  // two tags: more than one "_"
      {"\"x\", " + id + "_abc", false, ""},      // another tag before it spoils the id piece
      {id + "_abc, \"x\"", true, "abc, \"x\""},  // one after it stays in the digest piece
      {"*", false, ""},
      {"", false, ""},
      {id, false, ""},
      {id + "_a_b", false, ""},
      {"0x" + id.substr(2) + "_abc", false, ""},
      {"\"" + id + "_abc", false, ""},  // an unpaired quote is not taken off
  };
  for (const Case& c : cases) {
    auto pieces = read_if_none_match(c.value);
    ASSERT_EQ(pieces.has_value(), c.names_a_file) << c.value;
    if (!pieces) continue;
    EXPECT_EQ(store::to_hex(pieces->id), id) << c.value;
    EXPECT_EQ(pieces->digest, c.digest) << c.value;
  }
}

}  // namespace
}  // namespace vandrel::web
