// Process entry: console, argument text and numeric mode, then the main routine.
#include "console/console.h"
#include "main/arguments.h"
#include "main/updater_main.h"
#include "platform/command_line.h"
#include "platform/console.h"
#include "platform/waiting.h"

int main(int argc, char** argv) {
  platform::RememberArguments(argc, argv);
  console::OpenConsole();
  // A terminal shows the screen buffer a frame at a time: before the program
  // waits, it is brought up to date, so that it is never older than the wait.
  platform::SetBeforeWaiting(platform::FlushConsole);
  updater::ArgumentText();
  platform::SetNumericMode();
  platform::EndProcess(updater::UpdaterMain());
}
