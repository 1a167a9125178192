// Console output: every text the program shows is placed straight into the
// cells of the console's screen buffer. Columns and rows count from 1.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/console.h"

namespace console {

// Sets up the console state on the process's console; run once at start.
void OpenConsole();
// The same on a given device (the tests' in-memory screen buffer).
void OpenConsoleOn(platform::ConsoleDevice& device);

void WriteText(std::string_view text);
// Writes a text that comes from the system (a file name as the file system
// names it, a word of the command line) as the console's code page shows its
// characters (platform/code_page.h); its bytes themselves stay unchanged
// wherever else they go.
void WriteSystemText(std::string_view text);
void EndLine();
void WriteNumber(int32_t number);
int CursorColumn();
void MoveToColumn(int column);
void SetCursorVisible(bool visible);
void ClearScreen();

// Whether a row change is owed by the next WriteText or EndLine.
bool ScrollPending();

}  // namespace console
