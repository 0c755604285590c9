// Content sniffing: each signature, the HTML rules, the text rule and the
// 512-byte window.
#include "http/sniff.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace vandrel::http {
namespace {

using namespace std::literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kXml = "text/xml; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

struct SniffCase {
  std::string_view label;
  std::string body;
  std::string_view type;
};

void expect_types(const std::vector<SniffCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(sniff_content_type(c.body), c.type) << c.label;
  }
}

TEST(SniffTest, RecognisesEveryHtmlTag) {
  expect_types({
      {"doctype", "<!DOCTYPE HTML><html></html>", kHtml},
      {"html", "<HTML><body>x</body></HTML>", kHtml},
      {"head", "<HEAD>", kHtml},
      {"script", "<SCRIPT src=x>", kHtml},
      {"iframe", "<IFRAME src=x>", kHtml},
      {"h1", "<H1>Title</H1>", kHtml},
      {"div", "<DIV class=a>", kHtml},
      {"font", "<FONT size=2>", kHtml},
      {"table", "<TABLE>", kHtml},
      {"a", "<A href=x>", kHtml},
      {"style", "<STYLE>", kHtml},
      {"title", "<TITLE>", kHtml},
      {"b", "<B>bold</B>", kHtml},
      {"body", "<BODY>", kHtml},
      {"br", "<BR>", kHtml},
      {"p", "<P>para", kHtml},
      {"comment", "<!-- note -->", kHtml},
  });
}

TEST(SniffTest, HtmlTagsIgnoreCaseAndLeadingWhitespace) {
  expect_types({
      {"lower case", "<html><body></body></html>", kHtml},
      {"mixed case", "<HtMl lang=en>", kHtml},
      {"doctype lower", "<!doctype html>", kHtml},
      {"leading whitespace", " \t\r\n\f<html>", kHtml},
      {"followed by blank", "<p class=x>", kHtml},
  });
}

TEST(SniffTest, HtmlTagsNeedABlankOrClosingBracket) {
  expect_types({
      {"longer tag name", "<htmlx>", kText},
      {"tag at end of data", "<html", kText},
      {"newline after tag", "<html\n>", kText},
      {"prefix of a tag", "<bo>", kText},
      {"comment without blank", "<!---->", kText},
      {"vertical tab is not whitespace", "\v<html>", kBinary},
  });
}

TEST(SniffTest, RecognisesDocumentsAndByteOrderMarks) {
  expect_types({
      {"xml", "<?xml version=\"1.0\"?><a/>", kXml},
      {"xml after whitespace", "\n\n  <?xml version=\"1.0\"?>", kXml},
      {"pdf", "%PDF-1.7\n%\xE2\xE3\xCF\xD3", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0\n", "application/postscript"},
      {"pdf after whitespace is text", " %PDF-1.7", kText},
      {"utf-16be", "\xFE\xFF\0h\0i"s, "text/plain; charset=utf-16be"},
      {"utf-16le", "\xFF\xFEh\0i\0"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhello", kText},
  });
}

TEST(SniffTest, RecognisesImages) {
  expect_types({
      {"icon", "\0\0\1\0\1\0\x10\x10"s, "image/x-icon"},
      {"cursor", "\0\0\2\0\1\0\x20\x20"s, "image/x-icon"},
      {"bmp", "BM\x36\x04\0\0"s, "image/bmp"},
      {"gif87a", "GIF87a\x01\0\x01\0"s, "image/gif"},
      {"gif89a", "GIF89a\x01\0\x01\0"s, "image/gif"},
      {"webp", "RIFF\x24\x1A\0\0WEBPVP8 "s, "image/webp"},
      {"png", "\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
  });
}

TEST(SniffTest, RecognisesAudioAndVideo) {
  expect_types({
      {"basic audio", ".snd\0\0\0\x18"s, "audio/basic"},
      {"aiff", "FORM\x01\x02\x03\x04" "AIFFCOMM"s, "audio/aiff"},
      {"mp3 with id3", "ID3\x03\0\0\0\0\x0F\x76"s, "audio/mpeg"},
      {"ogg", "OggS\0\x02\0\0"s, "application/ogg"},
      {"midi", "MThd\0\0\0\x06\0\x01"s, "audio/midi"},
      {"avi", "RIFF\x10\x20\x30\x40" "AVI LIST"s, "video/avi"},
      {"wave", "RIFF\x10\x20\x30\x40WAVEfmt "s, "audio/wave"},
      {"webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81"s, "video/webm"},
      {"riff of another kind", "RIFF\x10\x20\x30\x40XXXX"s, kBinary},
  });
}

TEST(SniffTest, Mp4NeedsAnFtypBoxWithAnMp4Brand) {
  expect_types({
      {"major brand", "\0\0\0\x18" "ftypmp42\0\0\0\0isommp42"s, "video/mp4"},
      {"compatible brand", "\0\0\0\x18" "ftypisom\0\0\x02\0iso2mp41"s, "video/mp4"},
      {"brand only as minor version", "\0\0\0\x10" "ftypisommp41"s, kBinary},
      {"no mp4 brand", "\0\0\0\x14" "ftypqt  \0\0\0\0qt  "s, kBinary},
      {"box longer than data", "\0\0\0\x40" "ftypmp42\0\0\0\0"s, kBinary},
      {"box size not a multiple of four", "\0\0\0\x15" "ftypmp42\0\0\0\0isommp42\0"s, kBinary},
      {"too short", "\0\0\0\x08" "ftyp"s, kBinary},
  });
}

TEST(SniffTest, RecognisesFonts) {
  std::string eot_header = "\x9A\x12\0\0\x58\x11\0\0\x02\0\x02\0\x04\0\0\0\0\0\0\0\0\0\0\0\0\0"s;
  eot_header.resize(34, '\1');
  expect_types({
      {"embedded opentype", eot_header + "LP\x01\0"s, "application/vnd.ms-fontobject"},
      {"truetype", "\0\1\0\0\0\x0F\0\x80"s, "font/ttf"},
      {"opentype", "OTTO\0\x0B\0\x80"s, "font/otf"},
      {"collection", "ttcf\0\1\0\0"s, "font/collection"},
      {"woff", "wOFF\0\1\0\0"s, "font/woff"},
      {"woff2", "wOF2\0\1\0\0"s, "font/woff2"},
  });
}

TEST(SniffTest, RecognisesArchivesAndWasm) {
  expect_types({
      {"gzip", "\x1F\x8B\x08\0\0\0\0\0"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\0\0\0"s, "application/zip"},
      {"rar 4", "Rar!\x1A\x07\0\xCF"s, "application/x-rar-compressed"},
      {"rar 5", "Rar!\x1A\x07\1\0"s, "application/x-rar-compressed"},
      {"wasm", "\0asm\1\0\0\0"s, "application/wasm"},
  });
}

TEST(SniffTest, TextWithoutBinaryBytesIsPlainText) {
  expect_types({
      {"empty", "", kText},
      {"words", "hello, world\n", kText},
      {"whitespace only", " \t\r\n\f", kText},
      {"escape and form feed are text", "\x1B[1mbold\x1B[0m\f", kText},
      {"delete is text", "a\x7F", kText},
      {"utf-8 letters", "caf\xC3\xA9 \xE2\x82\xAC", kText},
      {"json", "{\"a\": [1, 2]}", kText},
  });
}

TEST(SniffTest, BinaryBytesMakeOctetStream) {
  expect_types({
      {"nul in text", "abc\0def"s, kBinary},
      {"low control", "\x01\x02\x03", kBinary},
      {"backspace", "a\bc", kBinary},
      {"vertical tab", "a\vb", kBinary},
      {"byte 0x0e", "a\x0E", kBinary},
      {"byte 0x1a", "a\x1A", kBinary},
      {"byte 0x1c", "a\x1C", kBinary},
      {"byte 0x1f", "a\x1F", kBinary},
  });
}

TEST(SniffTest, LooksOnlyAtTheFirst512Bytes) {
  std::string body(kSniffLength, 'a');
  body += "\0 past the window"s;
  std::string late_nul(600, 'a');
  late_nul[599] = '\0';
  std::string last_in_window(kSniffLength, 'a');
  last_in_window[kSniffLength - 1] = '\0';
  std::string html_past_window(kSniffLength, ' ');
  html_past_window += "<html>";
  expect_types({
      {"nul right after the window", body, kText},
      {"nul at offset 599", late_nul, kText},
      {"nul at the last byte of the window", last_in_window, kBinary},
      {"tag beyond the window", html_past_window, kText},
  });
}

}  // namespace
}  // namespace vandrel::http
