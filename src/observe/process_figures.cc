#include "observe/process_figures.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace vandrel::observe {
namespace {

// The fields of /proc/self/stat after the command name (which may hold blanks),
// numbered as proc(5) numbers them: the state is field 3.
struct StatFields {
  long threads = 0;                 // field 20
  unsigned long long user = 0;      // field 14, clock ticks
  unsigned long long system = 0;    // field 15
  unsigned long long started = 0;   // field 22, clock ticks after boot
  unsigned long long virtual_size = 0;  // field 23, bytes
  long resident_pages = 0;          // field 24
};

StatFields read_stat() {
  StatFields fields;
  std::ifstream file("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return fields;
  std::istringstream rest(text.substr(name_end + 2));
  std::string skip;
  for (int field = 3; field <= 24 && rest; ++field) {
    switch (field) {
      case 14: rest >> fields.user; break;
      case 15: rest >> fields.system; break;
      case 20: rest >> fields.threads; break;
      case 22: rest >> fields.started; break;
      case 23: rest >> fields.virtual_size; break;
      case 24: rest >> fields.resident_pages; break;
      default: rest >> skip; break;
    }
  }
  return fields;
}

// The boot time, in seconds since the epoch ("btime" of /proc/stat).
double boot_time() {
  std::ifstream file("/proc/stat");
  std::string key;
  while (file >> key) {
    if (key == "btime") {
      double seconds = 0;
      file >> seconds;
      return seconds;
    }
    file.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

double count_open_descriptors() {
  DIR* directory = ::opendir("/proc/self/fd");
  if (!directory) return 0;
  double count = 0;
  while (const dirent* entry = ::readdir(directory)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(directory);
  return count - 1;  // the directory's own descriptor
}

}  // namespace

ProcessFigures read_process_figures() {
  const StatFields stat = read_stat();
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  static const double booted = boot_time();
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);

  ProcessFigures figures;
  figures.resident_bytes = static_cast<double>(stat.resident_pages) * page;
  figures.virtual_bytes = static_cast<double>(stat.virtual_size);
  figures.threads = static_cast<double>(stat.threads);
  figures.open_descriptors = count_open_descriptors();
  figures.max_descriptors = static_cast<double>(files.rlim_cur);
  figures.cpu_seconds = static_cast<double>(stat.user + stat.system) / ticks;
  figures.start_time = booted + static_cast<double>(stat.started) / ticks;
  return figures;
}

}  // namespace vandrel::observe
