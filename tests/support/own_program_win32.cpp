/*
 * Asks GetModuleFileNameA for this program's file. Zero, or a result that fills the buffer, gives
 * empty text.
 */
#include <windows.h>

#include "support/own_program.h"

std::string OwnProgramPath() {
  std::string path(32768, '\0');
  DWORD length = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (length == 0 || length >= path.size()) return "";
  path.resize(length);
  return path;
}
