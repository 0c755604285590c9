// Decoding of fs.files documents into the file record and the file description.
//
// Each target is a table of fields (key and decoder). The document is walked once,
// in stored order; every element finds its field by exact key, else by its key in
// lower case, else is skipped. Decoders write straight into the target, so a key
// that occurs again simply overwrites what an earlier occurrence wrote.
#include "store/gridfs/gridfs_file.h"

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <span>
#include <string_view>

#include "common/quote.h"

namespace vandrel::store {
namespace {

using FieldDecoder = std::function<Status(const bson_iter_t& value)>;

struct Field {
  std::string_view key;
  FieldDecoder decode;
};

// 2^63: the first double above every signed 64-bit integer.
constexpr double kInt64Bound = 9223372036854775808.0;

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

const Field* find_field(std::span<const Field> fields, std::string_view key) {
  for (const Field& field : fields) {
    if (field.key == key) return &field;
  }
  const std::string lower = ascii_lower(key);
  for (const Field& field : fields) {
    if (field.key == lower) return &field;
  }
  return nullptr;
}

std::string format_double(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// What a value is, for failure texts: its BSON type, and for a few types the
// detail that made it unusable.
std::string describe(const bson_iter_t& value) {
  switch (bson_iter_type(&value)) {
    case BSON_TYPE_DOUBLE: return "double " + format_double(bson_iter_double(&value));
    case BSON_TYPE_UTF8: {
      std::uint32_t length = 0;
      const char* text = bson_iter_utf8(&value, &length);
      return "string " + quote(std::string_view(text, length));
    }
    case BSON_TYPE_DOCUMENT: return "embedded document";
    case BSON_TYPE_ARRAY: return "array";
    case BSON_TYPE_BINARY: {
      bson_subtype_t subtype = BSON_SUBTYPE_BINARY;
      std::uint32_t length = 0;
      const std::uint8_t* data = nullptr;
      bson_iter_binary(&value, &subtype, &length, &data);
      return "binary data of subtype " + std::to_string(static_cast<int>(subtype));
    }
    case BSON_TYPE_UNDEFINED: return "undefined";
    case BSON_TYPE_OID: return "ObjectId";
    case BSON_TYPE_BOOL: return "boolean";
    case BSON_TYPE_DATE_TIME: return "date";
    case BSON_TYPE_NULL: return "null";
    case BSON_TYPE_REGEX: return "regular expression";
    case BSON_TYPE_DBPOINTER: return "DBPointer";
    case BSON_TYPE_CODE: return "JavaScript code";
    case BSON_TYPE_SYMBOL: return "symbol";
    case BSON_TYPE_CODEWSCOPE: return "JavaScript code with scope";
    case BSON_TYPE_INT32: return "32-bit integer";
    case BSON_TYPE_TIMESTAMP: return "timestamp";
    case BSON_TYPE_INT64: return "64-bit integer";
    case BSON_TYPE_DECIMAL128: return "128-bit decimal";
    case BSON_TYPE_MAXKEY: return "max key";
    case BSON_TYPE_MINKEY: return "min key";
    default: return "value of unknown type";
  }
}

Error cannot_decode(const bson_iter_t& value, std::string_view kind, std::string_view key,
                    std::string_view reason = {}) {
  std::string message = "cannot decode " + describe(value) + " into " + std::string(kind) + " field \"" +
                        std::string(key) + "\"";
  if (!reason.empty()) message += ": " + std::string(reason);
  return Error{std::move(message)};
}

// Text fields take strings, symbols, ObjectIds (as lower-case hex), generic and
// old binary data (as their bytes); null and undefined give empty text.
Result<std::string> decode_text(const bson_iter_t& value, std::string_view key) {
  std::uint32_t length = 0;
  switch (bson_iter_type(&value)) {
    case BSON_TYPE_UTF8: {
      const char* text = bson_iter_utf8(&value, &length);
      return std::string(text, length);
    }
    case BSON_TYPE_SYMBOL: {
      const char* text = bson_iter_symbol(&value, &length);
      return std::string(text, length);
    }
    case BSON_TYPE_OID: {
      char hex[25];
      bson_oid_to_string(bson_iter_oid(&value), hex);
      return std::string(hex);
    }
    case BSON_TYPE_BINARY: {
      bson_subtype_t subtype = BSON_SUBTYPE_BINARY;
      const std::uint8_t* data = nullptr;
      // For the old binary subtype libbson already strips the inner length.
      bson_iter_binary(&value, &subtype, &length, &data);
      if (subtype != BSON_SUBTYPE_BINARY && subtype != BSON_SUBTYPE_BINARY_DEPRECATED) break;
      return std::string(reinterpret_cast<const char*>(data), length);
    }
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED: return std::string();
    default: break;
  }
  return cannot_decode(value, "text", key);
}

// Integer fields take 32- and 64-bit integers, whole doubles, booleans (1 or 0),
// null and undefined (0). `Int` is the width of the target; a value outside its
// range fails rather than wrapping.
template <class Int>
Result<Int> decode_integer(const bson_iter_t& value, std::string_view key) {
  using Limits = std::numeric_limits<Int>;
  switch (bson_iter_type(&value)) {
    case BSON_TYPE_INT32: return static_cast<Int>(bson_iter_int32(&value));
    case BSON_TYPE_INT64: {
      const std::int64_t number = bson_iter_int64(&value);
      if constexpr (sizeof(Int) < sizeof(std::int64_t)) {
        if (number < Limits::min() || number > Limits::max()) return cannot_decode(value, "integer", key, "out of range");
      }
      return static_cast<Int>(number);
    }
    case BSON_TYPE_DOUBLE: {
      const double number = bson_iter_double(&value);
      if (std::isnan(number)) return cannot_decode(value, "integer", key, "not a number");
      if (std::trunc(number) != number) return cannot_decode(value, "integer", key, "not a whole number");
      // Compared as doubles: both bounds of int64 and int32 are exact in a double.
      const double upper = sizeof(Int) == sizeof(std::int64_t) ? kInt64Bound : static_cast<double>(Limits::max()) + 1;
      if (number < static_cast<double>(Limits::min()) || number >= upper) {
        return cannot_decode(value, "integer", key, "out of range");
      }
      return static_cast<Int>(number);
    }
    case BSON_TYPE_BOOL: return static_cast<Int>(bson_iter_bool(&value) ? 1 : 0);
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED: return static_cast<Int>(0);
    default: return cannot_decode(value, "integer", key);
  }
}

constexpr std::int64_t kMillisPerSecond = 1000;

// Dates, timestamps (their seconds), 64-bit integers (milliseconds) and RFC 3339
// strings; null and undefined leave no date.
Result<std::optional<std::int64_t>> decode_date(const bson_iter_t& value, std::string_view key) {
  switch (bson_iter_type(&value)) {
    case BSON_TYPE_DATE_TIME: return std::optional<std::int64_t>(bson_iter_date_time(&value));
    case BSON_TYPE_INT64: return std::optional<std::int64_t>(bson_iter_int64(&value));
    case BSON_TYPE_TIMESTAMP: {
      std::uint32_t seconds = 0;
      std::uint32_t increment = 0;
      bson_iter_timestamp(&value, &seconds, &increment);
      return std::optional<std::int64_t>(static_cast<std::int64_t>(seconds) * kMillisPerSecond);
    }
    case BSON_TYPE_UTF8: {
      std::uint32_t length = 0;
      const char* text = bson_iter_utf8(&value, &length);
      auto millis = parse_rfc3339_ms(std::string_view(text, length));
      if (!millis) return cannot_decode(value, "date", key, "not an RFC 3339 date-time");
      return std::optional<std::int64_t>(*millis);
    }
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED: return std::optional<std::int64_t>();
    default: return cannot_decode(value, "date", key);
  }
}

// A one-element document {key: value} holding a copy of the value as stored.
// Validation does not look inside an embedded document that lacks its closing
// byte; the copy refuses it, and a value that cannot be kept does not decode.
Result<BsonHandle> keep_value(const bson_iter_t& value, const char* key) {
  BsonHandle kept(bson_new());
  if (!bson_append_iter(kept.get(), key, -1, &value)) return cannot_decode(value, "kept", key, "malformed value");
  return kept;
}

// Decodes a field by keeping its value as stored, whatever its type.
auto kept_into(BsonHandle& target, const char* key) {
  return [&target, key](const bson_iter_t& value) -> Status {
    auto kept = keep_value(value, key);
    if (!kept) return kept.error();
    target = std::move(*kept);
    return {};
  };
}

Status decode_fields(const bson_t* document, std::span<const Field> fields) {
  std::size_t bad_offset = 0;
  bson_iter_t iter;
  if (!bson_validate(document, BSON_VALIDATE_NONE, &bad_offset) || !bson_iter_init(&iter, document)) {
    return Error{"the document is not valid BSON (at byte " + std::to_string(bad_offset) + ")"};
  }
  while (bson_iter_next(&iter)) {
    const Field* field = find_field(fields, bson_iter_key(&iter));
    if (!field) continue;
    if (Status decoded = field->decode(iter); !decoded) return decoded;
  }
  return {};
}

// Wraps a typed decoder into a field decoder that stores its value in `target`.
template <class T, class Decode>
FieldDecoder into(T& target, std::string_view key, Decode decode) {
  return [&target, key, decode](const bson_iter_t& value) -> Status {
    auto decoded = decode(value, key);
    if (!decoded) return decoded.error();
    target = std::move(decoded).value();
    return {};
  };
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Reads `count` decimal digits at `at`, advancing it; nothing if any is missing.
std::optional<unsigned> read_digits(std::string_view text, std::size_t& at, std::size_t count) {
  if (at > text.size() || text.size() - at < count) return std::nullopt;
  unsigned number = 0;
  for (std::size_t i = 0; i < count; ++i, ++at) {
    const char c = text[at];
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<unsigned>(c - '0');
  }
  return number;
}

bool read_char(std::string_view text, std::size_t& at, char lower, char upper = '\0') {
  if (at >= text.size() || (text[at] != lower && text[at] != upper)) return false;
  ++at;
  return true;
}

// The type that `metadata.contentType` holds, where today's GridFS writers put it
// (pymongo's GridFSBucket, Node's driver; the top-level field is deprecated): a
// non-empty string, else nothing. Any other value of
// metadata, or of its contentType, is the application's own and never fails the
// record.
auto metadata_type_into(std::string& target) {
  return [&target](const bson_iter_t& value) -> Status {
    bson_iter_t inner;
    if (!BSON_ITER_HOLDS_DOCUMENT(&value) || !bson_iter_recurse(&value, &inner)) return {};
    while (bson_iter_next(&inner)) {
      if (std::string_view(bson_iter_key(&inner)) != kFileContentTypeKey || !BSON_ITER_HOLDS_UTF8(&inner)) continue;
      std::uint32_t length = 0;
      const char* text = bson_iter_utf8(&inner, &length);
      if (length > 0) target.assign(text, length);
    }
    return {};
  };
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text) {
  // date-time = full-date "T" partial-time time-offset (RFC 3339, 5.6); "T" and "Z"
  // may be written in lower case; time-second may be 60 (a leap second).
  constexpr unsigned kMaxHour = 23, kMaxMinute = 59, kMaxSecond = 60;
  std::size_t at = 0;
  const auto year = read_digits(text, at, 4);
  if (!year || !read_char(text, at, '-')) return std::nullopt;
  const auto month = read_digits(text, at, 2);
  if (!month || *month < 1 || *month > 12 || !read_char(text, at, '-')) return std::nullopt;
  const auto day = read_digits(text, at, 2);
  if (!day || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
  if (!read_char(text, at, 't', 'T')) return std::nullopt;
  const auto hour = read_digits(text, at, 2);
  if (!hour || *hour > kMaxHour || !read_char(text, at, ':')) return std::nullopt;
  const auto minute = read_digits(text, at, 2);
  if (!minute || *minute > kMaxMinute || !read_char(text, at, ':')) return std::nullopt;
  const auto second = read_digits(text, at, 2);
  if (!second || *second > kMaxSecond) return std::nullopt;

  std::int64_t millis = 0;
  if (read_char(text, at, '.')) {
    const std::size_t first = at;
    std::int64_t scale = 100;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, scale /= 10) {
      millis += (text[at] - '0') * scale;
    }
    if (at == first) return std::nullopt;
  }

  std::int64_t offset_minutes = 0;
  if (!read_char(text, at, 'z', 'Z')) {
    if (at >= text.size() || (text[at] != '+' && text[at] != '-')) return std::nullopt;
    const int sign = text[at++] == '-' ? -1 : 1;
    const auto offset_hour = read_digits(text, at, 2);
    if (!offset_hour || *offset_hour > kMaxHour || !read_char(text, at, ':')) return std::nullopt;
    const auto offset_minute = read_digits(text, at, 2);
    if (!offset_minute || *offset_minute > kMaxMinute) return std::nullopt;
    offset_minutes = sign * static_cast<std::int64_t>(*offset_hour * 60 + *offset_minute);
  }
  if (at != text.size()) return std::nullopt;

  const std::int64_t seconds = days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second -
                               offset_minutes * 60;
  return seconds * kMillisPerSecond + millis;
}

Result<gridfsFile> decode_file_record(const bson_t* document) {
  gridfsFile record;
  std::string metadata_type;
  const Field fields[] = {
      {kFileIdKey, into(record.Id, kFileIdKey, decode_text)},
      {kFileContentTypeKey, into(record.Type, kFileContentTypeKey, decode_text)},
      {kFileNameKey, into(record.Name, kFileNameKey, decode_text)},
      {kFileLengthKey, into(record.Length, kFileLengthKey, decode_integer<std::int64_t>)},
      {kFileMd5Key, into(record.MD5, kFileMd5Key, decode_text)},
      {kFileMetadataKey, metadata_type_into(metadata_type)},
  };
  if (Status decoded = decode_fields(document, fields); !decoded) return decoded.error();
  // The top-level contentType, deprecated but still written, wins where both exist.
  if (record.Type.empty()) record.Type = std::move(metadata_type);
  return record;
}

Result<FileDescription> decode_file_description(const bson_t* document) {
  FileDescription description;
  const Field fields[] = {
      {kFileIdKey, kept_into(description.id, kFileIdKey)},
      {kFileLengthKey, into(description.length, kFileLengthKey, decode_integer<std::int64_t>)},
      {kFileChunkSizeKey,
       [&](const bson_iter_t& value) -> Status {
         auto chunk_size = decode_integer<std::int32_t>(value, kFileChunkSizeKey);
         if (!chunk_size) return chunk_size.error();
         description.chunk_size = *chunk_size;
         description.has_chunk_size = true;
         return {};
       }},
      {kFileUploadDateKey, into(description.upload_date_ms, kFileUploadDateKey, decode_date)},
      {kFileNameKey, into(description.file_name, kFileNameKey, decode_text)},
      {kFileMetadataKey, kept_into(description.metadata, kFileMetadataKey)},
  };
  if (Status decoded = decode_fields(document, fields); !decoded) return decoded.error();
  return description;
}

bson_oid_t to_bson_oid(const ObjectId& id) {
  bson_oid_t oid;
  bson_oid_init_from_data(&oid, id.bytes.data());
  return oid;
}

}  // namespace vandrel::store
