#include "platform/command_line.h"

#include <cfenv>
#include <cstdlib>
#include <string>
#include <vector>

namespace {
std::vector<std::string> arguments;
}  // namespace

namespace platform {

void RememberArguments(int argc, char** argv) {
  arguments.assign(argv, argv + argc);
}

// Rebuilt from the argument vector: the program name (quoted when it holds a
// blank), then each argument after one blank, bytes unchanged.
std::string RawCommandLine() {
  std::string line;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (i == 0) {
      bool quote = arguments[0].find(' ') != std::string::npos;
      line += quote ? "\"" + arguments[0] + "\"" : arguments[0];
    } else {
      line += ' ' + arguments[i];
    }
  }
  return line;
}

void SetNumericMode() {
  std::fesetround(FE_TONEAREST);
  std::feclearexcept(FE_ALL_EXCEPT);
}

void EndProcess(int status) {
  std::exit(status);
}

}  // namespace platform
