// The keyboard while an update run waits on the network: Ctrl+C does nothing,
// on a Linux terminal and for the Windows program under Wine on a terminal
// alike; on Linux Ctrl+\ ends the program at once, and either way the terminal
// is given back with its line input, its echo and a visible cursor.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

#include "e2e/harness.h"
#include "support/scripted_server.h"
#include "support/test_files.h"

namespace {

// An accepted update page whose head goes on, a line every half second (so
// that no wait of the program passes its limit), until `done` holds; then the
// head ends and the list is empty.
ServerScript SlowEmptyList(std::function<bool()> done) {
  return {Send("HTTP/1.0 200 OK\r\n"), SendEvery("X-Wait: 1\r\n", 500, std::move(done)),
          Send("\r\n"), Close()};
}

// The keys are typed while the program waits for the update page.
RunOptions TypingWhileWaiting(const ScriptedServer& server, const std::string& keys,
                              std::function<void()> typed = {}) {
  RunOptions options;
  options.environment = {{"TEMP", TempDir()}};
  options.keys = {{[&server] { return server.Requests().size() == 1; }, keys, std::move(typed)}};
  return options;
}

void ExpectTerminalGivenBack(const ScreenResult& run) {
  EXPECT_NE(run.terminalModes.find(" icanon"), std::string::npos) << run.terminalModes;
  EXPECT_NE(run.terminalModes.find(" echo "), std::string::npos) << run.terminalModes;
  EXPECT_NE(run.terminalModes.find("intr = ^C"), std::string::npos) << run.terminalModes;
  EXPECT_TRUE(run.cursorVisible);
}

TEST(KeyboardTest, CtrlCHasNoEffectWhileTheProgramRuns) {
  std::atomic<bool> typed{false};
  ScriptedServer server(SlowEmptyList([&typed] { return typed.load(); }));
  std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/llista";
  ScreenResult run = RunOnTerminal(Backend::Linux, {url, TempDir() + "/dest"},
                                   TypingWhileWaiting(server, "C-c", [&typed] { typed = true; }));
  // The run went on to its end: the list was processed and the screen cleared.
  EXPECT_TRUE(typed) << "the key was typed while the program ran";
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.Text(), "");
  EXPECT_EQ(server.Requests().size(), 1u);
  ExpectTerminalGivenBack(run);
}

TEST(KeyboardTest, CtrlBackslashEndsTheProgramAtOnce) {
  // The page never ends: only the key can end the run.
  ScriptedServer server(SlowEmptyList([] { return false; }));
  std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/llista";
  ScreenResult run =
      RunOnTerminal(Backend::Linux, {url, TempDir() + "/dest"}, TypingWhileWaiting(server, "C-\\"));
  EXPECT_EQ(run.exitStatus, 128 + 3) << "ended by its quit signal";
  // The run never reached its end: the banner still stands, nothing was cleared.
  ASSERT_FALSE(run.rows.empty());
  EXPECT_EQ(run.rows[0], "FARNOLIX Desc\xc3\xa0rrega actualitzacions TAV");
  ExpectTerminalGivenBack(run);
}

class CtrlCDuringDownloadTest : public testing::TestWithParam<Backend> {};

// The key comes while a file's body arrives; the body goes on until the key
// has reached the terminal, then ends. The run goes on to its end: the file
// arrives whole and the screen is cleared.
TEST_P(CtrlCDuringDownloadTest, TheFileArrivesAllTheSame) {
  std::atomic<bool> typed{false};
  ScriptedServer server([&typed](const std::string& request) -> ServerScript {
    if (request.find("?FITX=") == std::string::npos)
      return PageWithLength("slow.dat\t20260715123456\r\n");
    return {Send("HTTP/1.0 200 OK\r\n\r\n"),
            SendEvery("data", 100, [&typed] { return typed.load(); }), Send("end"), Close()};
  });
  std::string work = TempDir();
  RunOptions options;
  options.workDir = work;
  options.environment = {{"TEMP", ProgramPath(GetParam(), TempDir())}};
  options.keys = {
      {[&server] { return server.Requests().size() == 2; }, "C-c", [&typed] { typed = true; }}};
  std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/llista";

  ScreenResult run = RunOnTerminal(GetParam(), {url, "dest"}, options);

  EXPECT_TRUE(typed) << "the key was typed while the file arrived";
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.Text(), "") << "the run reached its end";
  std::string file = ReadWholeFile(work + "/dest/slow.dat");
  EXPECT_EQ(file.substr(0, 4), "data");
  EXPECT_EQ(file.substr(file.size() < 3 ? 0 : file.size() - 3), "end");
}

INSTANTIATE_TEST_SUITE_P(Terminal, CtrlCDuringDownloadTest, testing::ValuesIn(Backends()),
                         [](const testing::TestParamInfo<Backend>& tested) {
                           return BackendName(tested.param);
                         });

}  // namespace
