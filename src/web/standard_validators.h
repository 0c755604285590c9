// The standard validators (RFC 9110, sections 8.8 and 13), which answers carry
// when the server is started with -validators standard: the entity tag in double
// quotes, Last-Modified from the file's upload date, and the conditional requests
// that compare with them: If-None-Match as a list (or "*"), If-Modified-Since, and
// If-Range with either the tag or the date.
//
// Decided from the request and the file's record alone: pure functions, with no
// database work of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.h"

namespace vandrel::web {

// What the validators of one file are made of.
struct FileValidators {
  std::string tag;  // the bare tag, <id>_<md5> (entity_tag.h)
  // The record's uploadDate in milliseconds since 1970-01-01 UTC; none when the
  // record has none, and then there is no Last-Modified either.
  std::optional<std::int64_t> upload_date_ms;
};

// The tag as it goes out: between double quotes.
std::string quoted_tag(std::string_view tag);

// Last-Modified in seconds since the epoch: the upload date cut to the whole second
// at or before it (HTTP dates have no fractions).
std::optional<std::int64_t> last_modified_seconds(const FileValidators& file);

// The Last-Modified field's value: that second as an HTTP date.
std::optional<std::string> last_modified_date(const FileValidators& file);

// Whether an If-None-Match value (the request's fields of that name joined into
// one list) holds the file's tag: "*", or a member that equals the tag by the weak
// comparison, quoted, with W/, or bare as the tag once went out.
bool none_match_holds(std::string_view value, std::string_view tag);

// Whether a GET is answered with 304. With If-None-Match, by that field alone; with
// none, when If-Modified-Since is a date that is not earlier than Last-Modified.
// An If-Modified-Since that is no date, or a file without a date, never is.
bool not_modified(const http::Request& request, const FileValidators& file);

// Whether an If-Range value names the file as it is now: its tag (a strong match:
// quoted or bare, never W/) or a date equal to its Last-Modified.
bool if_range_holds(std::string_view value, const FileValidators& file);

}  // namespace vandrel::web
