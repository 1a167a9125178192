// Placeholder until the process start lands: nothing is started.
#include "platform/process.h"

namespace platform {

bool RunAndWait(const std::string&) {
  return false;
}

}  // namespace platform
