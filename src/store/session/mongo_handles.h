// RAII owners for the driver's C handles. Every *_destroy call of the program
// lives here; the rest of the code holds these types and never frees by hand.
#pragma once

#include <mongoc/mongoc.h>

#include <cstddef>
#include <memory>
#include <span>
#include <utility>

namespace vandrel::store {

template <class T, void (*Destroy)(T*)>
struct HandleDeleter {
  void operator()(T* handle) const {
    if (handle) Destroy(handle);
  }
};

template <class T, void (*Destroy)(T*)>
using Handle = std::unique_ptr<T, HandleDeleter<T, Destroy>>;

// An owned document allocated by the driver (bson_new, bson_copy, ...).
// bson_t carries an alignment attribute that a template argument would drop, so it
// has an owner of its own instead of the Handle template.
class BsonHandle {
 public:
  explicit BsonHandle(bson_t* doc = nullptr) : doc_(doc) {}
  ~BsonHandle() { reset(); }
  BsonHandle(BsonHandle&& other) noexcept : doc_(other.release()) {}
  BsonHandle& operator=(BsonHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  BsonHandle(const BsonHandle&) = delete;
  BsonHandle& operator=(const BsonHandle&) = delete;

  bson_t* get() const { return doc_; }
  explicit operator bool() const { return doc_ != nullptr; }
  bson_t* release() {
    bson_t* doc = doc_;
    doc_ = nullptr;
    return doc;
  }
  void reset(bson_t* doc = nullptr) {
    if (doc_) bson_destroy(doc_);
    doc_ = doc;
  }

 private:
  bson_t* doc_;
};

using UriHandle = Handle<mongoc_uri_t, mongoc_uri_destroy>;
using ReadPrefsHandle = Handle<mongoc_read_prefs_t, mongoc_read_prefs_destroy>;
using ServerApiHandle = Handle<mongoc_server_api_t, mongoc_server_api_destroy>;
using ApmCallbacksHandle = Handle<mongoc_apm_callbacks_t, mongoc_apm_callbacks_destroy>;
using ServerDescriptionHandle = Handle<mongoc_server_description_t, mongoc_server_description_destroy>;
using CursorHandle = Handle<mongoc_cursor_t, mongoc_cursor_destroy>;
using CollectionHandle = Handle<mongoc_collection_t, mongoc_collection_destroy>;
using PoolHandle = Handle<mongoc_client_pool_t, mongoc_client_pool_destroy>;

// The copies of the known servers' descriptions that a client reports, released
// together.
class ServerDescriptions {
 public:
  explicit ServerDescriptions(mongoc_client_t* client) : list_(mongoc_client_get_server_descriptions(client, &size_)) {}
  ~ServerDescriptions() { mongoc_server_descriptions_destroy_all(list_, size_); }
  ServerDescriptions(const ServerDescriptions&) = delete;
  ServerDescriptions& operator=(const ServerDescriptions&) = delete;

  std::span<mongoc_server_description_t* const> all() const { return {list_, size_}; }

 private:
  size_t size_ = 0;
  mongoc_server_description_t** list_;
};
using SessionOptsHandle = Handle<mongoc_session_opt_t, mongoc_session_opts_destroy>;
// An explicit client session. It must be destroyed while its client is held by the
// destroying thread, as it touches that client.
using ClientSessionHandle = Handle<mongoc_client_session_t, mongoc_client_session_destroy>;

// A document built or received by the driver, owned here.
// Starts empty; `get()` may be passed to driver calls that append to a bson_t.
class Bson {
 public:
  Bson() { bson_init(&doc_); }
  ~Bson() { bson_destroy(&doc_); }
  Bson(const Bson&) = delete;
  Bson& operator=(const Bson&) = delete;

  bson_t* get() { return &doc_; }
  const bson_t* get() const { return &doc_; }

 private:
  bson_t doc_;
};

// A client taken from the pool; when the lease ends it goes back to the pool, or,
// with `on_return`, to whoever lent it (which then keeps it).
// While leased, the client belongs to one thread only.
class ClientLease {
 public:
  using Return = void (*)(void* context, mongoc_client_t* client);

  ClientLease() = default;
  ClientLease(mongoc_client_pool_t* pool, mongoc_client_t* client, Return on_return, void* context)
      : pool_(pool), client_(client), on_return_(on_return), context_(context) {}
  ~ClientLease() { release(); }
  ClientLease(ClientLease&& other) noexcept { *this = std::move(other); }
  ClientLease& operator=(ClientLease&& other) noexcept {
    if (this != &other) {
      release();
      pool_ = other.pool_;
      client_ = other.client_;
      on_return_ = other.on_return_;
      context_ = other.context_;
      other.client_ = nullptr;
    }
    return *this;
  }
  ClientLease(const ClientLease&) = delete;
  ClientLease& operator=(const ClientLease&) = delete;

  mongoc_client_t* get() const { return client_; }
  explicit operator bool() const { return client_ != nullptr; }

 private:
  void release() {
    if (!client_) return;
    mongoc_client_t* client = std::exchange(client_, nullptr);
    if (on_return_) {
      on_return_(context_, client);
    } else {
      mongoc_client_pool_push(pool_, client);
    }
  }

  mongoc_client_pool_t* pool_ = nullptr;
  mongoc_client_t* client_ = nullptr;
  Return on_return_ = nullptr;
  void* context_ = nullptr;
};

}  // namespace vandrel::store
