#include "web/work_classes.h"

namespace vandrel::web {
namespace {

using WorkClass = http::WorkerPool::WorkClass;
constexpr std::size_t kAll = http::WorkerPool::kMaxWorkers;
// Workers that openings and next parts leave to brief requests.
constexpr std::size_t kBriefReserve = 8;
// Workers that next parts leave to openings (and brief requests).
constexpr std::size_t kOpeningReserve = 16;

}  // namespace

std::vector<WorkClass> work_classes() {
  std::vector<WorkClass> classes(3);
  classes[kBriefWork] = WorkClass{.priority = 2, .bound = kAll, .reserve = kBriefReserve};
  classes[kOpeningWork] = WorkClass{.priority = 1, .bound = kAll, .reserve = kOpeningReserve};
  classes[kNextPartWork] = WorkClass{.priority = 0, .bound = kAll, .reserve = 0};
  return classes;
}

}  // namespace vandrel::web
