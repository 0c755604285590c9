#include "web/entity_tag.h"

#include <algorithm>

namespace vandrel::web {

std::string entity_tag(std::string_view id, std::string_view md5) {
  std::string tag;
  tag.reserve(id.size() + 1 + md5.size());
  tag.append(id).append("_").append(md5);
  return tag;
}

std::optional<TagPieces> read_if_none_match(std::string_view value) {
  if (value.starts_with("W/")) value.remove_prefix(2);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);

  if (std::count(value.begin(), value.end(), '_') != 1) return std::nullopt;
  const auto cut = value.find('_');
  auto id = store::read_object_id(value.substr(0, cut));
  if (!id) return std::nullopt;
  return TagPieces{*id, std::string(value.substr(cut + 1))};
}

}  // namespace vandrel::web
