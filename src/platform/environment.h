// The process environment as it was at program start.
#pragma once

#include <string>

namespace platform {

// The value of the variable, names compared without regard to case; the empty
// text when it is not set.
std::string EnvironmentValue(const std::string& name);

}  // namespace platform
