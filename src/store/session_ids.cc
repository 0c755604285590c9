// Making, keeping and reusing the program's own logical session ids.
#include "store/session_ids.h"

#include <sys/random.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <utility>

namespace vandrel::store {
namespace {

// A server forgets a session after logicalSessionTimeoutMinutes (30 by default)
// without use. Like drivers, do not reuse an id that is within a minute of that:
// a new one costs nothing.
constexpr auto kReuseLimit = std::chrono::minutes(29);
constexpr std::uint8_t kUuidSubtype = BSON_SUBTYPE_UUID;

void fill_random(std::array<std::uint8_t, 16>& bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
      continue;
    }
    // getrandom only fails when interrupted or without kernel support; any
    // unpredictable source will do for an id that only has to be unique.
    std::random_device device;
    for (; filled < bytes.size(); ++filled) bytes[filled] = static_cast<std::uint8_t>(device());
  }
}

}  // namespace

SessionId make_session_id() {
  SessionId id;
  fill_random(id.uuid);
  id.uuid[6] = static_cast<std::uint8_t>((id.uuid[6] & 0x0f) | 0x40);  // version 4
  id.uuid[8] = static_cast<std::uint8_t>((id.uuid[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return id;
}

void append_session_id(bson_t* command, const SessionId& id) {
  bson_t lsid;
  BSON_APPEND_DOCUMENT_BEGIN(command, "lsid", &lsid);
  bson_append_binary(&lsid, "id", 2, static_cast<bson_subtype_t>(kUuidSubtype), id.uuid.data(),
                     static_cast<std::uint32_t>(id.uuid.size()));
  bson_append_document_end(command, &lsid);
}

SessionId SessionIdPool::take() {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex_);
    // The oldest ids are at the front; those too old for reuse are forgotten.
    const auto fresh = std::find_if(kept_.begin(), kept_.end(),
                                    [&](const SessionId& id) { return now - id.last_used < kReuseLimit; });
    kept_.erase(kept_.begin(), fresh);
    if (!kept_.empty()) {
      SessionId id = kept_.back();
      kept_.pop_back();
      return id;
    }
  }
  return make_session_id();
}

void SessionIdPool::give_back(SessionId id) {
  id.last_used = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  kept_.push_back(id);
}

std::vector<SessionId> SessionIdPool::take_all() {
  std::lock_guard lock(mutex_);
  return std::exchange(kept_, {});
}

std::size_t SessionIdPool::kept() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

}  // namespace vandrel::store
