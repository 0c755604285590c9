// The file handler: delivers the GridFS file whose id is the next-to-last segment of
// the path, with its entity tag, a long max-age, its digest, length and type, or
// answers 304 when the client's entity tag is still current. A GET with one byte
// range gets that part of the file (206) or 416 when no byte of it lies in the file.
// A file that cannot be opened because the database did not answer gets 503 and
// Retry-After, not 404.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/config.h"
#include "store/bucket.h"
#include "store/download_stream.h"
#include "store/file_queries.h"
#include "store/object_id.h"
#include "store/session_scope.h"
#include "http/byte_range.h"
#include "http/field_tokens.h"
#include "http/handler_abort.h"
#include "http/sniff.h"
#include "web/entity_tag.h"
#include "web/handlers.h"

namespace vandrel::web {
namespace {

using http::content_range;
using http::equal_fold;
using http::fit_range;
using http::FittedRange;
using http::HeaderField;
using http::if_range_current;
using http::kSniffLength;
using http::RangeSpec;
using http::read_range;
using http::sniff_content_type;
using http::unsatisfied_content_range;

constexpr std::string_view kCacheControl = "max-age=2629000, public";
constexpr std::string_view kAcceptRanges = "bytes";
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

// The fields that the whole file and each of its parts carry alike.
void set_file_headers(Response& response, const store::gridfsFile& record) {
  response.set_header("ETag", entity_tag(record.Id, record.MD5));
  response.set_header("Cache-Control", kCacheControl);
  response.set_header("Accept-Ranges", kAcceptRanges);
}

// A file without a digest gets no Content-MD5: an empty one would name no digest.
void set_delivery_headers(Response& response, const store::gridfsFile& record) {
  set_file_headers(response, record);
  if (!record.MD5.empty()) response.set_header("Content-MD5", record.MD5);
  response.set_header("Content-Length", std::to_string(record.Length));
  if (!record.Type.empty()) response.set_header("Content-Type", record.Type);
}

// A part's fields: those of the whole file but its digest (which describes the whole
// file, not this body), with the part's length and place. A file without a stored
// type gets the type sniffed from the file's first bytes, as its 200 does, not from
// the part's.
void set_part_headers(Response& response, const store::gridfsFile& record, std::string_view type,
                      const FittedRange& part, std::int64_t length) {
  set_file_headers(response, record);
  response.set_header("Content-Length", std::to_string(part.last - part.first + 1));
  response.set_header("Content-Range", content_range(part.first, part.last, length));
  // An empty type leaves the type to be sniffed from the body: this part starts the file.
  if (!type.empty()) response.set_header("Content-Type", type);
}

// ---- byte ranges -------------------------------------------------------------------

// What Range and If-Range ask of this delivery; the decision is made once opening the
// stream has read the file's length and tag, before any chunk is asked for.
struct RangeDecision {
  std::optional<RangeSpec> asked;  // nothing: no Range, or one to ignore
  std::optional<std::string_view> if_range;
  FittedRange fitted;              // kWhole until a range is decided
  bool head_type_needed = false;   // a part of a file with no stored type, not from byte 0
  std::string head_type;           // that file's type, once sniffed from its first bytes
};

// The one range of the request's one Range field. Several Range fields would make a
// list of several ranges, which is ignored like a list in one field.
std::optional<RangeSpec> requested_range(const Request& request) {
  std::optional<std::string_view> value;
  for (const HeaderField& field : request.fields) {
    if (!equal_fold(field.name, "Range")) continue;
    if (value) return std::nullopt;
    value = field.value;
  }
  if (!value) return std::nullopt;
  return read_range(*value);
}

store::SpanChooser span_chooser(RangeDecision& decision) {
  return [&decision](const store::FileDescription& description,
                     const Result<store::gridfsFile>& record) -> store::SpanChoice {
    using Kind = store::SpanChoice::Kind;
    decision.fitted = FittedRange{};
    if (!decision.asked || !record) return {};
    if (decision.if_range && !if_range_current(*decision.if_range, entity_tag(record->Id, record->MD5))) return {};
    const FittedRange fitted = fit_range(*decision.asked, description.length);
    decision.fitted = fitted;
    switch (fitted.fit) {
      case FittedRange::Fit::kWhole: return {};
      case FittedRange::Fit::kUnsatisfiable: return {Kind::kNothing, {}};
      case FittedRange::Fit::kPart: break;
    }
    // The type must come from the file's first bytes; they are read first, by a
    // stream of their own, and this stream reads nothing.
    if (record->Type.empty() && fitted.first > 0 && decision.head_type.empty()) {
      decision.head_type_needed = true;
      return {Kind::kNothing, {}};
    }
    return {Kind::kSpan, {fitted.first, fitted.last}};
  };
}

// The type sniffed from the first bytes of the file `id`, read by a stream of their
// own: the opening's failure when that stream cannot be opened, and kFileNotFound
// when the bytes cannot be read (the chunks query came with them, so what fails
// then is the file's own chunk).
Result<std::string> sniff_file_head(const store::Bucket& bucket, const store::ObjectId& id) {
  auto head = store::open_download_stream(
      bucket, id, [](const store::FileDescription& description, const Result<store::gridfsFile>&) {
        const std::int64_t last = std::min<std::int64_t>(description.length, kSniffLength) - 1;
        return store::SpanChoice{store::SpanChoice::Kind::kSpan, {0, last}};
      });
  if (!head) return head.error();
  char bytes[kSniffLength];
  std::size_t placed = 0;
  while (placed < kSniffLength) {
    const store::ReadOutcome read = (*head)->read({bytes + placed, kSniffLength - placed});
    placed += read.count;
    if (!read.ok()) break;
  }
  (void)(*head)->close();
  if (placed == 0) return Error{std::string(store::kFileNotFound)};
  return std::string(sniff_content_type({bytes, placed}));
}

// The answer to a download that could not be opened: 404 for a failure of the file's
// own, 503 and Retry-After when the database did not answer.
void answer_unopened(Response& response, const Error& failure) {
  if (store::is_file_failure(failure)) {
    response.set_status(404);
    return;
  }
  response.set_header("Retry-After", kRetryAfterSeconds);
  response.set_status(503);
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
  RangeDecision range;
  range.asked = requested_range(request);
  range.if_range = request.header("If-Range");
  auto stream = store::open_download_stream(*bucket, *path_id, span_chooser(range));
  if (stream && range.head_type_needed) {
    // No client is held between the streams: each is opened only once the last is closed.
    (void)(*stream)->close();
    auto type = sniff_file_head(*bucket, *path_id);
    if (!type) {
      answer_unopened(response, type.error());
      return;
    }
    range.head_type = std::move(*type);
    stream = store::open_download_stream(*bucket, *path_id, span_chooser(range));
  }
  if (!stream) {
    answer_unopened(response, stream.error());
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
  const std::int64_t length = (*stream)->description().length;
  switch (range.fitted.fit) {
    case FittedRange::Fit::kUnsatisfiable:
      (void)(*stream)->close();
      response.set_header("Content-Range", unsatisfied_content_range(length));
      response.set_status(416);
      return;
    case FittedRange::Fit::kPart: {
      const std::string_view type = !record->Type.empty() ? std::string_view(record->Type)
                                    : range.fitted.first == 0 ? std::string_view{}
                                                              : std::string_view(range.head_type);
      set_part_headers(response, *record, type, range.fitted, length);
      response.set_status(206);
      break;
    }
    case FittedRange::Fit::kWhole:
      set_delivery_headers(response, *record);
      break;
  }
  copy(response, **stream);
}

}  // namespace vandrel::web
