// The glyphs of code page 850, as the console shows them, in UTF-8.
#pragma once

#include <string_view>

namespace platform {

// The character that each byte of code page 850 stands for; control bytes (0
// to 31 and 127) stand for the console's symbols for them. Names converted
// into the code page and the console's cells both read this one table.
extern const char32_t kCp850[256];

// The UTF-8 form of the glyph that the byte shows; control bytes (0 to 31 and
// 127) show their usual console glyphs, so no byte ever reaches the terminal raw.
std::string_view Cp850Glyph(unsigned char byte);

}  // namespace platform
