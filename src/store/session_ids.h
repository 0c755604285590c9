// The logical session ids ("lsid") that the program makes for its own cursors.
//
// A download's chunks cursor sends its find, its getMores and its killCursors as
// separate commands, each through whatever pooled client is free at the time. MongoDB
// requires every getMore to carry the lsid of the command that opened the cursor,
// and the driver's implicit sessions belong to no cursor of ours: it would attach
// whichever id its shared pool hands out next. So such a cursor carries an id of its
// own, made as drivers make them (a random version 4 UUID, BSON binary subtype 4).
//
// Ids are reused, most recently used first, once the cursor that held one has ended
// normally; an id whose command failed on the network is dropped, since the server
// may still hold state for it. The ids kept are ended with "endSessions" at
// disconnect. Any thread may take and give back ids.
#pragma once

#include <mongoc/mongoc.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace vandrel::store {

struct SessionId {
  std::array<std::uint8_t, 16> uuid{};
  std::chrono::steady_clock::time_point last_used{};
};

// A new id: 16 random bytes with the version 4 and variant bits of a UUID.
SessionId make_session_id();

// Appends `"lsid": {"id": <UUID>}` to a command.
void append_session_id(bson_t* command, const SessionId& id);

class SessionIdPool {
 public:
  // A kept id, or a new one when none is kept.
  SessionId take();
  // Keeps `id` for reuse: its cursor ended and no command of it failed on the network.
  void give_back(SessionId id);
  // Takes every kept id out of the pool (to end them).
  std::vector<SessionId> take_all();
  std::size_t kept() const;

 private:
  mutable std::mutex mutex_;
  std::vector<SessionId> kept_;  // most recently used last
};

// An id taken from a pool for the length of one cursor. It goes back to the pool when
// the lease ends, unless it was dropped after a network failure.
class SessionIdLease {
 public:
  SessionIdLease() = default;
  explicit SessionIdLease(SessionIdPool& pool) : pool_(&pool), id_(pool.take()) {}
  ~SessionIdLease() { give_back(); }
  SessionIdLease(SessionIdLease&& other) noexcept { *this = std::move(other); }
  SessionIdLease& operator=(SessionIdLease&& other) noexcept {
    if (this != &other) {
      give_back();
      pool_ = other.pool_;
      id_ = other.id_;
      other.id_.reset();
    }
    return *this;
  }
  SessionIdLease(const SessionIdLease&) = delete;
  SessionIdLease& operator=(const SessionIdLease&) = delete;

  explicit operator bool() const { return id_.has_value(); }
  const SessionId& id() const { return *id_; }

  // Forgets the id: a command carrying it failed on the network.
  void drop() { id_.reset(); }
  // Returns the id to the pool now.
  void give_back() {
    if (id_ && pool_) pool_->give_back(*id_);
    id_.reset();
  }

 private:
  SessionIdPool* pool_ = nullptr;
  std::optional<SessionId> id_;
};

}  // namespace vandrel::store
