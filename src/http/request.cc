// Field lookup for handlers: names compare without regard to ASCII case, as HTTP field names do.
#include "http/request.h"

#include "http/field_tokens.h"

namespace vandrel::http {

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const HeaderField& field : fields) {
    if (equal_fold(field.name, name)) return field.value;
  }
  return std::nullopt;
}

bool Request::header_has_token(std::string_view name, std::string_view token) const {
  for (const HeaderField& field : fields) {
    if (equal_fold(field.name, name) && has_token(field.value, token)) return true;
  }
  return false;
}

}  // namespace vandrel::http
