// store_probe: runs one GridFS store operation against a live database and prints
// each outcome as one JSON line, for the system tests of the store.
//
//   store_probe URI DATABASE count HEX MD5
//   store_probe URI DATABASE find HEX
//   store_probe URI DATABASE read HEX BUFFER_SIZE [OUT_FILE]
//       open, read until end-of-stream, close; the bytes read go to OUT_FILE
//   store_probe URI DATABASE read-span HEX BUFFER_SIZE FIRST LAST [OUT_FILE]
//       the same for the stream of bytes FIRST..LAST
//   store_probe URI DATABASE hold HEX BUFFER_SIZE READS [read [OUT_FILE]]
//       open, make READS reads (-1: until end-of-stream), print the chunks cursor's
//       server id, wait for a line on standard input; with "read", read on until
//       end-of-stream; then close, write every byte read to OUT_FILE if given, and
//       wait for another line
//   store_probe URI DATABASE close-twice HEX
//       open, close, read, close
//   store_probe URI DATABASE ready HEX BUFFER_SIZE
//       open; before each read until end-of-stream, and after the close, print
//       whether the next piece is ready (next_piece_ready())
//
// Texts are printed with every byte above 0x7f written as \u00XX, so a reader can
// recover the exact bytes by encoding the decoded text as Latin-1.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/scope.h"
#include "store/gridfs/bucket.h"
#include "store/session/client_settings.h"
#include "store/gridfs/download_stream.h"
#include "store/gridfs/fetch_threads.h"
#include "store/gridfs/file_queries.h"
#include "store/gridfs/file_record.h"
#include "store/gridfs/object_id.h"
#include "store/session/session.h"

namespace {

using namespace vandrel;
using namespace vandrel::store;

constexpr std::int64_t kTimeoutNs = 10'000'000'000;
constexpr int kUsageStatus = 2;
constexpr int kFailureStatus = 1;

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

void emit(const std::string& line) {
  std::cout << line << std::endl;
}

// The chunk cache of the probe's streams, as large as a server's by default.
ChunkCache& chunk_cache() {
  static FetchThreads fetch_threads(kFetchThreads);
  static ChunkCache cache(kDefaultChunkCacheBytes, fetch_threads);
  return cache;
}

// The span to read of a file, picked from its length.
using SpanChooser = std::function<ByteSpan(std::int64_t length)>;

std::string error_field(const Error& error) {
  return "\"error\":" + json_string(error.message);
}

std::string state_name(DownloadStream::State state) {
  switch (state) {
    case DownloadStream::State::kOpen: return "open";
    case DownloadStream::State::kDone: return "done";
    case DownloadStream::State::kClosed: return "closed";
  }
  return "unknown";
}

void wait_for_line() {
  std::string line;
  std::getline(std::cin, line);
}

int run_count(Session& session, std::string_view database, const ObjectId& id, std::string_view md5) {
  const Bucket bucket(session, database, kBucketName, ChunkReads::kCursor);
  const auto count = count_files(bucket, *Scope::root(), id, md5);
  if (!count) {
    emit("{\"op\":\"count\"," + error_field(count.error()) + "}");
    return 0;
  }
  emit("{\"op\":\"count\",\"count\":" + std::to_string(*count) + "}");
  return 0;
}

int run_find(Session& session, std::string_view database, const ObjectId& id) {
  const Bucket bucket(session, database, kBucketName, ChunkReads::kCursor);
  const auto found = find_file_record(bucket, *Scope::root(), id);
  if (!found) {
    emit("{\"op\":\"find\"," + error_field(found.error()) + "}");
    return 0;
  }
  const auto& record = (*found)->file;
  if (!record) {
    emit("{\"op\":\"find\"," + error_field(record.error()) + "}");
    return 0;
  }
  emit("{\"op\":\"find\",\"record\":{\"Id\":" + json_string(record->Id) + ",\"Type\":" + json_string(record->Type) +
       ",\"Name\":" + json_string(record->Name) + ",\"Length\":" + std::to_string(record->Length) +
       ",\"MD5\":" + json_string(record->MD5) + "}}");
  return 0;
}

// Finds the file record and opens a stream of it: of the span that `choose_span`
// picks from the record's length, or of the whole file. A failure of either step is
// printed as the opening's.
std::unique_ptr<DownloadStream> open_stream(Session& session, std::string_view database, const ObjectId& id,
                                            const SpanChooser& choose_span = {}) {
  const Bucket bucket(session, database, kBucketName, ChunkReads::kCursor);
  const auto record = find_file_record(bucket, *Scope::root(), id);
  if (!record) {
    emit("{\"op\":\"open\"," + error_field(record.error()) + "}");
    return nullptr;
  }
  std::optional<ByteSpan> span;
  if (choose_span && (*record)->chunk_count > 0) span = choose_span((*record)->description.length);
  auto stream = open_download_stream(bucket, chunk_cache(), *record, Scope::root(), span);
  if (!stream) {
    emit("{\"op\":\"open\"," + error_field(stream.error()) + "}");
    return nullptr;
  }
  auto opened = std::move(stream).value();
  emit("{\"op\":\"open\",\"state\":\"" + state_name(opened->state()) + "\"}");
  return opened;
}

// One read, printed; the bytes it placed are appended to `content`.
ReadOutcome read_once(DownloadStream& stream, std::vector<char>& buffer, std::string& content) {
  ReadOutcome outcome = stream.read(buffer);
  content.append(buffer.data(), outcome.count);
  std::string line = "{\"op\":\"read\",\"count\":" + std::to_string(outcome.count) +
                     ",\"eos\":" + (outcome.end_of_stream ? "true" : "false");
  if (outcome.failure) line += "," + error_field(*outcome.failure);
  emit(line + ",\"state\":\"" + state_name(stream.state()) + "\"}");
  return outcome;
}

void emit_close(DownloadStream& stream) {
  const Status closed = stream.close();
  emit(closed ? std::string("{\"op\":\"close\",\"ok\":true}") : "{\"op\":\"close\"," + error_field(closed.error()) + "}");
}

int run_read(Session& session, std::string_view database, const ObjectId& id, std::size_t buffer_size,
             const char* out_path, const SpanChooser& choose_span = {}) {
  auto stream = open_stream(session, database, id, choose_span);
  if (!stream) return 0;
  std::vector<char> buffer(buffer_size);
  std::string content;
  while (!read_once(*stream, buffer, content).end_of_stream) {
  }
  emit("{\"op\":\"total\",\"bytes\":" + std::to_string(content.size()) + "}");
  if (out_path) std::ofstream(out_path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
  emit_close(*stream);
  return 0;
}

int run_hold(Session& session, std::string_view database, const ObjectId& id, std::size_t buffer_size, long reads,
             bool read_on, const char* out_path) {
  auto stream = open_stream(session, database, id);
  if (!stream) return 0;
  std::vector<char> buffer(buffer_size);
  std::string content;
  for (long i = 0; reads < 0 || i < reads; ++i) {
    if (read_once(*stream, buffer, content).end_of_stream) break;
  }
  emit("{\"op\":\"cursor\",\"id\":" + std::to_string(stream->server_cursor_id()) + "}");
  wait_for_line();
  while (read_on && !read_once(*stream, buffer, content).end_of_stream) {
  }
  emit_close(*stream);
  if (out_path) std::ofstream(out_path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
  wait_for_line();
  return 0;
}

void emit_ready(const DownloadStream& stream) {
  emit(std::string("{\"op\":\"ready\",\"ready\":") + (stream.next_piece_ready() ? "true" : "false") + "}");
}

int run_ready(Session& session, std::string_view database, const ObjectId& id, std::size_t buffer_size) {
  auto stream = open_stream(session, database, id);
  if (!stream) return 0;
  std::vector<char> buffer(buffer_size);
  std::string content;
  do {
    emit_ready(*stream);
  } while (!read_once(*stream, buffer, content).end_of_stream);
  emit_ready(*stream);
  emit_close(*stream);
  emit_ready(*stream);
  return 0;
}

int run_close_twice(Session& session, std::string_view database, const ObjectId& id) {
  auto stream = open_stream(session, database, id);
  if (!stream) return 0;
  emit_close(*stream);
  std::vector<char> buffer(16);
  std::string content;
  read_once(*stream, buffer, content);
  emit_close(*stream);
  return 0;
}

// A chooser of bytes first..last. It prints the length it was shown.
SpanChooser span_chooser(const char* first, const char* last) {
  const ByteSpan span{std::strtoll(first, nullptr, 10), std::strtoll(last, nullptr, 10)};
  return [span](std::int64_t length) {
    emit("{\"op\":\"choose\",\"length\":" + std::to_string(length) + "}");
    return span;
  };
}

int usage() {
  std::cerr << "usage: store_probe URI DATABASE (count HEX MD5 | find HEX | read HEX SIZE [OUT] | "
               "read-span HEX SIZE FIRST LAST [OUT] | hold HEX SIZE READS [read [OUT]] | close-twice HEX | "
               "ready HEX SIZE)\n";
  return kUsageStatus;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return usage();
  const std::string uri = argv[1];
  const std::string database = argv[2];
  const std::string_view command = argv[3];
  const auto id = read_object_id(argv[4]);
  if (!id) {
    emit("{\"op\":\"object_id\"," + error_field(id.error()) + "}");
    return 0;
  }

  auto connected = Session::connect(build_client_settings(kTimeoutNs, uri), *Scope::root());
  if (!connected) {
    emit("{\"op\":\"connect\"," + error_field(connected.error()) + "}");
    return kFailureStatus;
  }
  Session& session = **connected;

  if (command == "count" && argc == 6) return run_count(session, database, *id, argv[5]);
  if (command == "find" && argc == 5) return run_find(session, database, *id);
  if (command == "read" && (argc == 6 || argc == 7)) {
    return run_read(session, database, *id, std::strtoul(argv[5], nullptr, 10), argc == 7 ? argv[6] : nullptr);
  }
  if (command == "read-span" && (argc == 8 || argc == 9)) {
    return run_read(session, database, *id, std::strtoul(argv[5], nullptr, 10), argc == 9 ? argv[8] : nullptr,
                    span_chooser(argv[6], argv[7]));
  }
  if (command == "hold" && (argc == 7 || ((argc == 8 || argc == 9) && std::string_view(argv[7]) == "read"))) {
    return run_hold(session, database, *id, std::strtoul(argv[5], nullptr, 10), std::strtol(argv[6], nullptr, 10),
                    argc >= 8, argc == 9 ? argv[8] : nullptr);
  }
  if (command == "close-twice" && argc == 5) return run_close_twice(session, database, *id);
  if (command == "ready" && argc == 6) return run_ready(session, database, *id, std::strtoul(argv[5], nullptr, 10));
  return usage();
}
