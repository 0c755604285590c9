// Media types that a stored text may name.
#include "http/media_type.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace vandrel::http {
namespace {

// Optional whitespace may surround the whole text and each semicolon, and an empty parameter, as
// in "text/css; ;a=b", is passed over.
TEST(MediaTypeTest, TypeSubtypeAndParametersAreValid) {
  for (std::string_view text : {"text/css", "image/svg+xml", "application/x-node", "text/html; charset=utf-8",
                                "text/html;charset=UTF-8", "text/plain ;  charset=\"utf-8\"", "a/b; x=\"q\\\"d\"",
                                " text/css ", "text/css;", "text/css; ;a=b", "text/plain; charset=\"\xC3\xA9\"",
                                "application/vnd.ms-excel", "x/y;a=1;b=2"}) {
    EXPECT_TRUE(valid_media_type(text)) << "text: \"" << text << '"';
  }
}

// Position decides: \xC3\xA9 passes inside a quoted value above but fails here in the type name.
TEST(MediaTypeTest, ControlBytesAndBrokenShapesAreNotTypes) {
  // "text/\x7F" and "css" are separate literals because a hex escape takes every hex digit after
  // it, and would swallow the c.
  for (std::string_view text : {"", " ", "text", "text/", "/css", "text/css/x", "text /css", "text/ css",
                                "text/css\x01", "text/\x7F" "css", "text/css\r\nX-Evil: 1", "text/css\n",
                                "text/css; charset", "text/css; charset=", "text/css; =utf-8",
                                "text/css; charset=\"utf-8", "text/css charset=utf-8", "t\xC3\xA9xt/css",
                                "text/css; a=b c", "text/css; a=\"\x7F\"", "{\"a\":1}"}) {
    EXPECT_FALSE(valid_media_type(text)) << "text: \"" << text << '"';
  }
  // The length of 9 keeps the NUL after the 8 characters of "text/css"; without it the view would
  // end there and be valid.
  EXPECT_FALSE(valid_media_type(std::string_view("text/css\0", 9)));
}

}  // namespace
}  // namespace vandrel::http
