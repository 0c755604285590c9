#include "store/session/openssl_handles.h"

#include <openssl/err.h>

#include <cstring>

namespace vandrel::store {

int give_key_password(char* buffer, int size, int, void* password) {
  if (!password) return -1;
  const std::size_t length = std::strlen(static_cast<const char*>(password));
  if (length > static_cast<std::size_t>(size)) return -1;
  std::memcpy(buffer, password, length);
  return static_cast<int>(length);
}

std::optional<std::string> take_openssl_reason() {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  if (!reason) return std::nullopt;
  return std::string(reason);
}

}  // namespace vandrel::store
