// options: the option table, the scan of the command line and the usage listing.
//
// The table below is the one place that names the options: the scan looks names
// up in it, the usage listing is made from it and the defaults are reset from it.
// The command-line syntax, the messages and the listing follow Go's flag package,
// and the integer syntax Go's strconv.ParseInt with base 0.
#include "app/options.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <variant>
#include <vector>

#include "app/build_version.h"
#include "common/quote.h"

namespace vandrel {

namespace flags {

int64_t cpucores = kDefaultCpuCores;
int64_t timeouts = kDefaultTimeout;
int64_t drain = kDefaultDrain;
std::string database;
std::string mongo_uri{kDefaultMongoUri};
std::string listen{kDefaultListen};
int64_t cache = kDefaultCacheMiB;
std::string access_log;
std::string metrics_listen;
std::string chunk_reads{kChunkReadsAuto};
std::string validators{kValidatorsBare};
std::string mime_types;
std::string bucket{kDefaultBucket};
std::string link_keys;
int64_t link_max_age = kDefaultLinkMaxAge;
std::string uploads{kUploadsTrusted};
std::string mongo_uri_file;
int64_t keep_records = kDefaultKeepRecords;

}  // namespace flags

namespace {

// ---- Integer values -------------------------------------------------------

constexpr uint64_t kLargestMagnitude = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kLargestPositive = std::numeric_limits<int64_t>::max();
constexpr uint64_t kDecimal = 10;
constexpr uint64_t kHexadecimal = 16;
constexpr uint64_t kOctal = 8;
constexpr uint64_t kBinary = 2;
constexpr uint64_t kNotADigit = 36;  // above the value of every digit, in any base
// A prefix such as "0x" counts only with a digit or underscore after it: "0x"
// alone is the octal 0 followed by the non-digit x.
constexpr std::size_t kShortestPrefixed = 3;

Error out_of_range() { return Error{std::string(kValueOutOfRange)}; }
Error integer_parse_error() { return Error{std::string(kIntegerParseError)}; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The base that a prefix letter (the one after the leading 0) names, or 0.
uint64_t prefix_base(char letter) {
  switch (lower(letter)) {
    case 'b': return kBinary;
    case 'o': return kOctal;
    case 'x': return kHexadecimal;
    default: return 0;
  }
}

// The digits of an unsigned integer text and the base they are written in.
struct Digits {
  std::string_view text;
  uint64_t base;
};

Digits split_base(std::string_view text) {
  if (text.front() != '0') return {text, kDecimal};
  uint64_t base = prefix_base(text.size() >= kShortestPrefixed ? text[1] : '\0');
  if (base != 0) return {text.substr(2), base};
  return {text.substr(1), kOctal};  // a leading 0 alone means octal
}

// The value of a digit or letter (a-z and A-Z count from 10), or kNotADigit.
uint64_t digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint64_t>(c - '0');
  char letter = lower(c);
  if (letter >= 'a' && letter <= 'z') return static_cast<uint64_t>(letter - 'a') + kDecimal;
  return kNotADigit;
}

// Whether every underscore of an unsigned integer text stands between two digits,
// or between the base prefix and the first digit. Called only once every other
// character is known to be a digit (or the prefix).
bool underscores_well_placed(std::string_view text) {
  bool has_prefix = text.size() >= 2 && text[0] == '0' && prefix_base(text[1]) != 0;
  bool after_digit = has_prefix;
  for (char c : text.substr(has_prefix ? 2 : 0)) {
    if (c != '_') {
      after_digit = true;
      continue;
    }
    if (!after_digit) return false;
    after_digit = false;
  }
  return after_digit;
}

// Reads an unsigned integer text in the base its prefix names. A value beyond 64
// bits is refused as out of range as soon as the digits read so far exceed it,
// so that the range refusal wins over a malformed character further on.
Result<uint64_t> parse_magnitude(std::string_view text) {
  if (text.empty()) return integer_parse_error();
  Digits digits = split_base(text);
  uint64_t value = 0;
  bool has_underscore = false;
  for (char c : digits.text) {
    if (c == '_') {
      has_underscore = true;
      continue;
    }
    uint64_t digit = digit_value(c);
    if (digit >= digits.base) return integer_parse_error();
    if (value > (kLargestMagnitude - digit) / digits.base) return out_of_range();
    value = value * digits.base + digit;
  }
  if (has_underscore && !underscores_well_placed(text)) return integer_parse_error();
  return value;
}

// ---- The option table -----------------------------------------------------

enum class Kind { integer, duration, text };

struct Option {
  std::string_view name;
  Kind kind;
  std::string_view help;
  std::variant<int64_t*, std::string*> variable;  // int64_t* for integers and durations
  std::variant<int64_t, std::string_view> default_value;
  // For text: the values it may take; any when empty.
  std::span<const std::string_view> choices = {};
  // An empty value stands for the default, so that an options file may leave it
  // empty, as the options without a default are.
  bool empty_is_default = false;
};

constexpr std::string_view kChunkReadsChoices[] = {kChunkReadsAuto, kChunkReadsCursor, kChunkReadsLookup};
constexpr std::string_view kValidatorsChoices[] = {kValidatorsBare, kValidatorsStandard};
constexpr std::string_view kUploadsChoices[] = {kUploadsTrusted, kUploadsUntrusted};

// The options in the order of their definition. The usage listing sorts them by
// name, so this order shows nowhere.
const Option kOptions[] = {
    {"cpucores", Kind::integer, "cpu cores to use", &flags::cpucores, kDefaultCpuCores},
    {"timeout", Kind::duration, "Query timeout", &flags::timeouts, kDefaultTimeout},
    {"database", Kind::text, "GridFS database", &flags::database, std::string_view{}},
    {"uri", Kind::text, "MongoDB connection URI", &flags::mongo_uri, kDefaultMongoUri},
    {"listen", Kind::text, "listen adress:port", &flags::listen, kDefaultListen},
    {"cache", Kind::integer, "MiB of file chunks kept for reuse (0 or less: none)", &flags::cache, kDefaultCacheMiB},
    {"drain", Kind::duration, "time to finish requests after SIGQUIT", &flags::drain, kDefaultDrain},
    {"accesslog", Kind::text, "file to log each request to (- for standard output)", &flags::access_log,
     std::string_view{}},
    {"metrics", Kind::text, "listen address:port of the /metrics page", &flags::metrics_listen, std::string_view{}},
    {"chunkreads", Kind::text, "how file chunks are read: auto, cursor or lookup", &flags::chunk_reads,
     kChunkReadsAuto, kChunkReadsChoices},
    {"validators", Kind::text, "entity tags and dates: bare or standard (quoted tag, Last-Modified)",
     &flags::validators, kValidatorsBare, kValidatorsChoices},
    {"bucket", Kind::text, "GridFS bucket", &flags::bucket, kDefaultBucket},
    {"mimetypes", Kind::text, "mime.types file that types files stored without one by name", &flags::mime_types,
     std::string_view{}},
    {"linkkeys", Kind::text, "file of keys that sign links; every file then needs a signed link", &flags::link_keys,
     std::string_view{}},
    {"linkmaxage", Kind::duration, "largest lifetime of a signed link", &flags::link_max_age, kDefaultLinkMaxAge},
    {"uploads", Kind::text, "trusted, or untrusted: no sniffing, and pages, SVG and XML sandboxed as downloads",
     &flags::uploads, kUploadsTrusted, kUploadsChoices},
    {"urifile", Kind::text, "file that holds the MongoDB connection URI, in place of -uri", &flags::mongo_uri_file,
     std::string_view{}},
    {"keeprecords", Kind::duration,
     "time a found file record is used without asking the database again (0: every request asks)",
     &flags::keep_records, kDefaultKeepRecords, {}, true},
};

const Option* find_option(std::string_view name) {
  for (const Option& option : kOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

Status store_number(const Option& option, const Result<int64_t>& value) {
  if (!value) return value.error();
  *std::get<int64_t*>(option.variable) = *value;
  return {};
}

// Stores a text value, when the option takes any text or this is one of its choices.
Status store_text(const Option& option, std::string_view value) {
  if (!option.choices.empty() && std::find(option.choices.begin(), option.choices.end(), value) == option.choices.end()) {
    std::string allowed;
    for (std::size_t i = 0; i < option.choices.size(); ++i) {
      allowed += (i == 0 ? "" : i + 1 == option.choices.size() ? " or " : ", ") + std::string(option.choices[i]);
    }
    return Error{"must be " + allowed};
  }
  *std::get<std::string*>(option.variable) = std::string(value);
  return {};
}

void reset_option(const Option& option);

// Converts `value` by the option's kind and stores it in the option's variable.
// Text is stored unchanged, with no check of its encoding.
Status set_option(const Option& option, std::string_view value) {
  if (value.empty() && option.empty_is_default) {
    reset_option(option);
    return {};
  }
  switch (option.kind) {
    case Kind::integer: return store_number(option, parse_int64(value));
    case Kind::duration: return store_number(option, parse_duration(value));
    case Kind::text: return store_text(option, value);
  }
  return {};
}

void reset_option(const Option& option) {
  if (option.kind == Kind::text) {
    *std::get<std::string*>(option.variable) = std::string(std::get<std::string_view>(option.default_value));
    return;
  }
  *std::get<int64_t*>(option.variable) = std::get<int64_t>(option.default_value);
}

// ---- The usage listing ----------------------------------------------------

// Between an option's name line and its help text: a line end, four blanks, a tab.
constexpr std::string_view kHelpSeparator = "\n    \t";

std::string_view kind_word(Kind kind) {
  switch (kind) {
    case Kind::integer: return "int";
    case Kind::duration: return "duration";
    case Kind::text: return "string";
  }
  return "";
}

// " (default ...)" with the default written plainly, text between double quotes;
// nothing when the default is the empty value of its kind.
std::string default_part(const Option& option) {
  if (option.kind == Kind::text) {
    std::string_view text = std::get<std::string_view>(option.default_value);
    return text.empty() ? "" : " (default " + quote(text) + ")";
  }
  int64_t number = std::get<int64_t>(option.default_value);
  if (number == 0) return "";
  std::string written = option.kind == Kind::duration ? format_duration(number) : std::to_string(number);
  return " (default " + written + ")";
}

std::vector<const Option*> options_by_name() {
  std::vector<const Option*> sorted;
  for (const Option& option : kOptions) sorted.push_back(&option);
  std::sort(sorted.begin(), sorted.end(), [](const Option* a, const Option* b) { return a->name < b->name; });
  return sorted;
}

// ---- The scan ---------------------------------------------------------------

// An option argument has a dash and at least one more character.
constexpr std::size_t kShortestOptionArgument = 2;
// The argument that ends the options and is itself consumed.
constexpr std::string_view kEndOfOptions = "--";

ParseOutcome parsed() { return {ParseStatus::parsed, {}}; }
ParseOutcome refused(std::string message) { return {ParseStatus::refused, std::move(message)}; }

bool asks_for_help(std::string_view name) { return name == "help" || name == "h"; }
// Like a help request, it takes no value: one after "=" is ignored.
bool asks_for_version(std::string_view name) { return name == "version"; }

// The text after the leading dash, or after both dashes of a "--" prefix.
std::string_view option_text_of(std::string_view argument) {
  return argument.substr(argument[1] == '-' ? 2 : 1);
}

// Scans the argument at the front of `rest`, with the value it takes, and
// consumes what it used. Returns how the parse ends, or nothing to go on.
std::optional<ParseOutcome> scan_one(std::span<const std::string>& rest) {
  if (rest.empty()) return parsed();
  std::string_view argument = rest.front();
  if (argument.size() < kShortestOptionArgument || argument.front() != '-') return parsed();
  rest = rest.subspan(1);
  if (argument == kEndOfOptions) return parsed();

  // Not empty: an argument of two characters that begins with "--" is "--".
  std::string_view option_text = option_text_of(argument);
  if (option_text.front() == '-' || option_text.front() == '=') {
    return refused("bad flag syntax: " + std::string(argument));
  }

  // The first "=" separates the name from a value, which may be empty.
  std::size_t equals = option_text.find('=');
  std::string_view name = option_text.substr(0, equals);
  std::optional<std::string_view> value;
  if (equals != std::string_view::npos) value = option_text.substr(equals + 1);

  const Option* option = find_option(name);
  if (option == nullptr && asks_for_help(name)) return ParseOutcome{ParseStatus::help, {}};
  if (option == nullptr && asks_for_version(name)) return ParseOutcome{ParseStatus::version, {}};
  if (option == nullptr) return refused("flag provided but not defined: -" + std::string(name));

  // Without "=", the next argument is the value, whatever it looks like.
  if (!value) {
    if (rest.empty()) return refused("flag needs an argument: -" + std::string(name));
    value = rest.front();
    rest = rest.subspan(1);
  }
  if (Status stored = set_option(*option, *value); !stored) {
    return refused("invalid value " + quote(*value) + " for flag -" + std::string(name) + ": " +
                   stored.error().message);
  }
  return std::nullopt;
}

// ---- The process ------------------------------------------------------------

constexpr int kExitHelp = 0;
constexpr int kExitVersion = 0;
constexpr int kExitOptionError = 2;

// The heading's name when the argument vector lacks even the program's name.
// Nothing else defines a name for that case; the program's own is the plainest.
constexpr std::string_view kUnnamedProgram = "vandrel";

}  // namespace

Result<int64_t> parse_int64(std::string_view text) {
  bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '+' || negative)) text.remove_prefix(1);
  Result<uint64_t> magnitude = parse_magnitude(text);
  if (!magnitude) return magnitude.error();
  // The negative range reaches one further than the positive one.
  uint64_t largest = negative ? kLargestPositive + 1 : kLargestPositive;
  if (*magnitude > largest) return out_of_range();
  // Conversion of the unsigned negation is modular, which yields -2^63 as well.
  return negative ? static_cast<int64_t>(0 - *magnitude) : static_cast<int64_t>(*magnitude);
}

ParseOutcome parse_options(std::span<const std::string> arguments) {
  std::span<const std::string> rest = arguments;
  while (true) {
    if (std::optional<ParseOutcome> end = scan_one(rest)) return *std::move(end);
  }
}

std::string version_text() {
  std::string text = "vandrel " + std::string(kBuildVersion);
  if (!kBuildCommit.empty()) text += " (" + std::string(kBuildCommit) + ")";
  return text + "\n";
}

std::string usage_text(std::string_view program_name) {
  std::string text = "Usage of " + std::string(program_name) + ":\n";
  for (const Option* option : options_by_name()) {
    text += "  -" + std::string(option->name) + " " + std::string(kind_word(option->kind));
    text += std::string(kHelpSeparator) + std::string(option->help) + default_part(*option) + "\n";
  }
  return text;
}

void reset_options_to_defaults() {
  for (const Option& option : kOptions) reset_option(option);
}

void parse_command_line_or_exit(int argc, char** argv) {
  std::string_view program_name = argc > 0 ? std::string_view(argv[0]) : kUnnamedProgram;
  std::vector<std::string> arguments;
  if (argc > 1) arguments.assign(argv + 1, argv + argc);

  ParseOutcome outcome = parse_options(arguments);
  if (outcome.status == ParseStatus::parsed) return;
  if (outcome.status == ParseStatus::version) {
    const std::string line = version_text();
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    std::exit(kExitVersion);
  }

  std::string report = outcome.status == ParseStatus::refused ? outcome.message + "\n" : "";
  report += usage_text(program_name);
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  std::exit(outcome.status == ParseStatus::help ? kExitHelp : kExitOptionError);
}

}  // namespace vandrel
