#include "platform/code_page.h"

#include <windows.h>

namespace platform {

namespace {

bool OneBytePerCharacter(UINT codePage) {
  CPINFO info;
  return GetCPInfo(codePage, &info) && info.MaxCharSize == 1;
}

}  // namespace

std::string ConsoleTextOf(std::string_view systemText) {
  std::string shown(systemText);
  UINT system = GetACP();
  UINT console = GetConsoleOutputCP();  // 0 without a console
  if (console == 0 || console == system || !OneBytePerCharacter(system) ||
      !OneBytePerCharacter(console))
    return shown;
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x80) continue;
    wchar_t wide = 0;
    if (MultiByteToWideChar(system, MB_ERR_INVALID_CHARS, &c, 1, &wide, 1) != 1) continue;
    // No look-alike: a character that the console's code page lacks keeps its byte.
    char cell = 0;
    BOOL lacking = FALSE;
    if (WideCharToMultiByte(console, WC_NO_BEST_FIT_CHARS, &wide, 1, &cell, 1, nullptr, &lacking) ==
            1 &&
        !lacking)
      c = cell;
  }
  return shown;
}

}  // namespace platform
