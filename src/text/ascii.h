// Letter case of ASCII letters only: other bytes, code page 850 letters
// included, stay as they are.
#pragma once

#include <string>
#include <string_view>

namespace text {

std::string AsciiLower(std::string_view text);
std::string AsciiUpper(std::string_view text);

}  // namespace text
