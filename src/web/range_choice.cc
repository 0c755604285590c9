// The range decision: the request's one Range field, judged by If-Range, fitted to
// the file's length.
#include "web/range_choice.h"

#include <optional>

#include "http/field_tokens.h"

namespace vandrel::web {
namespace {

// The one range of the request's one Range field. Several Range fields would make a
// list of several ranges, which is ignored like a list in one field.
std::optional<http::RangeSpec> requested_range(const http::Request& request) {
  std::optional<std::string_view> value;
  for (const http::HeaderField& field : request.fields) {
    if (!http::equal_fold(field.name, "Range")) continue;
    if (value) return std::nullopt;
    value = field.value;
  }
  if (!value) return std::nullopt;
  return http::read_range(*value);
}

// The requested range fitted to the file, unless If-Range, judged by `current`,
// says that the client's copy is another one.
template <typename Current>
http::FittedRange choose_range_if(const http::Request& request, std::int64_t length, Current current) {
  const auto asked = requested_range(request);
  if (!asked) return {};
  if (const auto if_range = request.header("If-Range"); if_range && !current(*if_range)) return {};
  return http::fit_range(*asked, length);
}

}  // namespace

http::FittedRange choose_range(const http::Request& request, std::string_view tag, std::int64_t length) {
  return choose_range_if(request, length, [&](std::string_view value) { return http::if_range_current(value, tag); });
}

http::FittedRange choose_range(const http::Request& request, const FileValidators& file, std::int64_t length) {
  return choose_range_if(request, length, [&](std::string_view value) { return if_range_holds(value, file); });
}

}  // namespace vandrel::web
