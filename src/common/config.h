// Config: the configuration that request handling reads after start-up.
// Start-up writes it once, before the HTTP service starts; afterwards it is only
// read, from any thread, so no lock guards it.
#pragma once

#include <string>

namespace vandrel {

struct Config {
  std::string Database;  // the database that holds the GridFS bucket
  std::string Bucket = "fs";  // the bucket's name: its collections are <name>.files and <name>.chunks
  // Downloads read each chunk by a lookup of its own, where the database would
  // sort a whole file before sending its first chunk; otherwise by a sorted query.
  bool ChunkLookups = false;
  // Answers carry the standard validators: a quoted entity tag and Last-Modified,
  // with If-None-Match lists and If-Modified-Since; otherwise the bare tag alone.
  bool StandardValidators = false;
  // Stored files may come from strangers: no delivery lets its type be sniffed, and
  // types that a browser runs go out sandboxed, as downloads.
  bool UntrustedUploads = false;
};

// The one Config record of the process, set by start-up before it parses options.
extern Config* CONFIG;

}  // namespace vandrel
