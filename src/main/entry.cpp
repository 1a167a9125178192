// Process entry: console, argument text and numeric mode, then the main routine.
#include "console/console.h"
#include "main/arguments.h"
#include "main/updater_main.h"
#include "platform/command_line.h"

int main(int argc, char** argv) {
  platform::RememberArguments(argc, argv);
  OpenConsole();
  ArgumentText();
  platform::SetNumericMode();
  platform::EndProcess(UpdaterMain());
}
