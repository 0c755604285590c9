/*
 * Opens the path once, checks type and size on that descriptor, then reads to the end, returning
 * either the whole text or an error, never a partial text.
 */
#include "common/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vandrel {
namespace {

Error failure_of_errno() { return Error{std::strerror(errno)}; }

// Closes the descriptor on every way out.
struct Descriptor {
  int fd;
  ~Descriptor() {
    // Runs after the return value is built, so close() cannot disturb the errno that
    // failure_of_errno() reads.
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<SecretFile> read_secret_file(const std::string& path) {
  Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) return failure_of_errno();
  struct stat status {};
  if (::fstat(file.fd, &status) != 0) return failure_of_errno();
  if (!S_ISREG(status.st_mode)) return Error{"not a regular file"};
  if (static_cast<std::size_t>(status.st_size) > kSecretFileLimit) return Error{"larger than 1 MiB"};
  SecretFile secret;
  // Mode 0644 sets this; 0640 does not, since group access is not counted.
  secret.readable_by_others = (status.st_mode & S_IROTH) != 0;
  char buffer[4096];
  while (true) {
    const ssize_t got = ::read(file.fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failure_of_errno();
    if (got == 0) break;
    secret.text.append(buffer, static_cast<std::size_t>(got));
    // Checked again because the file may grow after fstat(); exactly 1048576 bytes still pass.
    if (secret.text.size() > kSecretFileLimit) return Error{"larger than 1 MiB"};
  }
  return secret;
}

std::string readable_by_others_warning(std::string_view what, const std::string& path) {
  return "warning: " + std::string(what) + " " + path +
         " can be read by every user of this host; make it readable by its owner alone (chmod 600)";
}

}  // namespace vandrel
