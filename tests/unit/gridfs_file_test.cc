// Decoding fs.files documents into the file record and the file description:
// key matching, the text and integer type tables, upload dates, kept values.
#include "store/gridfs/gridfs_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vandrel::store {
namespace {

using namespace std::chrono;

// The document a value is appended to. (A bare bson_t* cannot be a parameter type
// of std::function: the alignment attribute of bson_t would be dropped.)
struct Target {
  // Borrowed, so it must stay alive for the length of one append call. It is either the whole
  // document of make_document or a child document that metadata_type has open.
  bson_t* doc;
};

// A BSON value that a test can put under any key.
struct Value {
  // Shown by SCOPED_TRACE when a case fails. It carries the type as well as the value, so int32 7
  // and int64 7 can be told apart.
  std::string label;
  // The key is given at the call, so one table of values can serve several fields. What
  // bson_append_* returns is dropped: a failed append would leave the key out of the document
  // rather than stop the test.
  std::function<void(Target, const char*)> append;
};

// The lambda outlives the argument, so it holds its own copy of the text. The text goes in with
// its length, while the -1 makes libbson measure the key up to its terminating zero.
Value utf8(std::string text) {
  return {"string " + text, [text](Target t, const char* k) {
            bson_append_utf8(t.doc, k, -1, text.data(), static_cast<int>(text.size()));
          }};
}
Value symbol(std::string text) {
  return {"symbol " + text, [text](Target t, const char* k) {
            bson_append_symbol(t.doc, k, -1, text.data(), static_cast<int>(text.size()));
          }};
}
// The string has to be 24 hex digits, since bson_oid_init_from_string does not report a bad one.
// Digits of either case give the same 12 bytes, so the original case cannot be had back from the
// document.
Value object_id(std::string hex) {
  return {"ObjectId " + hex, [hex](Target t, const char* k) {
            bson_oid_t oid;
            bson_oid_init_from_string(&oid, hex.c_str());
            bson_append_oid(t.doc, k, -1, &oid);
          }};
}
// The string is a plain byte container here and may hold zeros. Its size is passed along, so
// nothing is cut at the first zero byte.
Value binary(bson_subtype_t subtype, std::string bytes) {
  return {"binary subtype " + std::to_string(static_cast<int>(subtype)), [subtype, bytes](Target t, const char* k) {
            bson_append_binary(t.doc, k, -1, subtype, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                               static_cast<std::uint32_t>(bytes.size()));
          }};
}
Value int32(std::int32_t v) {
  return {"int32 " + std::to_string(v), [v](Target t, const char* k) { bson_append_int32(t.doc, k, -1, v); }};
}
Value int64(std::int64_t v) {
  return {"int64 " + std::to_string(v), [v](Target t, const char* k) { bson_append_int64(t.doc, k, -1, v); }};
}
// std::to_string prints six decimals, so 1024.5 is labelled 1024.500000. Only the label is
// rounded: the exact double goes into the document.
Value dbl(double v) {
  return {"double " + std::to_string(v), [v](Target t, const char* k) { bson_append_double(t.doc, k, -1, v); }};
}
Value boolean(bool v) {
  return {v ? "true" : "false", [v](Target t, const char* k) { bson_append_bool(t.doc, k, -1, v); }};
}
Value null() {
  return {"null", [](Target t, const char* k) { bson_append_null(t.doc, k, -1); }};
}
Value undefined() {
  return {"undefined", [](Target t, const char* k) { bson_append_undefined(t.doc, k, -1); }};
}
// Milliseconds since 1970-01-01 UTC, negative for earlier dates.
Value date(std::int64_t ms) {
  return {"date " + std::to_string(ms), [ms](Target t, const char* k) { bson_append_date_time(t.doc, k, -1, ms); }};
}
// The label leaves the increment out. It only orders timestamps within one second and adds nothing
// to the time.
Value timestamp(std::uint32_t seconds, std::uint32_t increment) {
  return {"timestamp " + std::to_string(seconds),
          [=](Target t, const char* k) { bson_append_timestamp(t.doc, k, -1, seconds, increment); }};
}
// The child is written in place inside the parent. Between begin and end the parent must not be
// appended to, and without the end call the parent would be left unfinished.
Value document() {
  return {"document {a: 1}", [](Target t, const char* k) {
            bson_t child;
            bson_append_document_begin(t.doc, k, -1, &child);
            BSON_APPEND_INT32(&child, "a", 1);
            bson_append_document_end(t.doc, &child);
          }};
}
// BSON stores an array as a document whose keys are the decimal indexes, hence the key "0" for the
// first element.
Value array() {
  return {"array [1]", [](Target t, const char* k) {
            bson_t child;
            bson_append_array_begin(t.doc, k, -1, &child);
            BSON_APPEND_INT32(&child, "0", 1);
            bson_append_array_end(t.doc, &child);
          }};
}
Value regex() {
  return {"regex", [](Target t, const char* k) { bson_append_regex(t.doc, k, -1, "^a", "i"); }};
}
// The result of the parse is not looked at, so the text must be a valid decimal number.
Value decimal(std::string text) {
  return {"decimal128 " + text, [text](Target t, const char* k) {
            bson_decimal128_t value;
            bson_decimal128_from_string(text.c_str(), &value);
            bson_append_decimal128(t.doc, k, -1, &value);
          }};
}
Value code() {
  return {"code", [](Target t, const char* k) { bson_append_code(t.doc, k, -1, "return 1"); }};
}
Value max_key() {
  return {"max key", [](Target t, const char* k) { bson_append_maxkey(t.doc, k, -1); }};
}

using Elements = std::vector<std::pair<std::string, Value>>;

// Elements go in by order of the list and a repeated key is not merged, as bson_append_* does not
// look for duplicates. The tests of repeated keys depend on both.
BsonHandle make_document(const Elements& elements) {
  BsonHandle doc(bson_new());
  for (const auto& [key, value] : elements) value.append(Target{doc.get()}, key.c_str());
  return doc;
}

// Days and hours convert to milliseconds without loss, so callers can pass sys_days plus any of
// these coarser units. The count compares directly with upload_date_ms.
std::int64_t ms_since_epoch(sys_time<milliseconds> when) { return when.time_since_epoch().count(); }

// ---- text fields ---------------------------------------------------------

struct TextCase {
  Value value;
  std::optional<std::string> text;  // nothing: the decode fails
};

// The shared table of text rules. An ObjectId reads as lower-case hex; a string, a symbol and
// binary of the generic or the old generic subtype keep their bytes, even when these are not
// UTF-8; null and undefined read as empty. Other types fail, numbers included. The four-byte cases
// give their length because the literal starts with a zero byte and would otherwise make an empty
// string.
std::vector<TextCase> text_cases() {
  return {
      {utf8("text/plain"), "text/plain"},
      {utf8(""), ""},
      {object_id("65A1B2C3D4E5F60718293A4B"), "65a1b2c3d4e5f60718293a4b"},
      {symbol("a symbol"), "a symbol"},
      {binary(BSON_SUBTYPE_BINARY, std::string("\x00\xff\x80z", 4)), std::string("\x00\xff\x80z", 4)},
      {binary(BSON_SUBTYPE_BINARY_DEPRECATED, "old"), "old"},
      {null(), ""},
      {undefined(), ""},
      {binary(BSON_SUBTYPE_MD5, "0123456789abcdef"), std::nullopt},
      {binary(BSON_SUBTYPE_UUID, "0123456789abcdef"), std::nullopt},
      {binary(BSON_SUBTYPE_USER, "x"), std::nullopt},
      {int32(5), std::nullopt},
      {int64(5), std::nullopt},
      {dbl(5.0), std::nullopt},
      {boolean(true), std::nullopt},
      {date(0), std::nullopt},
      {document(), std::nullopt},
      {array(), std::nullopt},
      {regex(), std::nullopt},
      {code(), std::nullopt},
      {decimal("1"), std::nullopt},
  };
}

// A key and the record member it should fill, as a pointer to member, so that one loop can check
// all the text fields.
struct RecordTextField {
  const char* key;
  std::string gridfsFile::*member;
};

// Runs the 21 text cases against each of the four fields, 84 documents in all. Each document has a
// single element, so a failed decode can come only from the field under test.
TEST(GridfsFileTest, TextFieldsOfTheRecordFollowTheTypeTable) {
  const RecordTextField fields[] = {
      {"_id", &gridfsFile::Id},
      {"contentType", &gridfsFile::Type},
      {"filename", &gridfsFile::Name},
      {"md5", &gridfsFile::MD5},
  };
  for (const auto& field : fields) {
    for (const auto& c : text_cases()) {
      const BsonHandle doc = make_document({{field.key, c.value}});
      const auto record = decode_file_record(doc.get());
      SCOPED_TRACE(std::string(field.key) + " = " + c.value.label);
      // An ASSERT, because the lines after it read the record, which exists only if the decode
      // succeeded. The message reads error() only in the failed case for the same reason.
      ASSERT_EQ(record.ok(), c.text.has_value()) << (record.ok() ? "decoded" : record.error().message);
      if (c.text) {
        EXPECT_EQ((*record).*field.member, *c.text);
      }
    }
  }
}

// The description has a decoder entry point of its own, so the same table is run against it too: a
// rule changed for one of them alone shows up here.
TEST(GridfsFileTest, FileNameOfTheDescriptionFollowsTheTextTypeTable) {
  for (const auto& c : text_cases()) {
    const BsonHandle doc = make_document({{"filename", c.value}});
    const auto description = decode_file_description(doc.get());
    SCOPED_TRACE(c.value.label);
    ASSERT_EQ(description.ok(), c.text.has_value()) << (description.ok() ? "decoded" : description.error().message);
    if (c.text) {
      EXPECT_EQ(description->file_name, *c.text);
    }
  }
}

// No key is required: a document without any known field still decodes, to empty strings and a
// length of 0. A caller cannot tell from the record whether a field was absent, null or empty.
TEST(GridfsFileTest, AbsentKeysLeaveTheRecordEmpty) {
  const BsonHandle doc = make_document({{"unrelated", int32(1)}});
  const auto record = decode_file_record(doc.get());
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->Id, "");
  EXPECT_EQ(record->Type, "");
  EXPECT_EQ(record->Name, "");
  EXPECT_EQ(record->Length, 0);
  EXPECT_EQ(record->MD5, "");
}

// ---- integer fields ------------------------------------------------------

constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
// The 32-bit limits are held in 64 bits so that kInt32Min - 1 and kInt32Max + 1 below are the
// exact neighbours just outside the range. In 32 bits that arithmetic would overflow.
constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

// One stored number has two expected results, as the width of the field decides whether it fits.
// An int64 of 2147483648 is a good length but one too many for a chunk size, so that decode fails
// instead of wrapping to a negative number.
struct IntegerCase {
  Value value;
  std::optional<std::int64_t> length;      // as a 64-bit field; nothing: fails
  std::optional<std::int32_t> chunk_size;  // as a 32-bit field; nothing: fails
};

// The shared table of integer rules. A double counts if it is whole and in range, so 1024.0 reads
// as 1024 while 1024.5, NaN and infinity fail. Booleans read as 1 and 0, null and undefined as 0.
// Text, decimal128 and dates fail even when they spell a whole number. Negative numbers pass: the
// decoder checks type and range, not whether the size makes sense.
std::vector<IntegerCase> integer_cases() {
  // The first double above the int64 range. The largest int64, 2^63 - 1, has no exact double and
  // rounds up to this value, so a range check written as "not above the maximum as a double" would
  // let it in. The lower end is different: -2^63 is exact and must decode.
  const double two_pow_63 = std::ldexp(1.0, 63);
  return {
      {int32(1024), 1024, 1024},
      {int32(-7), -7, -7},
      {int32(static_cast<std::int32_t>(kInt32Min)), kInt32Min, static_cast<std::int32_t>(kInt32Min)},
      {int64(261120), 261120, 261120},
      {int64(kInt32Max), kInt32Max, static_cast<std::int32_t>(kInt32Max)},
      {int64(kInt32Max + 1), kInt32Max + 1, std::nullopt},
      {int64(kInt32Min), kInt32Min, static_cast<std::int32_t>(kInt32Min)},
      {int64(kInt32Min - 1), kInt32Min - 1, std::nullopt},
      {int64(kInt64Max), kInt64Max, std::nullopt},
      {int64(kInt64Min), kInt64Min, std::nullopt},
      {dbl(1024.0), 1024, 1024},
      {dbl(-0.0), 0, 0},
      {dbl(1024.5), std::nullopt, std::nullopt},
      {dbl(-0.25), std::nullopt, std::nullopt},
      {dbl(std::nan("")), std::nullopt, std::nullopt},
      {dbl(2147483647.0), kInt32Max, static_cast<std::int32_t>(kInt32Max)},
      {dbl(2147483648.0), kInt32Max + 1, std::nullopt},
      {dbl(-2147483648.0), kInt32Min, static_cast<std::int32_t>(kInt32Min)},
      {dbl(-2147483649.0), kInt32Min - 1, std::nullopt},
      {dbl(std::ldexp(1.0, 62)), std::int64_t{1} << 62, std::nullopt},
      {dbl(two_pow_63), std::nullopt, std::nullopt},
      {dbl(1e19), std::nullopt, std::nullopt},
      {dbl(-two_pow_63), kInt64Min, std::nullopt},
      {dbl(std::numeric_limits<double>::infinity()), std::nullopt, std::nullopt},
      {boolean(true), 1, 1},
      {boolean(false), 0, 0},
      {null(), 0, 0},
      {undefined(), 0, 0},
      {utf8("1024"), std::nullopt, std::nullopt},
      {decimal("1024"), std::nullopt, std::nullopt},
      {date(1024), std::nullopt, std::nullopt},
      {timestamp(1024, 0), std::nullopt, std::nullopt},
      {object_id("65a1b2c3d4e5f60718293a4b"), std::nullopt, std::nullopt},
      {binary(BSON_SUBTYPE_BINARY, "1"), std::nullopt, std::nullopt},
      {document(), std::nullopt, std::nullopt},
      {array(), std::nullopt, std::nullopt},
  };
}

// Record and description are decoded from the same document and must agree, both on whether the
// length is valid and on its value.
TEST(GridfsFileTest, LengthFollowsTheIntegerTypeTableInRecordAndDescription) {
  for (const auto& c : integer_cases()) {
    SCOPED_TRACE(c.value.label);
    const BsonHandle doc = make_document({{"length", c.value}});
    const auto record = decode_file_record(doc.get());
    const auto description = decode_file_description(doc.get());
    ASSERT_EQ(record.ok(), c.length.has_value()) << (record.ok() ? "decoded" : record.error().message);
    ASSERT_EQ(description.ok(), c.length.has_value());
    // A failed decode has no value to compare. This has to come before the two lines below, which
    // read the results.
    if (!c.length) continue;
    EXPECT_EQ(record->Length, *c.length);
    EXPECT_EQ(description->length, *c.length);
  }
}

// The same values as for the length, held against the narrower column: a number that passes there
// may fail here, such as the double 2147483648.0.
TEST(GridfsFileTest, ChunkSizeFollowsTheIntegerTypeTableWithinTheInt32Range) {
  for (const auto& c : integer_cases()) {
    SCOPED_TRACE(c.value.label);
    const BsonHandle doc = make_document({{"chunkSize", c.value}});
    const auto description = decode_file_description(doc.get());
    ASSERT_EQ(description.ok(), c.chunk_size.has_value())
        << (description.ok() ? "decoded" : description.error().message);
    if (!c.chunk_size) continue;
    EXPECT_EQ(description->chunk_size, *c.chunk_size);
    // Holds for null and undefined as well, which decode to a size of 0: the flag reports that the
    // key is there, not that its value is useful.
    EXPECT_TRUE(description->has_chunk_size);
  }
}

// A stored null and a stored 0 both give a chunk size of 0, so the number cannot show whether the
// key was present; the flag can. A key in another case, such as "chunksize", does not count as
// present.
TEST(GridfsFileTest, DescriptionTellsWhetherTheDocumentHasAChunkSize) {
  const struct {
    Elements elements;
    bool has_chunk_size;
  } cases[] = {
      {{{"length", int32(10)}}, false},
      {{{"chunkSize", null()}}, true},
      {{{"chunkSize", int32(0)}}, true},
      {{{"chunksize", int32(4)}}, false},
      {{{"CHUNKSIZE", int32(4)}}, false},
      {{{"ChunkSize", int32(4)}}, false},
  };
  for (const auto& c : cases) {
    const BsonHandle doc = make_document(c.elements);
    const auto description = decode_file_description(doc.get());
    ASSERT_TRUE(description.ok()) << description.error().message;
    EXPECT_EQ(description->has_chunk_size, c.has_chunk_size) << c.elements.front().first;
  }
}

// ---- upload date ---------------------------------------------------------

struct DateCase {
  // The two expectations below are separate because null decodes without giving a date. An empty
  // ms alone could not tell that from a failure.
  Value value;
  bool decodes;
  std::optional<std::int64_t> ms;
};

// An offset is taken off to reach UTC and digits past the millisecond are cut: 14:00:00.25+02:00
// is noon plus 250 ms, and 11:30:00.123456789-00:30 is noon plus 123 ms. Timestamp seconds are
// multiplied by 1000. An int64 is taken as milliseconds, but an int32 or a double of the same
// value fails. Text must match in full, so a trailing space, a missing offset or a point with no
// digits fails, as does a day the calendar lacks.
TEST(GridfsFileTest, UploadDateTakesDatesTimestampsIntegersAndRfc3339Text) {
  // 2024-05-01 12:00 UTC, which is 1714564800000 ms.
  const std::int64_t noon = ms_since_epoch(sys_days{2024y / May / 1} + 12h);
  const DateCase cases[] = {
      {date(1700000000123), true, 1700000000123},
      {date(-1000), true, -1000},
      {timestamp(1700000000, 7), true, 1700000000000},
      {int64(42), true, 42},
      {utf8("2024-05-01T12:00:00Z"), true, noon},
      {utf8("2024-05-01t12:00:00z"), true, noon},
      {utf8("2024-05-01T14:00:00.25+02:00"), true, noon + 250},
      {utf8("2024-05-01T11:30:00.123456789-00:30"), true, noon + 123},
      {utf8("2024-02-29T00:00:00Z"), true, ms_since_epoch(sys_days{2024y / February / 29})},
      {utf8("1970-01-01T00:00:00Z"), true, 0},
      {null(), true, std::nullopt},
      {undefined(), true, std::nullopt},
      {utf8("2023-02-29T00:00:00Z"), false, std::nullopt},
      {utf8("2024-13-01T00:00:00Z"), false, std::nullopt},
      {utf8("2024-05-01T24:00:00Z"), false, std::nullopt},
      {utf8("2024-05-01"), false, std::nullopt},
      {utf8("2024-05-01 12:00:00Z"), false, std::nullopt},
      {utf8("2024-05-01T12:00:00"), false, std::nullopt},
      {utf8("2024-05-01T12:00:00.Z"), false, std::nullopt},
      {utf8("2024-05-01T12:00:00+0200"), false, std::nullopt},
      {utf8("2024-05-01T12:00:00Z "), false, std::nullopt},
      {utf8("yesterday"), false, std::nullopt},
      {int32(42), false, std::nullopt},
      {dbl(42.0), false, std::nullopt},
      {boolean(true), false, std::nullopt},
      {object_id("65a1b2c3d4e5f60718293a4b"), false, std::nullopt},
      {document(), false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.label);
    const BsonHandle doc = make_document({{"uploadDate", c.value}});
    const auto description = decode_file_description(doc.get());
    ASSERT_EQ(description.ok(), c.decodes) << (description.ok() ? "decoded" : description.error().message);
    if (c.decodes) {
      // Compares two optionals, so for null and undefined it checks that no date was set, rather
      // than a date of 0.
      EXPECT_EQ(description->upload_date_ms, c.ms);
    }
  }
}

// A boolean upload date makes the description fail. The record does not read that key, so a file
// with a bad date can still give its record.
TEST(GridfsFileTest, TheRecordIgnoresTheUploadDate) {
  const BsonHandle doc = make_document({{"uploadDate", boolean(true)}, {"md5", utf8("abc")}});
  const auto record = decode_file_record(doc.get());
  ASSERT_TRUE(record.ok()) << record.error().message;
  EXPECT_EQ(record->MD5, "abc");
}

// ---- keys: case and repetition -------------------------------------------

TEST(GridfsFileTest, TheLastOccurrenceOfAKeyWinsWhateverItsCase) {
  const struct {
    Elements elements;
    std::string md5;
  } cases[] = {
      {{{"md5", utf8("first")}, {"MD5", utf8("second")}}, "second"},
      {{{"MD5", utf8("first")}, {"md5", utf8("second")}}, "second"},
      {{{"md5", utf8("first")}, {"length", int32(3)}, {"md5", utf8("second")}}, "second"},
      {{{"Md5", utf8("a")}, {"mD5", utf8("b")}, {"md5", null()}}, ""},
  };
  // A later occurrence replaces an earlier one even when it is empty: in the last case the null
  // wipes out "b". A decoder that stopped at the first match, or skipped nulls, would fail here.
  for (const auto& c : cases) {
    const BsonHandle doc = make_document(c.elements);
    const auto record = decode_file_record(doc.get());
    ASSERT_TRUE(record.ok()) << record.error().message;
    EXPECT_EQ(record->MD5, c.md5) << c.elements.front().first;
  }

  // Three spellings and three number types of one key. The last one, the double 3.0, wins in both
  // decoders.
  const BsonHandle lengths = make_document({{"length", int32(1)}, {"LENGTH", int64(2)}, {"Length", dbl(3.0)}});
  const auto record = decode_file_record(lengths.get());
  const auto description = decode_file_description(lengths.get());
  ASSERT_TRUE(record.ok() && description.ok());
  EXPECT_EQ(record->Length, 3);
  EXPECT_EQ(description->length, 3);
}

// "MD5" and "_ID" fill their fields, while "contenttype" and "ContentType" are passed over as
// unknown keys, without an error.
TEST(GridfsFileTest, LowerCaseKeysMatchInAnyCaseButContentTypeOnlyExactly) {
  const struct {
    const char* key;
    std::string gridfsFile::*filled;  // null: no field takes the value
  } cases[] = {
      {"contentType", &gridfsFile::Type},
      {"contenttype", nullptr},
      {"ContentType", nullptr},
      {"CONTENTTYPE", nullptr},
      {"content_type", nullptr},
      {"MD5", &gridfsFile::MD5},
      {"Md5", &gridfsFile::MD5},
      {"FileName", &gridfsFile::Name},
      {"FILENAME", &gridfsFile::Name},
      {"_ID", &gridfsFile::Id},
  };
  // Every case is checked against all four fields, so a value that lands in the wrong field is
  // caught as well as one that is lost.
  const RecordTextField all[] = {
      {"_id", &gridfsFile::Id}, {"contentType", &gridfsFile::Type}, {"filename", &gridfsFile::Name},
      {"md5", &gridfsFile::MD5}};
  for (const auto& c : cases) {
    const BsonHandle doc = make_document({{c.key, utf8("value")}});
    const auto record = decode_file_record(doc.get());
    ASSERT_TRUE(record.ok()) << c.key;
    for (const auto& field : all) {
      // A null member pointer equals none of the real ones, so where no field takes the value all
      // four are expected to be empty.
      EXPECT_EQ((*record).*field.member, field.member == c.filled ? "value" : "") << c.key << " -> " << field.key;
    }
  }
}

TEST(GridfsFileTest, KeysWithCapitalsOfTheDescriptionMatchOnlyExactly) {
  // A value that would fail as a date is skipped when its key does not match.
  const struct {
    const char* key;
    bool decodes;
  } cases[] = {
      {"uploadDate", false},
      {"uploaddate", true},
      {"UPLOADDATE", true},
      {"chunkSize", false},
      {"chunksize", true},
  };
  for (const auto& c : cases) {
    // A regex is no valid date or chunk size, so the outcome shows whether the key matched: a
    // failed decode means the value was read, a successful one means it was skipped.
    const BsonHandle doc = make_document({{c.key, regex()}});
    EXPECT_EQ(decode_file_description(doc.get()).ok(), c.decodes) << c.key;
  }
  // The all-lower-case keys match in capitals here too. The metadata is an int32, and it is kept
  // although it is not a document.
  const BsonHandle upper = make_document({{"LENGTH", int32(9)}, {"FILENAME", utf8("a.txt")}, {"METADATA", int32(1)}});
  const auto description = decode_file_description(upper.get());
  ASSERT_TRUE(description.ok());
  EXPECT_EQ(description->length, 9);
  EXPECT_EQ(description->file_name, "a.txt");
  EXPECT_TRUE(description->metadata.get() != nullptr);
}

// The known key stands between unknown ones, so the decoder has to pass over types it has no use
// for and carry on to reach it.
TEST(GridfsFileTest, UnknownKeysAreSkippedWhateverTheirType) {
  const BsonHandle doc = make_document(
      {{"aliases", array()}, {"other", regex()}, {"length", int32(8)}, {"script", code()}, {"top", max_key()}});
  const auto record = decode_file_record(doc.get());
  const auto description = decode_file_description(doc.get());
  ASSERT_TRUE(record.ok() && description.ok());
  EXPECT_EQ(record->Length, 8);
  EXPECT_EQ(description->length, 8);
}

// ---- values kept as stored ----------------------------------------------

TEST(GridfsFileTest, TheDescriptionKeepsIdAndMetadataWithTheirOwnTypes) {
  // The int32 and int64 of 7 stand for the same number but differ as BSON. Turning a kept value
  // into a common type would make one of them fail the comparison below.
  const Value values[] = {object_id("65a1b2c3d4e5f60718293a4b"), int32(7), int64(7), utf8("name"), document(),
                          binary(BSON_SUBTYPE_UUID, "0123456789abcdef"), dbl(7.5), null()};
  for (const auto& value : values) {
    SCOPED_TRACE(value.label);
    const BsonHandle doc = make_document({{"_id", value}, {"metadata", value}});
    const auto description = decode_file_description(doc.get());
    ASSERT_TRUE(description.ok()) << description.error().message;
    // A kept value is a document with one element, under its own key. bson_equal compares the
    // bytes, so key, type and value must all be the same as stored.
    const BsonHandle id = make_document({{"_id", value}});
    const BsonHandle metadata = make_document({{"metadata", value}});
    ASSERT_TRUE(description->id && description->metadata);
    EXPECT_TRUE(bson_equal(description->id.get(), id.get()));
    EXPECT_TRUE(bson_equal(description->metadata.get(), metadata.get()));
  }
  // With the key absent the handle is null. That differs from a stored null, which in the loop
  // above gives a handle to a document holding that null.
  const BsonHandle bare = make_document({{"length", int32(0)}});
  const auto description = decode_file_description(bare.get());
  ASSERT_TRUE(description.ok());
  EXPECT_EQ(description->id.get(), nullptr);
  EXPECT_EQ(description->metadata.get(), nullptr);
}

// metadata: {contentType: <value>}, the place where current writers store the type.
Value metadata_type(const Value& type) {
  // The inner value is copied into the lambda, since the argument may be a temporary. Its append
  // is then called with the open child as target, so any value of this test can be nested in the
  // metadata.
  return {"metadata with contentType " + type.label, [type](Target t, const char* k) {
            bson_t child;
            bson_append_document_begin(t.doc, k, -1, &child);
            type.append(Target{&child}, "contentType");
            bson_append_document_end(t.doc, &child);
          }};
}

// The top-level type wins wherever it stands, so the choice cannot be made by which key comes
// last. Metadata is stricter than the top level: a symbol is accepted as text there but not here.
// An unusable type in the metadata leaves the field empty and does not fail the record.
TEST(GridfsFileTest, TheTypeComesFromMetadataWhenTheTopLevelHasNone) {
  struct Case {
    Elements elements;
    std::string type;
  };
  const Case cases[] = {
      {{{"metadata", metadata_type(utf8("text/css"))}}, "text/css"},
      {{{"contentType", utf8("image/png")}, {"metadata", metadata_type(utf8("text/css"))}}, "image/png"},
      {{{"metadata", metadata_type(utf8("text/css"))}, {"contentType", utf8("image/png")}}, "image/png"},
      // An empty or null top-level field is no type: the metadata's is taken.
      {{{"contentType", utf8("")}, {"metadata", metadata_type(utf8("text/css"))}}, "text/css"},
      {{{"contentType", null()}, {"metadata", metadata_type(utf8("text/css"))}}, "text/css"},
      // Only a non-empty string counts, and a value of metadata that is no document is ignored.
      {{{"metadata", metadata_type(utf8(""))}}, ""},
      {{{"metadata", metadata_type(int32(3))}}, ""},
      {{{"metadata", metadata_type(symbol("text/css"))}}, ""},
      {{{"metadata", metadata_type(document())}}, ""},
      {{{"metadata", utf8("text/css")}}, ""},
      {{{"metadata", array()}}, ""},
      {{{"metadata", document()}}, ""},
      // The stored text as it is: whether it may be sent is not the record's to decide.
      {{{"metadata", metadata_type(utf8("text/css\x01"))}}, "text/css\x01"},
  };
  for (const auto& [elements, type] : cases) {
    std::string labels;
    // Joins all the elements, since cases here differ in their order and in the nested value,
    // which the first key alone would not show.
    for (const auto& element : elements) labels += element.first + ": " + element.second.label + "; ";
    SCOPED_TRACE(labels);
    const BsonHandle doc = make_document(elements);
    const auto record = decode_file_record(doc.get());
    ASSERT_TRUE(record.ok()) << record.error().message;
    EXPECT_EQ(record->Type, type);
  }
}

// The fields of one realistic document together, where the tests above mostly take them singly.
// The length is three full chunks: 3 * 261120 = 783360. The ObjectId is given in capitals and
// comes back in lower case.
TEST(GridfsFileTest, DecodesADocumentAsAGridfsWriterStoresIt) {
  // 2023-10-09 08:07:06.005 UTC, or 1696838826005 ms. The odd 5 ms would be lost if the date were
  // cut to whole seconds on the way.
  const std::int64_t uploaded = ms_since_epoch(sys_days{2023y / October / 9} + 8h + 7min + 6s + 5ms);
  const BsonHandle doc = make_document({
      {"_id", object_id("65A1B2C3D4E5F60718293A4B")},
      {"filename", utf8("report.pdf")},
      {"contentType", utf8("application/pdf")},
      {"md5", utf8("d41d8cd98f00b204e9800998ecf8427e")},
      {"chunkSize", int32(261120)},
      {"length", int64(783360)},
      {"uploadDate", date(uploaded)},
      {"metadata", document()},
  });
  const auto record = decode_file_record(doc.get());
  ASSERT_TRUE(record.ok()) << record.error().message;
  EXPECT_EQ(record->Id, "65a1b2c3d4e5f60718293a4b");
  EXPECT_EQ(record->Type, "application/pdf");
  EXPECT_EQ(record->Name, "report.pdf");
  EXPECT_EQ(record->Length, 783360);
  EXPECT_EQ(record->MD5, "d41d8cd98f00b204e9800998ecf8427e");

  const auto description = decode_file_description(doc.get());
  ASSERT_TRUE(description.ok()) << description.error().message;
  EXPECT_EQ(description->length, 783360);
  EXPECT_EQ(description->chunk_size, 261120);
  EXPECT_TRUE(description->has_chunk_size);
  EXPECT_EQ(description->upload_date_ms, uploaded);
  EXPECT_EQ(description->file_name, "report.pdf");
}

// Binary of the MD5 subtype is not text, even in the field named md5. The message must give the
// key in quotes and the number of the subtype, so that the stored value can be found and put
// right.
TEST(GridfsFileTest, AFailedDecodeNamesTheFieldAndTheType) {
  const BsonHandle doc = make_document({{"md5", binary(BSON_SUBTYPE_MD5, "0123456789abcdef")}});
  const auto record = decode_file_record(doc.get());
  ASSERT_FALSE(record.ok());
  EXPECT_NE(record.error().message.find("\"md5\""), std::string::npos) << record.error().message;
  EXPECT_NE(record.error().message.find("subtype 5"), std::string::npos) << record.error().message;
}

}  // namespace
}  // namespace vandrel::store
