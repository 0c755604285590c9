// Token search as Go's net/http does it for Connection and Expect: a whole list
// element, found anywhere in the value, ASCII case ignored.
#include "http/field_tokens.h"

namespace vandrel::http {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_token_boundary(char c) { return c == ' ' || c == ',' || c == '\t'; }

}  // namespace

bool equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool has_token(std::string_view value, std::string_view token) {
  if (token.empty() || token.size() > value.size()) return false;
  for (size_t start = 0; start + token.size() <= value.size(); ++start) {
    if (start > 0 && !is_token_boundary(value[start - 1])) continue;
    const size_t end = start + token.size();
    if (end != value.size() && !is_token_boundary(value[end])) continue;
    if (equal_fold(value.substr(start, token.size()), token)) return true;
  }
  return false;
}

}  // namespace vandrel::http
