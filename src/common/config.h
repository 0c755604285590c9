// Config: the configuration that request handling reads after start-up.
// Start-up writes it once, before the HTTP service starts; afterwards it is only
// read, from any thread, so no lock guards it.
#pragma once

#include <string>

namespace vandrel {

struct Config {
  std::string Database;  // the database that holds the GridFS bucket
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
