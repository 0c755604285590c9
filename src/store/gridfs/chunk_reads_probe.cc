// The probe of the server's chunk reads: "buildInfo", then on FerretDB the plan of
// a chunk lookup.
#include "store/gridfs/chunk_reads_probe.h"

#include <string_view>
#include <utility>
#include <variant>

#include "store/session/mongo_handles.h"

namespace vandrel::store {
namespace {

constexpr const char* kFerretdbVersionKey = "ferretdbVersion";
constexpr const char* kPlannerKey = "queryPlanner";
constexpr const char* kPlanKey = "Plan";
constexpr const char* kNodeTypeKey = "Node Type";
constexpr const char* kRelationKey = "Relation Name";
constexpr const char* kSchemaKey = "Schema";
// How deep the probe looks for the scanned table in a plan's nested nodes.
constexpr int kPlanDepth = 8;

// Runs `command`, named `name`, on `database` as a read of the session; the server's
// reply.
Result<std::unique_ptr<Bson>> run_read(Session& session, const Scope& scope, const std::string& database,
                                       std::string_view name, const bson_t* command) {
  using Reply = std::unique_ptr<Bson>;
  return session.read<Reply>(name, scope, [&](Attempt attempt) -> std::variant<Reply, AttemptFailure> {
    auto reply = std::make_unique<Bson>();
    bson_error_t failure;
    if (mongoc_client_command_with_opts(attempt.client.get(), database.c_str(), command,
                                        mongoc_client_get_read_prefs(attempt.client.get()), attempt.options,
                                        reply->get(), &failure)) {
      return reply;
    }
    return attempt_failure(failure, reply->get());
  });
}

std::string utf8_of(const bson_iter_t& field) {
  std::uint32_t length = 0;
  const char* text = bson_iter_utf8(&field, &length);
  return std::string(text, length);
}

// The first text under `key` in a plan, depth first, through its documents and lists.
std::string find_in_plan(const bson_iter_t& node, const char* key, int depth) {
  if (depth == 0) return {};
  bson_iter_t child;
  if (!bson_iter_recurse(&node, &child)) return {};
  while (bson_iter_next(&child)) {
    if (BSON_ITER_HOLDS_UTF8(&child) && std::string_view(bson_iter_key(&child)) == key) return utf8_of(child);
    if (BSON_ITER_HOLDS_DOCUMENT(&child) || BSON_ITER_HOLDS_ARRAY(&child)) {
      std::string found = find_in_plan(child, key, depth - 1);
      if (!found.empty()) return found;
    }
  }
  return {};
}

// An SQL identifier in double quotes, with any double quote in it doubled.
std::string quote_identifier(std::string_view name) {
  std::string quoted = "\"";
  for (char c : name) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  return quoted + "\"";
}

}  // namespace

Result<ChunksServer> probe_chunks_server(const Bucket& bucket, const Scope& scope) {
  ChunksServer server;
  Bson build_info;
  BSON_APPEND_INT32(build_info.get(), "buildInfo", 1);
  auto built = run_read(bucket.session(), scope, "admin", "buildInfo", build_info.get());
  if (!built) return built.error();
  bson_iter_t field;
  if (!bson_iter_init_find(&field, (*built)->get(), kFerretdbVersionKey) || !BSON_ITER_HOLDS_UTF8(&field)) {
    return server;
  }
  server.ferretdb_version = utf8_of(field);

  // The plan of a lookup of a chunk that no file has: what matters is its form.
  Bson explain, find, filter;
  bson_oid_t no_file;
  bson_oid_init_from_string(&no_file, "000000000000000000000000");
  BSON_APPEND_OID(filter.get(), "files_id", &no_file);
  BSON_APPEND_INT32(filter.get(), "n", 0);
  BSON_APPEND_UTF8(find.get(), "find", bucket.chunks_collection().c_str());
  BSON_APPEND_DOCUMENT(find.get(), "filter", filter.get());
  BSON_APPEND_INT32(find.get(), "limit", 1);
  BSON_APPEND_BOOL(find.get(), "singleBatch", true);
  BSON_APPEND_DOCUMENT(explain.get(), "explain", find.get());
  BSON_APPEND_UTF8(explain.get(), "verbosity", "queryPlanner");
  auto explained = run_read(bucket.session(), scope, bucket.database(), "explain", explain.get());
  if (!explained) return explained.error();
  // PostgreSQL's plan is a document of nodes, each with its "Node Type"; SQLite's a
  // list of the scans' texts.
  bson_iter_t plan;
  if (!bson_iter_init_find(&field, (*explained)->get(), kPlannerKey) || !BSON_ITER_HOLDS_DOCUMENT(&field) ||
      !bson_iter_recurse(&field, &plan) || !bson_iter_find(&plan, kPlanKey) || !BSON_ITER_HOLDS_DOCUMENT(&plan)) {
    return server;
  }
  bson_iter_t node;
  if (!bson_iter_recurse(&plan, &node) || !bson_iter_find(&node, kNodeTypeKey)) return server;
  server.fastest = ChunkReads::kLookups;
  const std::string table = find_in_plan(field, kRelationKey, kPlanDepth);
  if (!table.empty()) {
    std::string schema = find_in_plan(field, kSchemaKey, kPlanDepth);
    if (schema.empty()) schema = bucket.database();
    server.chunks_table = quote_identifier(schema) + "." + quote_identifier(table);
  }
  return server;
}

std::string chunk_lookup_index_sql(const std::string& chunks_table) {
  const std::string table = chunks_table.empty() ? "<the table of fs.chunks>" : chunks_table;
  return "CREATE INDEX ON " + table +
         " USING gin ((_jsonb->'files_id'), (_jsonb->'n')); ALTER ROLE <FerretDB's role> SET enable_seqscan = off;";
}

}  // namespace vandrel::store
