/*
 * Suppresses critical-error and file-open dialogs while one lives; destruction restores the
 * earlier mode.
 */
#include "platform/error_mode.h"

#include <windows.h>

namespace platform {

QuietErrorMode::QuietErrorMode()
    : previous_(SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX)) {}

QuietErrorMode::~QuietErrorMode() {
  SetErrorMode(previous_);
}

}  // namespace platform
