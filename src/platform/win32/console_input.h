// The console's input as this program leaves it to another program that it
// starts on the same console.
#pragma once

#include <cstdint>

namespace platform {

// The input mode that the console had before this program changed it (what
// the command prompt that started the program had set); false when the
// program has not changed it or has no console input.
bool InputModeAtStart(uint32_t& mode);

}  // namespace platform
