// ObjectId: the 12-byte identifier of a GridFS file, read from and written as
// hexadecimal text. This header knows nothing of BSON, so the HTTP layer can read
// ids from paths and entity tags without seeing the driver.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vandrel::store {

struct ObjectId {
  static constexpr std::size_t kSize = 12;
  static constexpr std::size_t kHexLength = 2 * kSize;

  std::array<std::uint8_t, kSize> bytes{};

  friend bool operator==(const ObjectId&, const ObjectId&) = default;
};

// The failure of a text that is not exactly 24 bytes long.
inline constexpr std::string_view kInvalidObjectIdLength = "the provided hex string is not a valid ObjectID";

// Reads exactly 24 hexadecimal digits of either case, two per byte, first byte
// first. Nothing is trimmed and no prefix is accepted.
Result<ObjectId> read_object_id(std::string_view text);

// The 24 lower-case hexadecimal digits of `id`.
std::string to_hex(const ObjectId& id);

}  // namespace vandrel::store
