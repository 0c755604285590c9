#include "observe/database_watch.h"

#include "common/duration.h"
#include "http/server_log.h"
#include "store/session/client_settings.h"

namespace vandrel::observe {
namespace {

constexpr auto kLostLinesWindow = std::chrono::minutes(1);
constexpr std::string_view kLostPrefix = "database: no server answers: ";
constexpr std::string_view kBackPrefix = "database: answering again after ";
constexpr std::string_view kBackSuffix = " since its last answer";
constexpr std::string_view kAtOncePrefix = "database: no server has answered for ";
constexpr std::string_view kAtOnceSuffix = ": requests that need it fail at once until one does";

}  // namespace

DatabaseWatch::DatabaseWatch(std::string connection_string, Now now)
    : connection_string_(std::move(connection_string)),
      now_(std::move(now)),
      lost_lines_(kLostLinesPerMinute, kLostLinesWindow) {}

std::string DatabaseWatch::unlogged_note() {
  if (unlogged_outages_ == 0) return {};
  const std::uint64_t count = unlogged_outages_;
  unlogged_outages_ = 0;
  return " (" + std::to_string(count) + (count == 1 ? " outage" : " outages") +
         " before this one not logged, at most " + std::to_string(kLostLinesPerMinute) + " a minute)";
}

void DatabaseWatch::database_lost(std::string_view reason, Clock::time_point last_answer) {
  std::string line;
  {
    MutexLock lock(mutex_);
    if (last_answer_) return;  // this outage is known already
    last_answer_ = last_answer;
    at_once_said_ = false;
    lost_logged_ = lost_lines_.allow(now_());
    if (!lost_logged_) {
      ++unlogged_outages_;
      return;
    }
    line = std::string(kLostPrefix) + store::mask_password_in(std::string(reason), connection_string_) +
           unlogged_note();
  }
  http::server_log(line);
}

void DatabaseWatch::database_back() {
  std::string line;
  {
    MutexLock lock(mutex_);
    if (!last_answer_) return;  // no outage to end
    const auto away = now_() - *last_answer_;
    last_answer_.reset();
    if (!lost_logged_) return;
    line = std::string(kBackPrefix) +
           format_elapsed(std::chrono::duration_cast<std::chrono::nanoseconds>(away).count()) + std::string(kBackSuffix);
  }
  http::server_log(line);
}

void DatabaseWatch::failed_at_once(std::string_view /*name*/) {
  std::string line;
  {
    MutexLock lock(mutex_);
    if (!last_answer_ || !lost_logged_ || at_once_said_) return;
    at_once_said_ = true;
    const auto silent = now_() - *last_answer_;
    line = std::string(kAtOncePrefix) +
           format_elapsed(std::chrono::duration_cast<std::chrono::nanoseconds>(silent).count()) +
           std::string(kAtOnceSuffix);
  }
  http::server_log(line);
}

}  // namespace vandrel::observe
