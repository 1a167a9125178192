// The keyboard while an update run waits on the network, on a Linux terminal:
// Ctrl+C does nothing, Ctrl+\ ends the program at once, and either way the
// terminal is given back with its line input, its echo and a visible cursor.
#include <gtest/gtest.h>

#include <string>

#include "e2e/harness.h"
#include "support/scripted_server.h"

namespace {

// An accepted update page whose empty body takes a while to end.
ServerScript SlowEmptyList(int pauseMs) {
  return {Send("HTTP/1.0 200 OK\r\n\r\n"), Pause(pauseMs), Close()};
}

RunOptions TypingWhileWaiting(const std::string& keys) {
  RunOptions options;
  options.environment = {{"TEMP", TempDir()}};
  options.keys = {{700, keys}};
  return options;
}

void ExpectTerminalGivenBack(const ScreenResult& run) {
  EXPECT_NE(run.terminalModes.find(" icanon"), std::string::npos) << run.terminalModes;
  EXPECT_NE(run.terminalModes.find(" echo "), std::string::npos) << run.terminalModes;
  EXPECT_NE(run.terminalModes.find("intr = ^C"), std::string::npos) << run.terminalModes;
  EXPECT_TRUE(run.cursorVisible);
}

TEST(KeyboardTest, CtrlCHasNoEffectWhileTheProgramRuns) {
  ScriptedServer server(SlowEmptyList(2500));
  std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/llista";
  ScreenResult run =
      RunOnTerminal(Backend::Linux, {url, TempDir() + "/dest"}, TypingWhileWaiting("C-c"));
  // The run went on to its end: the list was processed and the screen cleared.
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.Text(), "");
  EXPECT_EQ(server.Requests().size(), 1u);
  ExpectTerminalGivenBack(run);
}

TEST(KeyboardTest, CtrlBackslashEndsTheProgramAtOnce) {
  ScriptedServer server(SlowEmptyList(4000));
  std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/llista";
  ScreenResult run =
      RunOnTerminal(Backend::Linux, {url, TempDir() + "/dest"}, TypingWhileWaiting("C-\\"));
  EXPECT_EQ(run.exitStatus, 128 + 3) << "ended by its quit signal";
  // The run never reached its end: the banner still stands, nothing was cleared.
  ASSERT_FALSE(run.rows.empty());
  EXPECT_EQ(run.rows[0], "FARNOLIX Desc\xc3\xa0rrega actualitzacions TAV");
  ExpectTerminalGivenBack(run);
}

}  // namespace
