// Fuzzes the command-line scan: the input is an argument vector, its arguments
// separated by NUL bytes (as the kernel hands them to main).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/options.h"
#include "check.h"

namespace {

std::vector<std::string> arguments_of(std::string_view bytes) {
  std::vector<std::string> arguments;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\0');
    arguments.emplace_back(bytes.substr(0, end));
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
  }
  return arguments;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vandrel::ParseStatus;
  const std::vector<std::string> arguments = arguments_of({reinterpret_cast<const char*>(data), size});

  vandrel::reset_options_to_defaults();
  const vandrel::ParseOutcome outcome = vandrel::parse_options(arguments);
  // Only a refusal carries a message, and a refusal always says why.
  FUZZ_CHECK((outcome.status == ParseStatus::refused) == !outcome.message.empty());

  // The scan depends on nothing but the arguments and leaves the same values.
  const std::int64_t cpucores = vandrel::flags::cpucores;
  const std::int64_t timeouts = vandrel::flags::timeouts;
  const std::int64_t drain = vandrel::flags::drain;
  const std::string database = vandrel::flags::database;
  vandrel::reset_options_to_defaults();
  const vandrel::ParseOutcome again = vandrel::parse_options(arguments);
  FUZZ_CHECK(again.status == outcome.status && again.message == outcome.message);
  FUZZ_CHECK(vandrel::flags::cpucores == cpucores && vandrel::flags::timeouts == timeouts &&
             vandrel::flags::drain == drain && vandrel::flags::database == database);
  return 0;
}
