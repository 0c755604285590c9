// The start-up and shutdown sequence, on the main thread.
//
// Every message goes to standard output at once, before the next step begins, so
// that it is seen also when the process then ends abnormally.
#include "app/startup.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/memory.h"
#include "app/open_files.h"
#include "app/options.h"
#include "app/parallelism.h"
#include "common/config.h"
#include "common/scope.h"
#include "store/client_settings.h"
#include "store/driver.h"
#include "store/session.h"
#include "web/service.h"

namespace vandrel {
namespace {

constexpr auto kStartupTimeout = std::chrono::seconds(10);
constexpr int kExitServingEnded = 0;
constexpr int kExitAbnormal = 2;
constexpr int kExitNoDatabase = 255;

void say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Ends the process without running static destructors: connection threads and the
// driver's monitors may still be running, and must not see the program torn down.
[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

[[noreturn]] void end_abnormally(Scope& startup, std::string_view failure) {
  startup.cancel();
  std::string report = "vandrel: start-up failed: " + std::string(failure) + "\n";
  std::fwrite(report.data(), 1, report.size(), stderr);
  end_process(kExitAbnormal);
}

}  // namespace

void run(int argc, char** argv) {
  // A peer that closed its connection makes a write fail, never ends the process.
  std::signal(SIGPIPE, SIG_IGN);
  raise_open_files_limit();
  configure_memory_release();
  store::init_driver();

  static Config config;
  CONFIG = &config;
  parse_command_line_or_exit(argc, argv);

  if (flags::database.empty()) {
    say("Error: You need to specify a database name!\n");
    end_process(kExitNoDatabase);
  }
  CONFIG->Database = flags::database;

  say("using " + std::to_string(flags::cpucores) + " CPU cores\n");
  if (flags::cpucores >= 1) set_parallelism_limit(flags::cpucores);

  Scope::Ptr startup = Scope::with_deadline(Scope::root(), Scope::Clock::now() + kStartupTimeout);
  const std::string shown_uri = store::mask_password(flags::mongo_uri);
  say("Connecting: " + shown_uri + "...\n");

  auto session = store::Session::connect(store::build_client_settings(flags::timeouts, flags::mongo_uri), *startup);
  if (!session) {
    const std::string failure = store::mask_password_in(session.error().message, flags::mongo_uri);
    say("Can't connect to db: " + failure);
    end_abnormally(*startup, failure);
  }
  if (auto pinged = (*session)->ping(*startup); !pinged) {
    const std::string failure = store::mask_password_in(pinged.error().message, flags::mongo_uri);
    say("Can't ping MongoDB: " + failure);
    end_abnormally(*startup, failure);
  }
  say("Connected to: " + shown_uri + "\n");

  const Error ended = web::run_service(flags::listen, *session);
  say(ended.message + "\n");

  (void)(*session)->disconnect(*startup);
  startup->cancel();
  end_process(kExitServingEnded);
}

}  // namespace vandrel
