// The count on fs.files.
//
// The count runs "aggregate" as a raw command rather than through the driver's
// aggregate helper: only the raw reply tells a reply without a first batch from
// an empty one, and each has its own meaning here.
#include "store/gridfs/file_queries.h"

#include <cmath>
#include <string>
#include <variant>

#include "store/gridfs/bucket.h"

namespace vandrel::store {
namespace {

using CountAttempt = std::variant<std::int64_t, AttemptFailure>;

// 2^63: the first double above every signed 64-bit integer.
constexpr double kInt64Bound = 9223372036854775808.0;

// The digest's condition. A digest goes in as a string value, so no text of it can
// change the query. The empty digest stands for "no digest": most writers today
// store no md5 at all, and some a null or empty one; a file is immutable under its
// _id, so the id alone still names the content.
void append_digest_condition(bson_t* match, std::string_view md5) {
  if (!md5.empty()) {
    bson_append_utf8(match, kFileMd5Key, -1, md5.data(), static_cast<int>(md5.size()));
    return;
  }
  bson_t condition, values;
  BSON_APPEND_DOCUMENT_BEGIN(match, kFileMd5Key, &condition);
  BSON_APPEND_ARRAY_BEGIN(&condition, "$in", &values);
  BSON_APPEND_NULL(&values, "0");  // matches a missing md5 as well as a null one
  BSON_APPEND_UTF8(&values, "1", "");
  bson_append_array_end(&condition, &values);
  bson_append_document_end(match, &condition);
}

// {aggregate: "fs.files", pipeline: [{$match: {_id, md5}}, {$group: {_id: 1, n: {$sum: 1}}}], cursor: {}},
// with the files collection `collection`.
void build_count_command(bson_t* command, const ObjectId& id, std::string_view md5, const std::string& collection) {
  const bson_oid_t oid = to_bson_oid(id);
  bson_t pipeline, stage, match, group, sum, cursor;

  BSON_APPEND_UTF8(command, "aggregate", collection.c_str());
  BSON_APPEND_ARRAY_BEGIN(command, "pipeline", &pipeline);

  BSON_APPEND_DOCUMENT_BEGIN(&pipeline, "0", &stage);
  BSON_APPEND_DOCUMENT_BEGIN(&stage, "$match", &match);
  BSON_APPEND_OID(&match, kFileIdKey, &oid);
  append_digest_condition(&match, md5);
  bson_append_document_end(&stage, &match);
  bson_append_document_end(&pipeline, &stage);

  BSON_APPEND_DOCUMENT_BEGIN(&pipeline, "1", &stage);
  BSON_APPEND_DOCUMENT_BEGIN(&stage, "$group", &group);
  BSON_APPEND_INT32(&group, "_id", 1);
  BSON_APPEND_DOCUMENT_BEGIN(&group, "n", &sum);
  BSON_APPEND_INT32(&sum, "$sum", 1);
  bson_append_document_end(&group, &sum);
  bson_append_document_end(&stage, &group);
  bson_append_document_end(&pipeline, &stage);

  bson_append_array_end(command, &pipeline);
  BSON_APPEND_DOCUMENT_BEGIN(command, "cursor", &cursor);
  bson_append_document_end(command, &cursor);
}

// An aggregate whose result did not fit its first batch leaves a cursor on the
// server. Handing the reply to a driver cursor pinned to the same server, then
// destroying that cursor, sends "killCursors" for it.
void kill_server_cursor(ClientLease& client, const bson_t* reply, const bson_t* options) {
  Bson cursor_options;
  bson_iter_t server_id;
  if (bson_iter_init_find(&server_id, options, "serverId")) {
    bson_append_iter(cursor_options.get(), "serverId", -1, &server_id);
  }
  // The driver takes ownership of the copy it is given.
  CursorHandle cursor(mongoc_cursor_new_from_command_reply_with_opts(client.get(), bson_copy(reply), cursor_options.get()));
}

std::int64_t cursor_id_of(const bson_iter_t& cursor_document) {
  bson_iter_t id;
  if (!bson_iter_recurse(&cursor_document, &id) || !bson_iter_find(&id, "id")) return 0;
  return bson_iter_as_int64(&id);
}

// The "n" of the first document of the reply's first batch; 0 for an empty batch.
Result<std::int64_t> read_count(const bson_t* reply) {
  bson_iter_t cursor, batch, first, n;
  if (!bson_iter_init_find(&cursor, reply, "cursor") || !BSON_ITER_HOLDS_DOCUMENT(&cursor) ||
      !bson_iter_recurse(&cursor, &batch) || !bson_iter_find(&batch, "firstBatch") ||
      !BSON_ITER_HOLDS_ARRAY(&batch) || !bson_iter_recurse(&batch, &first)) {
    return Error{std::string(kNoFirstBatch)};
  }
  if (!bson_iter_next(&first)) return std::int64_t{0};
  if (!BSON_ITER_HOLDS_DOCUMENT(&first) || !bson_iter_recurse(&first, &n) || !bson_iter_find(&n, "n")) {
    return Error{std::string(kNoCountField)};
  }
  switch (bson_iter_type(&n)) {
    case BSON_TYPE_INT32: return std::int64_t{bson_iter_int32(&n)};
    case BSON_TYPE_INT64: return bson_iter_int64(&n);
    case BSON_TYPE_DOUBLE: {
      // Cut to a whole number; a double that no 64-bit integer can hold is no count.
      const double number = std::trunc(bson_iter_double(&n));
      if (std::isnan(number) || number < -kInt64Bound || number >= kInt64Bound) return Error{std::string(kNoCountField)};
      return static_cast<std::int64_t>(number);
    }
    default: return Error{std::string(kNoCountField)};
  }
}

// Whether the value `value` is what the digest's condition matches: the text
// `md5`, or for the empty digest a null or an empty text.
bool digest_matches(const bson_iter_t& value, std::string_view md5) {
  if (BSON_ITER_HOLDS_UTF8(&value)) {
    std::uint32_t length = 0;
    const char* text = bson_iter_utf8(&value, &length);
    return std::string_view(text, length) == md5;
  }
  return md5.empty() && BSON_ITER_HOLDS_NULL(&value);
}

}  // namespace

bool counted_by_digest(const FileRecord& record, std::string_view md5) {
  bson_t document;
  if (!bson_init_static(&document, reinterpret_cast<const std::uint8_t*>(record.document.data()),
                        record.document.size())) {
    return false;
  }
  bson_iter_t field;
  if (!bson_iter_init_find(&field, &document, kFileMd5Key)) return md5.empty();
  if (digest_matches(field, md5)) return true;
  bson_iter_t element;
  if (!BSON_ITER_HOLDS_ARRAY(&field) || !bson_iter_recurse(&field, &element)) return false;
  while (bson_iter_next(&element)) {
    if (digest_matches(element, md5)) return true;
  }
  return false;
}

Result<std::int64_t> count_files(const Bucket& bucket, const Scope& scope, const ObjectId& id, std::string_view md5) {
  Bson command;
  build_count_command(command.get(), id, md5, bucket.files_collection());

  return bucket.session().read<std::int64_t>("aggregate", scope, [&](Attempt attempt) -> CountAttempt {
    Bson reply;
    bson_error_t error;
    if (!mongoc_client_read_command_with_opts(attempt.client.get(), bucket.database().c_str(), command.get(), nullptr,
                                              attempt.options, reply.get(), &error)) {
      return attempt_failure(error, reply.get());
    }
    bson_iter_t cursor;
    if (bson_iter_init_find(&cursor, reply.get(), "cursor") && BSON_ITER_HOLDS_DOCUMENT(&cursor) &&
        cursor_id_of(cursor) != 0) {
      kill_server_cursor(attempt.client, reply.get(), attempt.options);
    }
    auto count = read_count(reply.get());
    if (!count) return AttemptFailure{count.error()};
    return *count;
  });
}

}  // namespace vandrel::store
