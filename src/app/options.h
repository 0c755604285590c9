// options: the command-line options that configure the process, their
// process-wide variables, the scan of the command line and the usage listing.
//
// The options are defined at program initialisation: each variable below starts
// out holding its option's default. Start-up parses the command line once, before
// it writes anything; afterwards the variables are only read, from any thread,
// with no lock. Every option takes a value; an option error, a request for help
// or for the version ends the process from parse_command_line_or_exit. -h, -help
// and -version are requests, not options: the usage listing does not show them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/duration.h"
#include "common/result.h"

namespace vandrel {

// The option variables live in their own namespace so that `listen` does not
// hide the socket call of the same name.
namespace flags {

extern int64_t cpucores;        // -cpucores: processor cores to use
extern int64_t timeouts;        // -timeout: the database query timeout, in nanoseconds
extern int64_t drain;           // -drain: the time given to requests in flight after SIGQUIT, in nanoseconds
extern std::string database;    // -database: the database that holds the GridFS bucket
extern std::string mongo_uri;   // -uri: the MongoDB connection string
extern std::string listen;      // -listen: the address the HTTP server listens on
extern int64_t cache;           // -cache: MiB of file chunks kept for reuse
extern std::string access_log;  // -accesslog: where each request is logged; none when empty
extern std::string metrics_listen;  // -metrics: the address of the metrics page; none when empty
extern std::string chunk_reads;     // -chunkreads: how file chunks are read: auto, cursor or lookup
extern std::string validators;      // -validators: the form of entity tags and dates: bare or standard
extern std::string mime_types;      // -mimetypes: the mime.types file of types by name; none when empty
extern std::string bucket;          // -bucket: the name of the GridFS bucket served
extern std::string link_keys;       // -linkkeys: the key file of signed links; every file is public when empty
extern int64_t link_max_age;        // -linkmaxage: the largest lifetime of a signed link, in nanoseconds
extern std::string uploads;         // -uploads: trusted, or untrusted (served so that they cannot run)
extern std::string mongo_uri_file;  // -urifile: a file that holds the connection string, in place of -uri
extern int64_t keep_records;        // -keeprecords: how long a found file record is used, in nanoseconds; 0: not kept

}  // namespace flags

inline constexpr int64_t kDefaultCpuCores = 1;
inline constexpr int64_t kDefaultTimeout = 10 * kSecond;
inline constexpr int64_t kDefaultDrain = 30 * kSecond;
inline constexpr std::string_view kDefaultMongoUri = "mongodb://127.0.0.1:27017";
inline constexpr std::string_view kDefaultListen = ":8080";
inline constexpr int64_t kDefaultCacheMiB = 256;
inline constexpr std::string_view kDefaultBucket = "fs";
// The values of -chunkreads: the way the server reads fastest, a query sorted by
// chunk index, or a lookup per chunk.
inline constexpr std::string_view kChunkReadsAuto = "auto";
inline constexpr std::string_view kChunkReadsCursor = "cursor";
inline constexpr std::string_view kChunkReadsLookup = "lookup";
// The values of -validators: the bare entity tag alone, or the standard's quoted
// tag with Last-Modified, If-Modified-Since and tag lists.
inline constexpr std::string_view kValidatorsBare = "bare";
inline constexpr std::string_view kValidatorsStandard = "standard";
// S3's largest lifetime of a presigned link.
inline constexpr int64_t kDefaultLinkMaxAge = 7 * 24 * 3600 * kSecond;
// The values of -uploads.
inline constexpr std::string_view kUploadsTrusted = "trusted";
inline constexpr std::string_view kUploadsUntrusted = "untrusted";
// Found file records are not kept unless -keeprecords asks for it.
inline constexpr int64_t kDefaultKeepRecords = 0;

// The reasons that parse_int64 gives for a value it refuses.
inline constexpr std::string_view kValueOutOfRange = "value out of range";
inline constexpr std::string_view kIntegerParseError = "parse error";

// Reads a signed 64-bit integer: an optional sign, then decimal digits, or 0x/0X
// and hexadecimal digits, 0o/0O and octal digits, 0b/0B and binary digits, or a 0
// and octal digits. One underscore may stand between two digits or between a
// prefix and the first digit. Refuses a value outside the 64-bit range with
// "value out of range" and every other malformed value with "parse error".
Result<int64_t> parse_int64(std::string_view text);

// How a parse of the command line ended.
enum class ParseStatus {
  parsed,   // every option given is stored; the rest of the arguments is left over
  help,     // -h or -help: the caller writes the usage listing and ends with status 0
  version,  // -version: the caller writes the version line and ends with status 0
  refused,  // an option error: the caller writes `message`, the usage listing, status 2
};

struct ParseOutcome {
  ParseStatus status;
  std::string message;  // for `refused`, the message line without its line end
};

// Scans `arguments` (the argument vector without the program's name) and stores
// each option's value in its variable; a later occurrence of an option overrides an
// earlier one. Writes nothing and never ends the process. On a refusal, the options
// stored before the refused argument keep their new values.
ParseOutcome parse_options(std::span<const std::string> arguments);

// The version line and a line end: "vandrel 1.0.0 (380e6ac)", the project's
// version and the commit of the clone it was built from ("vandrel 1.0.0" for a
// build without one).
std::string version_text();

// The usage listing: the heading "Usage of <program_name>:" and two lines per
// option, sorted by name, each line ended by a line end.
std::string usage_text(std::string_view program_name);

// Puts every option variable back to its default.
void reset_options_to_defaults();

// Parses the command line of main(). Returns when it parsed; otherwise writes the
// message line (for an option error) and the usage listing to standard error and
// ends the process with status 2 for an option error or 0 for a help request, or
// writes the version line to standard output and ends with status 0. Writes
// nothing else to standard output.
void parse_command_line_or_exit(int argc, char** argv);

}  // namespace vandrel
