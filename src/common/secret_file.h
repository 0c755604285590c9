// secret_file: reads a small file that holds a secret (the keys of signed links, a
// connection string with its password), and says whether users other than its
// owner and group may read it. Container runtimes mount secrets 0444 or 0644, so
// that is for a warning, not a refusal.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace vandrel {

struct SecretFile {
  std::string text;
  bool readable_by_others = false;
};

// Files of secrets are small; a larger one is not such a file.
inline constexpr std::size_t kSecretFileLimit = 1 << 20;

// The whole file; a failure ("no such file", "permission denied", "larger than
// 1 MiB", "not a regular file") when it cannot be read.
Result<SecretFile> read_secret_file(const std::string& path);

// The warning line for a file that others can read, naming it as `what`.
std::string readable_by_others_warning(std::string_view what, const std::string& path);

}  // namespace vandrel
