// Base64 with the standard alphabet and '=' padding, as signatures and keys
// are written in update lists, key files and the build's key setting.
#pragma once

#include <string>
#include <string_view>

namespace signature {

std::string Base64Encode(std::string_view bytes);

// Accepts only the one text that Base64Encode gives for some bytes: a length
// that is a multiple of four, no blanks or line ends, padding only at the end
// and unused bits of the last character zero. Anything else gives false, so
// that a signature has exactly one spelling.
bool Base64Decode(std::string_view text, std::string& bytes);

}  // namespace signature
