// The file handler: delivers the GridFS file whose id is the next-to-last segment of
// the path, with its entity tag, a long max-age, its digest, length and type, or
// answers 304 when the client's entity tag is still current. A GET with one byte
// range gets that part of the file (206) or 416 when no byte of it lies in the file.
// A file that cannot be opened because the database did not answer gets 503 and
// Retry-After, not 404.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/config.h"
#include "common/scope.h"
#include "store/gridfs/download_stream.h"
#include "store/gridfs/file_queries.h"
#include "store/gridfs/file_record.h"
#include "store/gridfs/object_id.h"
#include "store/session/session_scope.h"
#include "http/byte_range.h"
#include "http/handler_abort.h"
#include "http/sniff.h"
#include "web/entity_tag.h"
#include "web/file_type.h"
#include "web/handlers.h"
#include "web/link_pass.h"
#include "web/range_choice.h"
#include "web/record_find.h"
#include "web/standard_validators.h"
#include "web/upload_safety.h"

namespace vandrel::web {
namespace {

using http::content_range;
using http::FittedRange;
using http::kSniffLength;
using http::sniff_content_type;
using http::unsatisfied_content_range;

constexpr std::string_view kCacheControl = "max-age=2629000, public";
constexpr std::string_view kAcceptRanges = "bytes";
constexpr std::string_view kFavicon = "favicon.ico";
// A download that cannot be opened because the database did not answer is not a
// missing file: a 404 would tell every cache in front that the file does not exist.
// The client may ask again shortly.
constexpr std::string_view kRetryAfterSeconds = "1";
// The size of a delivery's reads of the stream (see Delivery).
constexpr std::size_t kReadSize = 1 << 20;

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

// Whether the file's record still carries the digest of a tag that names it: by one
// count on fs.files, or by the record in hand (kept records).
using TagCheck = std::function<bool(const TagPieces& tag)>;

// Answers 304 when If-None-Match names this very file with the digest that its record
// still carries, as `current` judges it (one count on fs.files, nothing more). Any
// other tag, a failed count, or a path without a file id declines, and the file is
// delivered as usual.
bool answered_not_modified(Response& response, const Request& request, const std::optional<store::ObjectId>& path_id,
                           std::string_view cache_control, const TagCheck& current) {
  const auto value = request.header("If-None-Match");
  if (!value || value->empty() || !path_id) return false;
  const auto tag = read_if_none_match(*value);
  if (!tag || tag->id != *path_id || !current(*tag)) return false;
  response.set_header("Cache-Control", cache_control);
  response.set_header("ETag", *value);
  response.set_status(304);
  return true;
}

// With the standard validators: answers 304 when the request's If-None-Match list
// holds the file's tag, or, without If-None-Match, when its If-Modified-Since is not
// earlier than the file's upload date. The 304 carries the tag that a 200 would.
bool answered_not_modified_by_record(Response& response, const Request& request, const FileValidators& file,
                                     std::string_view cache_control) {
  if (!not_modified(request, file)) return false;
  response.set_header("Cache-Control", cache_control);
  response.set_header("ETag", quoted_tag(file.tag));
  response.set_status(304);
  return true;
}

// The fields that the whole file and each of its parts carry alike: with the
// standard validators, the tag in quotes and Last-Modified when the record has an
// upload date.
void set_file_headers(Response& response, const FileValidators& file, std::string_view cache_control) {
  response.set_header("ETag", CONFIG->StandardValidators ? quoted_tag(file.tag) : file.tag);
  response.set_header("Cache-Control", cache_control);
  response.set_header("Accept-Ranges", kAcceptRanges);
  if (!CONFIG->StandardValidators) return;
  if (auto date = last_modified_date(file)) response.set_header("Last-Modified", *date);
}

// A file without a digest gets no Content-MD5: an empty one would name no digest.
// An empty type leaves the type to be sniffed from the body.
void set_delivery_headers(Response& response, const store::gridfsFile& record, const FileValidators& file,
                          std::string_view type, std::string_view cache_control) {
  set_file_headers(response, file, cache_control);
  if (!record.MD5.empty()) response.set_header("Content-MD5", record.MD5);
  response.set_header("Content-Length", std::to_string(record.Length));
  if (!type.empty()) response.set_header("Content-Type", type);
}

// A part's fields: those of the whole file but its digest (which describes the whole
// file, not this body), with the part's length and place. A file without a stored
// type gets the type sniffed from the file's first bytes, as its 200 does, not from
// the part's.
void set_part_headers(Response& response, const FileValidators& file, std::string_view type, const FittedRange& part,
                      std::int64_t length, std::string_view cache_control) {
  set_file_headers(response, file, cache_control);
  response.set_header("Content-Length", std::to_string(part.last - part.first + 1));
  response.set_header("Content-Range", content_range(part.first, part.last, length));
  // An empty type leaves the type to be sniffed from the body: this part starts the file.
  if (!type.empty()) response.set_header("Content-Type", type);
}

// The type sniffed from the first bytes of the file, read by a stream of their own
// of the same record: the failure of that stream when they cannot be read.
Result<std::string> sniff_file_type(const FileService& service, const std::shared_ptr<const store::FileRecord>& record,
                                    const Scope::Ptr& opening) {
  const std::int64_t last = std::min<std::int64_t>(record->description.length, kSniffLength) - 1;
  auto head = store::open_download_stream(service.bucket(), service.chunk_cache(), record, opening,
                                          store::ByteSpan{0, last});
  if (!head) return head.error();
  char bytes[kSniffLength];
  std::size_t placed = 0;
  std::optional<Error> failure;
  while (placed < kSniffLength) {
    store::ReadOutcome read = (*head)->read({bytes + placed, kSniffLength - placed});
    placed += read.count;
    failure = std::move(read.failure);
    if (!read.ok()) break;
  }
  (void)(*head)->close();
  // The first chunk came with the query: what fails to read it is the chunk itself.
  if (placed == 0 && failure) return *failure;
  return std::string(sniff_content_type({bytes, placed}));
}

// The answer to a file that could not be had: 404 for a failure of the file's own,
// 503 and Retry-After when the database did not answer.
void answer_unavailable(Response& response, const Error& failure) {
  if (failure.subjects_own()) {
    response.set_status(404);
    return;
  }
  response.set_header("Retry-After", kRetryAfterSeconds);
  response.set_status(503);
}

// The bytes of one read of the stream: references into the chunk batches that hold
// them, written together as one write, and kept until the next read, when they have
// been sent. Many small pieces (a file stored in chunks of a few hundred bytes) are
// copied instead, so that a read never holds more than kMaxPieces references.
class Read {
 public:
  void add(store::Piece piece) {
    if (copied_.empty() && pieces_.size() < kMaxPieces) {
      views_.push_back(piece.bytes);
      pieces_.push_back(std::move(piece));
      return;
    }
    if (copied_.empty()) {
      for (std::string_view bytes : views_) copied_.append(bytes);
      views_.clear();
      pieces_.clear();
    }
    copied_.append(piece.bytes);
  }
  // A write refused for the declared length is passed over; the stream goes on.
  void write_to(Response& response) const {
    if (!copied_.empty()) {
      const std::string_view copied = copied_;
      (void)response.write_leased(std::span<const std::string_view>(&copied, 1));
    } else if (!views_.empty()) {
      (void)response.write_leased(views_);
    }
  }
  void clear() {
    views_.clear();
    pieces_.clear();
    copied_.clear();
  }

 private:
  static constexpr std::size_t kMaxPieces = 4096;
  std::vector<store::Piece> pieces_;  // keep the bytes of `views_` alive
  std::vector<std::string_view> views_;
  std::string copied_;
};

std::atomic<std::int64_t> deliveries{0};
std::atomic<std::int64_t> damaged{0};

// Sends the stream as the rest of the answer's body, in reads of up to kReadSize
// bytes, each written as one write. The bytes go to the client straight from the
// chunk batches that the database returned, which every delivery of the file
// shares: a delivery holds no copy of its own. A read that fails after it placed
// bytes ends with them and the next read goes on; one that fails before it placed a
// byte aborts the request. Ends at the end of the stream, and also when the client
// has gone: reading on would fetch the whole file for nobody. Counted as a delivery
// in progress for as long as it lives.
class Delivery final : public http::BodySource {
 public:
  explicit Delivery(std::unique_ptr<store::DownloadStream> stream) : stream_(std::move(stream)) {
    deliveries.fetch_add(1, std::memory_order_relaxed);
  }
  ~Delivery() override {
    if (!closed_) (void)stream_->close();
    deliveries.fetch_sub(1, std::memory_order_relaxed);
  }
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  bool write_next(Response& response) override {
    read_.clear();
    if (ended_) {
      close();
      return false;
    }
    std::size_t placed = 0;
    store::ReadOutcome next;
    while (placed < kReadSize) {
      store::Piece piece;
      next = stream_->next_piece(kReadSize - placed, piece);
      if (next.count == 0) break;
      placed += next.count;
      read_.add(std::move(piece));
    }
    // A failure of the file's own is a damaged file (a chunk missing, out of place or
    // of the wrong size), counted once per delivery that met it.
    if (next.failure && next.failure->subjects_own() && !damage_counted_) {
      damage_counted_ = true;
      damaged.fetch_add(1, std::memory_order_relaxed);
    }
    if (placed == 0 && next.end_of_stream) {
      close();
      return false;
    }
    if (placed == 0 && next.failure) {
      std::fputs("IO error\n", stdout);
      std::fflush(stdout);
      close();
      abort_request(next.failure->message);
    }
    read_.write_to(response);
    ended_ = response.connection_lost() || next.end_of_stream;
    return true;
  }

 private:
  void close() {
    if (closed_) return;
    closed_ = true;
    (void)stream_->close();
  }

  std::unique_ptr<store::DownloadStream> stream_;
  Read read_;
  bool ended_ = false;
  bool closed_ = false;
  bool damage_counted_ = false;
};

}  // namespace

std::int64_t deliveries_in_progress() { return deliveries.load(std::memory_order_relaxed); }

std::int64_t damaged_deliveries() { return damaged.load(std::memory_order_relaxed); }

void handlerFile(const FileService& service, Response& response, Request& request) {
  if (request.method != "GET") {
    response.set_header("Allow", kAllowedMethods);
    response.set_status(405);
    return;
  }
  const Segments segments = last_segments(request.path);
  if (segments.last == kFavicon) {
    response.set_status(404);
    return;
  }
  std::optional<store::ObjectId> path_id;
  if (auto id = store::read_object_id(segments.next_to_last)) path_id = *id;
  // Signed links are checked before any database work: a refusal tells nothing.
  const LinkPass pass = pass_signed_link(response, request, path_id);
  if (pass.answered) return;
  const std::string cache_control = link_cache_control(pass, kCacheControl);
  auto session = store::lookup_session(*request.scope);
  if (!session) abort_request(session.error().message);

  // Every database operation of the request shares one operation timeout, counted
  // from here: a count that waited it out leaves the find no second wait, and the
  // client gets its 503 within the timeout.
  const auto deadline = (*session)->operation_deadline();
  const Scope::Ptr work = store::Session::under_deadline(request.scope, deadline);
  const bool bare_tags = !CONFIG->StandardValidators;
  const bool kept_records = service.kept_records() != nullptr;
  const TagCheck counted = [&](const TagPieces& tag) {
    auto count = store::count_files(service.bucket(), *work, tag.id, tag.digest);
    return count && *count > 0;
  };
  // The standard validators are judged from the file's record, which the find
  // below brings: they cost no count. So are the bare tags with kept records.
  if (bare_tags && !kept_records && answered_not_modified(response, request, path_id, cache_control, counted)) {
    return;
  }
  if (!path_id) {
    response.set_status(404);
    return;
  }
  auto found = find_record(service, *work, deadline, *path_id);
  if (!found) {
    // A record that cannot be had for the file's own reason is never kept: its tag
    // is judged by the count, as without kept records.
    if (bare_tags && kept_records && found.error().subjects_own() &&
        answered_not_modified(response, request, path_id, cache_control, counted)) {
      return;
    }
    answer_unavailable(response, found.error());
    return;
  }
  const std::shared_ptr<const store::FileRecord> record = std::move(found).value();
  const TagCheck current_by_record = [&](const TagPieces& tag) { return tag_current_by_record(tag, *record); };
  if (bare_tags && kept_records &&
      answered_not_modified(response, request, path_id, cache_control, current_by_record)) {
    return;
  }
  if (!record->file) {
    response.set_status(404);
    return;
  }
  const store::gridfsFile& file = *record->file;
  const std::int64_t length = record->description.length;
  const FileValidators validators{entity_tag(file.Id, file.MD5), record->description.upload_date_ms};
  if (CONFIG->StandardValidators && answered_not_modified_by_record(response, request, validators, cache_control)) {
    return;
  }
  const FittedRange range = CONFIG->StandardValidators ? choose_range(request, validators, length)
                                                       : choose_range(request, validators.tag, length);
  if (range.fit == FittedRange::Fit::kUnsatisfiable) {
    response.set_header("Content-Range", unsatisfied_content_range(length));
    response.set_status(416);
    return;
  }
  // The chunks query is not the request's alone: streams of other requests may join
  // it, so a client that goes away does not cancel it; it keeps the deadline.
  const Scope::Ptr opening = store::Session::under_deadline(Scope::root(), deadline);
  std::optional<store::ByteSpan> span;
  std::string type = file_content_type(file);
  if (range.fit == FittedRange::Fit::kPart) span = store::ByteSpan{range.first, range.last};
  // A part carries the type of the whole file: for a file with none stored, the
  // one sniffed from its first bytes. A part that starts the file leaves that to
  // the server, which sniffs the body, unless uploads are untrusted: their type is
  // known before the head goes out, to choose their safety fields by it.
  if (type.empty() && length > 0 && ((span && range.first > 0) || CONFIG->UntrustedUploads)) {
    auto sniffed = sniff_file_type(service, record, opening);
    if (!sniffed) {
      forget_if_gone(service, *path_id, record, sniffed.error());
      answer_unavailable(response, sniffed.error());
      return;
    }
    type = std::move(*sniffed);
  }
  auto stream = store::open_download_stream(service.bucket(), service.chunk_cache(), record, opening, span);
  if (!stream) {
    forget_if_gone(service, *path_id, record, stream.error());
    answer_unavailable(response, stream.error());
    return;
  }
  if (Status first = first_chunk_in_hand(service, *path_id, record, **stream); !first) {
    (void)(*stream)->close();
    answer_unavailable(response, first.error());
    return;
  }
  if (CONFIG->UntrustedUploads) set_upload_safety_headers(response, type, file.Name);
  if (span) {
    set_part_headers(response, validators, type, range, length, cache_control);
    response.set_status(206);
  } else {
    set_delivery_headers(response, file, validators, type, cache_control);
  }
  response.send_rest_from(std::make_unique<Delivery>(std::move(*stream)));
}

}  // namespace vandrel::web
