// Topology: what the monitors know of the deployment, for the server selection
// failure text. The driver shows this only through its monitoring events, so the
// events are recorded here as they arrive (on the monitors' threads).
#pragma once

#include <mongoc/mongoc.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "store/session/mongo_handles.h"

namespace vandrel::store {

class Topology {
 public:
  explicit Topology(bool direct_connection) : direct_connection_(direct_connection) {}
  Topology(const Topology&) = delete;
  Topology& operator=(const Topology&) = delete;

  // Registers the monitoring callbacks; must run before the first client is taken.
  void attach(mongoc_client_pool_t* pool);

  // "Type: %s, Servers: [%s]", each server as "{ Addr: %s, Type: %s[, Tag sets: %s]
  // [, Average RTT: %d][, Last error: %s] }, ".
  std::string describe() const EXCLUDES(mutex_);

 private:
  struct Server {
    std::string address;
    std::string type = "Unknown";
    std::string tags;
    int64_t rtt_ns = -1;
    std::string last_error;
  };
  Server& server(const std::string& address) REQUIRES(mutex_);

  static void on_server_opening(const mongoc_apm_server_opening_t* event);
  static void on_server_closed(const mongoc_apm_server_closed_t* event);
  static void on_server_changed(const mongoc_apm_server_changed_t* event);
  static void on_topology_changed(const mongoc_apm_topology_changed_t* event);
  static void on_heartbeat_failed(const mongoc_apm_server_heartbeat_failed_t* event);
  static void on_heartbeat_succeeded(const mongoc_apm_server_heartbeat_succeeded_t* event);

  const bool direct_connection_;
  // The monitors' threads write, a failing operation's thread reads.
  mutable Mutex mutex_;
  std::string type_ GUARDED_BY(mutex_) = "Unknown";
  std::vector<Server> servers_ GUARDED_BY(mutex_);
};

}  // namespace vandrel::store
