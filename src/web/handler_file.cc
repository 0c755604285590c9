// The file handler: delivers the GridFS file whose id is the next-to-last segment of
// the path, with its entity tag, a long max-age, its digest, length and type, or
// answers 304 when the client's entity tag is still current. A file that cannot be
// opened because the database did not answer gets 503 and Retry-After, not 404.
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

#include "common/config.h"
#include "store/bucket.h"
#include "store/download_stream.h"
#include "store/file_queries.h"
#include "store/object_id.h"
#include "store/session_scope.h"
#include "web/entity_tag.h"
#include "http/handler_abort.h"
#include "web/handlers.h"

namespace vandrel::web {
namespace {

constexpr std::string_view kCacheControl = "max-age=2629000, public";
constexpr std::string_view kFavicon = "favicon.ico";
// A download that cannot be opened because the database did not answer is not a
// missing file: a 404 would tell every cache in front that the file does not exist.
// The client may ask again shortly.
constexpr std::string_view kRetryAfterSeconds = "1";
// One buffer per delivery: every read but the last fills it, so the file goes to the
// client in writes of this size and is never held whole.
constexpr std::size_t kReadBufferSize = 1 << 20;

struct Segments {
  std::string_view last;
  std::string_view next_to_last;  // empty when the path has a single segment
};

Segments last_segments(std::string_view path) {
  const auto last_slash = path.rfind('/');
  if (last_slash == std::string_view::npos) return {path, {}};
  Segments s{path.substr(last_slash + 1), {}};
  const std::string_view before = path.substr(0, last_slash);
  const auto previous_slash = before.rfind('/');
  s.next_to_last = previous_slash == std::string_view::npos ? before : before.substr(previous_slash + 1);
  return s;
}

// Answers 304 when If-None-Match names this very file with the digest that its record
// still carries. One count on fs.files, nothing more. Any other tag, a failed count,
// or a path without a file id declines, and the file is delivered as usual.
bool answered_not_modified(Response& response, const Request& request, store::Session& session,
                           const std::optional<store::ObjectId>& path_id) {
  const auto value = request.header("If-None-Match");
  if (!value || value->empty() || !path_id) return false;
  const auto tag = read_if_none_match(*value);
  if (!tag || tag->id != *path_id) return false;
  auto count = store::count_files(session, *request.scope, CONFIG->Database, tag->id, tag->digest);
  if (!count || *count <= 0) return false;
  response.set_header("Cache-Control", kCacheControl);
  response.set_header("ETag", *value);
  response.set_status(304);
  return true;
}

void set_delivery_headers(Response& response, const store::gridfsFile& record) {
  response.set_header("ETag", entity_tag(record.Id, record.MD5));
  response.set_header("Cache-Control", kCacheControl);
  response.set_header("Content-MD5", record.MD5);
  response.set_header("Content-Length", std::to_string(record.Length));
  if (!record.Type.empty()) response.set_header("Content-Type", record.Type);
}

// Copies the stream to the response through one read buffer. Ends normally at the
// end of the stream, and also when the client has gone: reading on would fetch the
// whole file for nobody. A read that fails with no bytes aborts the request.
void copy(Response& response, store::DownloadStream& stream) {
  auto buffer = std::make_unique_for_overwrite<char[]>(kReadBufferSize);
  for (;;) {
    store::ReadOutcome read = stream.read({buffer.get(), kReadBufferSize});
    if (read.count == 0 && read.end_of_stream) break;
    if (read.count == 0 && read.failure) {
      std::fputs("IO error\n", stdout);
      std::fflush(stdout);
      (void)stream.close();
      abort_request(read.failure->message);
    }
    // A write refused for the declared length is passed over; the stream goes on.
    (void)response.write({buffer.get(), read.count});
    if (response.connection_lost()) break;
  }
  (void)stream.close();
}

}  // namespace

void handlerFile(Response& response, Request& request) {
  if (request.method != "GET") {
    response.set_status(405);
    return;
  }
  const Segments segments = last_segments(request.path);
  if (segments.last == kFavicon) {
    response.set_status(404);
    return;
  }
  auto session = store::lookup_session(*request.scope);
  if (!session) abort_request(session.error().message);

  std::optional<store::ObjectId> path_id;
  if (auto id = store::read_object_id(segments.next_to_last)) path_id = *id;
  if (answered_not_modified(response, request, **session, path_id)) return;

  auto bucket = store::open_bucket(**session, CONFIG->Database);
  if (!bucket || !path_id) {
    response.set_status(404);
    return;
  }
  auto stream = store::open_download_stream(*bucket, *path_id);
  if (!stream) {
    if (store::is_file_failure(stream.error())) {
      response.set_status(404);
      return;
    }
    response.set_header("Retry-After", kRetryAfterSeconds);
    response.set_status(503);
    return;
  }
  // The record comes from the document that opening the stream read: one query
  // instead of two.
  const auto& record = (*stream)->record();
  if (!record) {
    (void)(*stream)->close();
    response.set_status(404);
    return;
  }
  set_delivery_headers(response, *record);
  copy(response, **stream);
}

}  // namespace vandrel::web
