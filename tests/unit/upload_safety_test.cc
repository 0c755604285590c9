// The fields of untrusted uploads: which types run in a browser, and the file name
// of the download in RFC 6266 and RFC 5987 form.
#include "web/upload_safety.h"

#include <gtest/gtest.h>

#include "observe/link_signature_mask.h"

namespace vandrel::web {
namespace {

// Case, surrounding spaces and parameters after ";" are ignored. The "+xml" suffix counts only
// with a type before it, and the match is on the whole name, so "text/htmlx" is not taken for
// "text/html".
TEST(UploadSafetyTest, TypesThatRunInABrowser) {
  for (std::string_view type : {"text/html", "TEXT/HTML; charset=utf-8", " text/html ", "application/xhtml+xml",
                                "image/svg+xml", "text/xml", "application/xml", "application/rss+xml", "text/xsl"}) {
    EXPECT_TRUE(runs_in_browser(type)) << type;
  }
  for (std::string_view type : {"", "text/plain", "image/png", "application/pdf", "application/json", "+xml",
                                "text/htmlx", "application/octet-stream"}) {
    EXPECT_FALSE(runs_in_browser(type)) << type;
  }
}

// An apostrophe is encoded because it separates the charset and language from the name in this
// form. CR and LF become %0D%0A, so a name cannot end the header line. Non-ASCII text is encoded
// byte by byte: C3 A9 becomes %C3%A9.
TEST(UploadSafetyTest, TheDownloadsNameIsPercentEncodedUtf8) {
  EXPECT_EQ(attachment_disposition(""), "attachment");
  EXPECT_EQ(attachment_disposition("report.html"), "attachment; filename*=UTF-8''report.html");
  EXPECT_EQ(attachment_disposition("a b\"c;d'e%.svg"), "attachment; filename*=UTF-8''a%20b%22c%3Bd%27e%25.svg");
  EXPECT_EQ(attachment_disposition("d\xc3\xa9j\xc3\xa0/vu\r\n.xml"),
            "attachment; filename*=UTF-8''d%C3%A9j%C3%A0%2Fvu%0D%0A.xml");
}

// The parameter name must be exactly "s", so "ss" and "xs" stay. Each match is masked, even an
// empty one, up to the next "&", space or end of line.
TEST(LinkSignatureMaskTest, TheAccessLogKeepsEveryPartOfTheLineButTheSignature) {
  struct Case {
    std::string_view line;
    std::string_view masked;
  };
  const Case cases[] = {
      {"GET /5f3c/a.pdf?e=1&k=k1&s=SIGNATURE HTTP/1.1", "GET /5f3c/a.pdf?e=1&k=k1&s=... HTTP/1.1"},
      {"GET /5f3c/a.pdf?s=SIG&e=1&s=TWO HTTP/1.0", "GET /5f3c/a.pdf?s=...&e=1&s=... HTTP/1.0"},
      {"GET /a?ss=1&xs=2&s= HTTP/1.1", "GET /a?ss=1&xs=2&s=... HTTP/1.1"},
      {"GET /a?e=1&s=SIGNATURE", "GET /a?e=1&s=..."},
      {"GET /a HTTP/1.1", "GET /a HTTP/1.1"},
      {"GET /a?&& HTTP/1.1", "GET /a?&& HTTP/1.1"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(observe::mask_link_signature(c.line), c.masked) << c.line;
}

}  // namespace
}  // namespace vandrel::web
