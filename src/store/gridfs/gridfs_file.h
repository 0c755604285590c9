// The GridFS file record and the file description: two decodings of one fs.files
// document. The record is what the HTTP layer shows of a file (id, content type,
// name, length, digest); the description is what a download stream needs to read
// the file's chunks (the id with its own BSON type, length, chunk size, ...).
//
// Both decodings walk the document's elements in stored order. A key matches a
// field when it equals the field's key, or else when its lower-case form does, so
// "MD5" fills the digest while "contenttype" fills nothing (the content type's key
// has a capital and only matches exactly). A key seen twice leaves its last value.
// The first element that cannot be decoded fails the whole document.
//
// The record's type is the top-level contentType when it holds text, else
// metadata.contentType when that is a non-empty string (where current writers store
// it). It is the stored text as it is: whether it may go out as a Content-Type is
// the HTTP layer's to decide.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "store/session/mongo_handles.h"
#include "store/gridfs/object_id.h"

namespace vandrel::store {

// The keys of a fs.files document that this program reads.
inline constexpr const char* kFileIdKey = "_id";
inline constexpr const char* kFileLengthKey = "length";
inline constexpr const char* kFileChunkSizeKey = "chunkSize";
inline constexpr const char* kFileUploadDateKey = "uploadDate";
inline constexpr const char* kFileNameKey = "filename";
inline constexpr const char* kFileMetadataKey = "metadata";
inline constexpr const char* kFileContentTypeKey = "contentType";
inline constexpr const char* kFileMd5Key = "md5";

// The file record. Field names are those the rest of the program knows it by.
struct gridfsFile {
  std::string Id;    // _id as text
  std::string Type;  // contentType, else metadata.contentType
  std::string Name;  // filename
  std::int64_t Length = 0;
  std::string MD5;  // md5
};

// A download stream's view of a fs.files document.
struct FileDescription {
  // {"_id": <the stored value, of whatever type>}, so that the chunks query can
  // match files_id against exactly that value; null when the document has no _id.
  BsonHandle id;
  std::int64_t length = 0;
  std::int32_t chunk_size = 0;
  bool has_chunk_size = false;  // the document holds a chunkSize key
  // Milliseconds since 1970-01-01 UTC; empty when absent, null or undefined.
  std::optional<std::int64_t> upload_date_ms;
  std::string file_name;
  // {"metadata": <the stored value, unchanged>}; null when absent.
  BsonHandle metadata;
};

Result<gridfsFile> decode_file_record(const bson_t* document);
Result<FileDescription> decode_file_description(const bson_t* document);

// An RFC 3339 date-time ("2024-05-01T12:00:00.5+02:00") as milliseconds since
// 1970-01-01 UTC, or nothing when the text is no such date-time.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

// The BSON form of an ObjectId, for query filters.
bson_oid_t to_bson_oid(const ObjectId& id);

}  // namespace vandrel::store
