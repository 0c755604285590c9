// Which bytes of a file a GET asks for by its Range and If-Range fields, decided
// from the request and the file's tag and length alone, before any chunk is read.
#pragma once

#include <cstdint>
#include <string_view>

#include "http/byte_range.h"
#include "http/request.h"
#include "web/standard_validators.h"

namespace vandrel::web {

// The part to send (kPart), 416 (kUnsatisfiable), or the whole file (kWhole): with
// no Range, with one to ignore (several ranges, another unit, several Range
// fields), for an empty file, and when If-Range does not name `tag`.
http::FittedRange choose_range(const http::Request& request, std::string_view tag, std::int64_t length);

// The same, with If-Range judged by the standard validators: it keeps the range
// when it names the file's tag or its Last-Modified date.
http::FittedRange choose_range(const http::Request& request, const FileValidators& file, std::int64_t length);

}  // namespace vandrel::web
