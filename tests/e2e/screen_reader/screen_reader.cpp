// Runs a command line in this console and then writes the console's screen
// buffer, cell bytes as they are, into a file, so that a test can see what a
// person would see.
//
//   screen_reader OUTFILE [--code-page N] [NAME=VALUE ...] -- COMMANDLINE...
//   screen_reader --dump OUTFILE
//
// --code-page sets the console's output code page before the command starts.
// --dump writes the screen buffer as it stands, with exit code 0 in its first
// line (a program that the command under test starts can take a picture of
// the screen at that moment).
// OUTFILE (binary): the line "W H CURSORX CURSORY VISIBLE EXITCODE" (cursor
// counted from 0, VISIBLE 1 or 0), then H rows of W cell bytes, each followed by
// "\n". An OUTFILE that begins with "/" is a Unix path, reached through drive Z:.
// Exit status: 0 when the file was written, 2 for a wrong call, 3 when the
// command could not start, 4 when the console or the file failed.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Screen {
  int width = 0;
  int height = 0;
  int cursorColumn = 0;
  int cursorRow = 0;
  bool cursorVisible = false;
  std::string cells;  // height rows of width bytes
};

std::string WindowsPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return path;
  std::string windows = "Z:" + path;
  for (char& c : windows)
    if (c == '/') c = '\\';
  return windows;
}

bool SetVariable(const char* assignment) {
  const char* equals = std::strchr(assignment, '=');
  if (equals == nullptr || equals == assignment) return false;
  std::string name(assignment, static_cast<size_t>(equals - assignment));
  return SetEnvironmentVariableA(name.c_str(), equals + 1) != 0;
}

// Starts the command line in this console with the handles inherited, waits for
// its end and gives back its exit code.
bool RunCommand(std::string commandLine, DWORD& exitCode) {
  STARTUPINFOA startup;
  std::memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  std::memset(&process, 0, sizeof process);
  if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &process))
    return false;
  WaitForSingleObject(process.hProcess, INFINITE);
  GetExitCodeProcess(process.hProcess, &exitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

// The active screen buffer, whatever the standard handles were redirected to.
bool ReadScreen(Screen& screen) {
  HANDLE console =
      CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) return false;
  CONSOLE_SCREEN_BUFFER_INFO info;
  CONSOLE_CURSOR_INFO cursor;
  bool ok = GetConsoleScreenBufferInfo(console, &info) && GetConsoleCursorInfo(console, &cursor);
  if (ok) {
    screen.width = info.dwSize.X;
    screen.height = info.dwSize.Y;
    screen.cursorColumn = info.dwCursorPosition.X;
    screen.cursorRow = info.dwCursorPosition.Y;
    screen.cursorVisible = cursor.bVisible != FALSE;
    // Row by row: one call for the whole buffer may exceed what a call can move.
    std::vector<CHAR_INFO> row(static_cast<size_t>(screen.width));
    for (SHORT y = 0; ok && y < info.dwSize.Y; ++y) {
      SMALL_RECT region{0, y, static_cast<SHORT>(info.dwSize.X - 1), y};
      ok = ReadConsoleOutputA(console, row.data(), COORD{info.dwSize.X, 1}, COORD{0, 0}, &region);
      for (const CHAR_INFO& cell : row) screen.cells += cell.Char.AsciiChar;
    }
  }
  CloseHandle(console);
  return ok;
}

bool WriteScreen(const std::string& path, const Screen& screen, DWORD exitCode) {
  std::FILE* file = std::fopen(WindowsPath(path).c_str(), "wb");
  if (file == nullptr) return false;
  std::fprintf(file, "%d %d %d %d %d %lu\n", screen.width, screen.height, screen.cursorColumn,
               screen.cursorRow, screen.cursorVisible ? 1 : 0,
               static_cast<unsigned long>(exitCode));
  for (int y = 0; y < screen.height; ++y) {
    std::fwrite(screen.cells.data() + static_cast<size_t>(y) * static_cast<size_t>(screen.width), 1,
                static_cast<size_t>(screen.width), file);
    std::fputc('\n', file);
  }
  return std::fclose(file) == 0;
}

// A Ctrl+C typed at the terminal reaches every program on the console: the
// reader leaves its effect to the command under test. A handler routine is not
// inherited by the command.
BOOL WINAPI IgnoreCtrlC(DWORD event) {
  return event == CTRL_C_EVENT ? TRUE : FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--dump") == 0) {
    Screen screen;
    if (!ReadScreen(screen)) return 4;
    return WriteScreen(argv[2], screen, 0) ? 0 : 4;
  }
  SetConsoleCtrlHandler(IgnoreCtrlC, TRUE);
  int i = 2;
  if (argc > 3 && std::strcmp(argv[2], "--code-page") == 0) {
    if (!SetConsoleOutputCP(static_cast<UINT>(std::atoi(argv[3])))) return 4;
    i = 4;
  }
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
    if (!SetVariable(argv[i])) return 2;
  if (argc < 2 || i + 1 >= argc) {
    std::fputs("usage: screen_reader OUTFILE [--code-page N] [NAME=VALUE ...] -- COMMANDLINE...\n",
               stderr);
    return 2;
  }
  std::string commandLine;
  for (int word = i + 1; word < argc; ++word) {
    if (!commandLine.empty()) commandLine += ' ';
    commandLine += argv[word];
  }
  DWORD exitCode = 0;
  if (!RunCommand(commandLine, exitCode)) return 3;
  Screen screen;
  if (!ReadScreen(screen)) return 4;
  return WriteScreen(argv[1], screen, exitCode) ? 0 : 4;
}
