#include "shell/app/named_lock.h"

#include <cstdlib>

#include "core/base/log.h"

namespace mo::shell {

void named_lock_unusable(std::string_view name) {
  log_line(name);
  std::abort();
}

}  // namespace mo::shell
