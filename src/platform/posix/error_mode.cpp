#include "platform/error_mode.h"

namespace platform {

// A failing device here already gives a failed call: nothing to switch.
QuietErrorMode::QuietErrorMode() : previous_(0) {}
QuietErrorMode::~QuietErrorMode() = default;

}  // namespace platform
