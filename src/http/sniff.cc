// Content sniffing: one table of signatures, walked in order by one matcher.
// The order is the standard's: HTML and XML, PDF and PostScript, byte order
// marks, images, audio and video, fonts, archives, WebAssembly, then text.
#include "http/sniff.h"

#include <algorithm>
#include <cstdint>

namespace vandrel::http {

namespace {

using namespace std::string_view_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

// Clearing this bit of an ASCII letter gives its upper-case form.
constexpr unsigned char kUpperCaseMask = 0xDF;

// A rule that a byte pattern cannot express; it sees the whole examined window.
using Rule = bool (*)(std::string_view data);

struct Signature {
  std::string_view type = {};
  std::string_view pattern = {};
  // Same length as `pattern`: a data byte is ANDed with it before comparing.
  // Empty: every byte must equal the pattern's.
  std::string_view mask = {};
  // The pattern is compared after the leading whitespace of the data.
  bool skip_whitespace = false;
  // An HTML tag: letters match either case, and a blank or '>' must follow.
  bool html_tag = false;
  // When set, decides alone; `pattern` and `mask` are unused.
  Rule rule = nullptr;
};

constexpr Signature html(std::string_view tag) {
  return {.type = kHtml, .pattern = tag, .skip_whitespace = true, .html_tag = true};
}

// Whitespace as the standard counts it before HTML and XML signatures.
bool is_whitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// The bytes whose presence marks data as binary rather than text.
bool is_binary_data_byte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

bool is_text(std::string_view data) {
  return std::none_of(data.begin(), data.end(),
                      [](char c) { return is_binary_data_byte(static_cast<unsigned char>(c)); });
}

std::uint32_t big_endian_32(std::string_view bytes) {
  std::uint32_t value = 0;
  for (unsigned char c : bytes.substr(0, 4)) {
    value = value << 8 | c;
  }
  return value;
}

// MP4: an "ftyp" box at the start whose major brand or one of whose compatible
// brands begins with "mp4". The box length counts itself, is a multiple of four
// and lies within the data; bytes 12-15 hold the minor version and are skipped.
bool is_mp4(std::string_view data) {
  constexpr std::size_t kBoxHeader = 12;
  constexpr std::size_t kBrandSize = 4;
  constexpr std::size_t kMinorVersionOffset = 12;
  if (data.size() < kBoxHeader) {
    return false;
  }
  std::size_t box_size = big_endian_32(data);
  if (box_size % kBrandSize != 0 || data.size() < box_size || data.substr(4, 4) != "ftyp") {
    return false;
  }
  for (std::size_t at = 8; at < box_size; at += kBrandSize) {
    if (at != kMinorVersionOffset && data.substr(at, 3) == "mp4") {
      return true;
    }
  }
  return false;
}

// The signature of an Embedded OpenType font: the bytes "LP" at offset 34.
constexpr std::string_view kEotPattern =
    "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP"sv;
constexpr std::string_view kEotMask =
    "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xFF\xFF"sv;

// Four "any byte" positions between a RIFF or FORM tag and the format tag.
constexpr std::string_view kChunkMask = "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv;

// Hexadecimal escapes are split from following letters, which would otherwise
// be read as further hexadecimal digits.
constexpr Signature kSignatures[] = {
    html("<!DOCTYPE HTML"), html("<HTML"), html("<HEAD"), html("<SCRIPT"), html("<IFRAME"),
    html("<H1"), html("<DIV"), html("<FONT"), html("<TABLE"), html("<A"), html("<STYLE"),
    html("<TITLE"), html("<B"), html("<BODY"), html("<BR"), html("<P"), html("<!--"),
    {.type = "text/xml; charset=utf-8", .pattern = "<?xml", .skip_whitespace = true},
    {.type = "application/pdf", .pattern = "%PDF-"},
    {.type = "application/postscript", .pattern = "%!PS-Adobe-"},

    {.type = "text/plain; charset=utf-16be", .pattern = "\xFE\xFF"},
    {.type = "text/plain; charset=utf-16le", .pattern = "\xFF\xFE"},
    {.type = "text/plain; charset=utf-8", .pattern = "\xEF\xBB\xBF"},

    {.type = "image/x-icon", .pattern = "\0\0\1\0"sv},
    {.type = "image/x-icon", .pattern = "\0\0\2\0"sv},
    {.type = "image/bmp", .pattern = "BM"},
    {.type = "image/gif", .pattern = "GIF87a"},
    {.type = "image/gif", .pattern = "GIF89a"},
    {.type = "image/webp",
     .pattern = "RIFF\0\0\0\0WEBPVP"sv,
     .mask = "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv},
    {.type = "image/png", .pattern = "\x89PNG\r\n\x1A\n"},
    {.type = "image/jpeg", .pattern = "\xFF\xD8\xFF"},

    {.type = "audio/basic", .pattern = ".snd"},
    {.type = "audio/aiff", .pattern = "FORM\0\0\0\0AIFF"sv, .mask = kChunkMask},
    {.type = "audio/mpeg", .pattern = "ID3"},
    {.type = "application/ogg", .pattern = "OggS\0"sv},
    {.type = "audio/midi", .pattern = "MThd\0\0\0\x06"sv},
    {.type = "video/avi", .pattern = "RIFF\0\0\0\0AVI "sv, .mask = kChunkMask},
    {.type = "audio/wave", .pattern = "RIFF\0\0\0\0WAVE"sv, .mask = kChunkMask},
    {.type = "video/mp4", .rule = is_mp4},
    {.type = "video/webm", .pattern = "\x1A\x45\xDF\xA3"},

    {.type = "application/vnd.ms-fontobject", .pattern = kEotPattern, .mask = kEotMask},
    {.type = "font/ttf", .pattern = "\0\1\0\0"sv},
    {.type = "font/otf", .pattern = "OTTO"},
    {.type = "font/collection", .pattern = "ttcf"},
    {.type = "font/woff", .pattern = "wOFF"},
    {.type = "font/woff2", .pattern = "wOF2"},

    {.type = "application/x-gzip", .pattern = "\x1F\x8B\x08"},
    {.type = "application/zip", .pattern = "PK\x03\x04"},
    {.type = "application/x-rar-compressed", .pattern = "Rar!\x1A\x07\0"sv},
    {.type = "application/x-rar-compressed", .pattern = "Rar!\x1A\x07\1\0"sv},

    {.type = "application/wasm", .pattern = "\0asm"sv},

    {.type = kPlainText, .rule = is_text},
};

constexpr bool masks_fit_patterns() {
  return std::all_of(std::begin(kSignatures), std::end(kSignatures), [](const Signature& s) {
    return s.mask.empty() || s.mask.size() == s.pattern.size();
  });
}
static_assert(masks_fit_patterns(), "a signature's mask must be as long as its pattern");

bool byte_matches(const Signature& sig, std::size_t at, unsigned char data_byte) {
  auto wanted = static_cast<unsigned char>(sig.pattern[at]);
  if (!sig.mask.empty()) {
    data_byte &= static_cast<unsigned char>(sig.mask[at]);
  } else if (sig.html_tag && wanted >= 'A' && wanted <= 'Z') {
    data_byte &= kUpperCaseMask;
  }
  return data_byte == wanted;
}

bool matches(const Signature& sig, std::string_view data, std::string_view after_whitespace) {
  if (sig.rule != nullptr) {
    return sig.rule(data);
  }
  std::string_view subject = sig.skip_whitespace ? after_whitespace : data;
  std::size_t needed = sig.pattern.size() + (sig.html_tag ? 1 : 0);
  if (subject.size() < needed) {
    return false;
  }
  for (std::size_t at = 0; at < sig.pattern.size(); ++at) {
    if (!byte_matches(sig, at, static_cast<unsigned char>(subject[at]))) {
      return false;
    }
  }
  if (!sig.html_tag) {
    return true;
  }
  char terminator = subject[sig.pattern.size()];
  return terminator == ' ' || terminator == '>';
}

}  // namespace

std::string_view sniff_content_type(std::string_view body_start) {
  std::string_view data = body_start.substr(0, kSniffLength);
  std::size_t first_non_whitespace = 0;
  while (first_non_whitespace < data.size() &&
         is_whitespace(static_cast<unsigned char>(data[first_non_whitespace]))) {
    ++first_non_whitespace;
  }
  std::string_view after_whitespace = data.substr(first_non_whitespace);
  for (const Signature& sig : kSignatures) {
    if (matches(sig, data, after_whitespace)) {
      return sig.type;
    }
  }
  return kBinary;
}

}  // namespace vandrel::http
