// Field lookup for handlers: names compare without regard to ASCII case, as HTTP field names do.
#include "web/request.h"

#include "web/field_tokens.h"

namespace vandrel::web {

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const HeaderField& field : fields) {
    if (equal_fold(field.name, name)) return field.value;
  }
  return std::nullopt;
}

}  // namespace vandrel::web
