#include "platform/error_mode.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace platform {

QuietErrorMode::QuietErrorMode()
    : previous_(SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX)) {}

QuietErrorMode::~QuietErrorMode() {
  SetErrorMode(previous_);
}

}  // namespace platform
