// Config: the configuration that request handling reads after start-up.
// Start-up writes it once, before the HTTP service starts; afterwards it is only
// read, from any thread, so no lock guards it.
#pragma once

#include <string>

namespace vandrel {

struct Config {
  std::string Database;  // the database that holds the GridFS bucket
};

// The one Config record of the process, set by start-up before it parses options.
extern Config* CONFIG;

}  // namespace vandrel
