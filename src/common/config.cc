#include "common/config.h"

namespace vandrel {

Config* CONFIG = nullptr;

}  // namespace vandrel
