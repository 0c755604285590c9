// The start-up's look at how the database reads a file's chunks best.
//
// MongoDB streams a file's chunks in order from its {files_id, n} index: one sorted
// query (chunks_cursor.h) serves a download at once. FerretDB sorts a query's
// results itself, after reading every document its filter selects: the first chunk
// of a file then waits for all of them. On its PostgreSQL backend an equality
// filter on files_id and n is answered from an index (lookup_source.h) in tens of
// milliseconds; on its SQLite backend only a filter on _id is, so a lookup is no
// faster there than the sorted query, and the sorted query stays.
//
// FerretDB names itself in "buildInfo" ("ferretdbVersion"), but not its backend;
// "explain" of a find shows it: the "Plan" of PostgreSQL is a document of nodes
// ("Node Type", "Relation Name"), that of SQLite a list of texts.
#pragma once

#include <string>

#include "common/result.h"
#include "common/scope.h"
#include "store/gridfs/bucket.h"

namespace vandrel::store {

struct ChunksServer {
  // The way that serves a download's first byte soonest.
  ChunkReads fastest = ChunkReads::kCursor;
  // FerretDB's version; empty for any other server.
  std::string ferretdb_version;
  // On FerretDB over PostgreSQL, the table that holds the bucket's chunks, quoted
  // for SQL with its schema ("database"."fs_chunks_…"); empty otherwise or when the
  // plan does not name it.
  std::string chunks_table;
};

// Asks the server of `bucket` for "buildInfo" and, on FerretDB, for the "explain"
// of a chunk lookup, in `scope`. A server that refuses either is taken for one that
// streams sorted queries.
Result<ChunksServer> probe_chunks_server(const Bucket& bucket, const Scope& scope);

// The SQL that makes chunk lookups fast on FerretDB over PostgreSQL, for the table
// `chunks_table` (as ChunksServer names it): the index that serves them, and
// sequential scans turned off for FerretDB's role. Without the latter PostgreSQL
// scans the table for a lookup, index or not, even with current statistics: a chunk's
// data is stored out of line, and the planner does not count reading it to test
// the filter on every row. vandrel cannot see which indexes exist or what the role's
// settings are (FerretDB shows neither), so the SQL is given whole.
std::string chunk_lookup_index_sql(const std::string& chunks_table);

}  // namespace vandrel::store
