// The code pages of the texts that come from the system (file names as the
// file system names them, the words of the command line) and of the console
// that shows them.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The text as the console's cells show it, one cell per byte: each character
// of the system's code page becomes its byte in the console's code page. A
// byte whose character the console's code page lacks, or that is no whole
// character, stays as it is. Windows: the system's ANSI code page to the
// console's output code page (unchanged where either is not one byte per
// character). Linux: UTF-8, the locale's, to code page 850, which the
// terminal console shows.
std::string ConsoleTextOf(std::string_view systemText);

}  // namespace platform
