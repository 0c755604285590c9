// quote: texts between double quotes with special characters escaped.
#include "common/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace vandrel {
namespace {

struct QuoteCase {
  std::string text;
  std::string quoted;
};

// Builds a text from bytes that may include NUL.
std::string bytes(std::initializer_list<unsigned char> values) { return std::string(values.begin(), values.end()); }

TEST(QuoteTest, EscapesQuotesBackslashesAndNonPrintableCharacters) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"1.5", R"("1.5")"},
      {"mongodb://127.0.0.1:27017", R"("mongodb://127.0.0.1:27017")"},
      {" ~", R"(" ~")"},
      // Always backslashed.
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      // Controls with a short escape.
      {"a\nb", R"("a\nb")"},
      {"\t", R"("\t")"},
      {"\a\b\f\r\v", R"("\a\b\f\r\v")"},
      // Other controls and DEL, as two hexadecimal digits.
      {bytes({0x00}), R"("\x00")"},
      {"\x01", R"("\x01")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      // Bytes that are not valid UTF-8, one escape per byte.
      {"\xff", R"("\xff")"},
      {"a\xff" "b", R"("a\xffb")"},
      {"\xc3", R"("\xc3")"},                        // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},        // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\x80\xbf", R"("\x80\xbf")"},                // stray continuation bytes
      // Printable characters beyond ASCII are kept as they are.
      {"caf\u00e9", "\"caf\u00e9\""},
      {"\u65e5\u672c", "\"\u65e5\u672c\""},
      {"\u00b5s", "\"\u00b5s\""},
      {"\U0001f600", "\"\U0001f600\""},
      {"\ufffd", "\"\ufffd\""},  // the replacement character itself is valid
      // Non-printable code points: other spaces, C1 controls, format characters,
      // private use and unassigned code points.
      {"\u00a0", R"("\u00a0")"},
      {"\u0085", R"("\u0085")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u200b", R"("\u200b")"},
      {"\u2028", R"("\u2028")"},
      {"\ufeff", R"("\ufeff")"},
      {"\ue000", R"("\ue000")"},
      {"\U000e0001", R"("\U000e0001")"},
      {"\U0010ffff", R"("\U0010ffff")"},
      // Everything together.
      {"1h\n\"x\"\\\xfe\u00e9\u200b", R"("1h\n\"x\"\\\xfe)" "\u00e9" R"(\u200b")"},
  };
  for (const QuoteCase& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(quote(c.text), c.quoted);
  }
}

}  // namespace
}  // namespace vandrel
