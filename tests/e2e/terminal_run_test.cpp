// The Linux program on a terminal as a person sees it while it runs: what the
// screen shows when the program waits or starts the post-update command, a
// start in the background of a shell, signals from other processes, where the
// first line starts, and the glyph every byte shows.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "e2e/harness.h"
#include "support/scripted_server.h"

namespace {

constexpr auto kLongestRun = std::chrono::seconds(60);

std::string ProgramCall(const std::vector<std::string>& arguments) {
  std::string call = Quote(FARNOLIX_LINUX_PROGRAM);
  for (const std::string& argument : arguments) call += " " + Quote(argument);
  return call;
}

template <typename Condition>
bool WaitUntil(Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + kLongestRun;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A tmux window of 80 x 25 that runs a shell script of the test's own and
// can be looked at while the script runs. The script's last step writes the
// file "done" in the scratch folder.
class TmuxWindow {
 public:
  explicit TmuxWindow(const std::string& script) : scratch_(TempDir()) {
    tmux_ = "tmux -L " + Quote("farnolix-term-" + scratch_.substr(scratch_.rfind('/') + 1)) +
            " -f /dev/null";
    WriteWholeFile(scratch_ + "/run.sh",
                   "cd " + Quote(scratch_) +
                       "\nunset http_proxy HTTP_PROXY\nexport TEMP=" + Quote(scratch_) + "\n" +
                       script + "\nstty -a >modes\ntouch done\nexec sleep 600\n");
    Shell(tmux_ + " new-session -d -x 80 -y 25 " + Quote("sh " + Quote(scratch_ + "/run.sh")));
  }
  ~TmuxWindow() { Shell(tmux_ + " kill-server 2>/dev/null"); }

  const std::string& Scratch() const { return scratch_; }
  bool WaitForEnd() const {
    return WaitUntil([&] { return FileExists(scratch_ + "/done"); });
  }
  std::string Screen() const { return Output("capture-pane -p -t 0"); }
  // Two reads that agree: tmux has taken in everything the program wrote.
  std::string SettledScreen() const {
    std::string last = Screen();
    for (std::string next; (next = Screen()) != last;) last = next;
    return last;
  }
  std::string Cursor() const {
    return Output("display -p -t 0 '#{cursor_x} #{cursor_y} #{cursor_flag}'");
  }
  std::string Modes() const { return ReadWholeFile(scratch_ + "/modes"); }

 private:
  static void Shell(const std::string& command) {
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
  }
  std::string Output(const std::string& command) const {
    std::string file = scratch_ + "/output";
    Shell(tmux_ + " " + command + " >" + Quote(file));
    std::string text = ReadWholeFile(file);
    return text.substr(0, text.find_last_not_of('\n') + 1);
  }

  std::string scratch_;
  std::string tmux_;
};

std::vector<std::string> Rows(const std::string& screen) {
  std::vector<std::string> rows;
  std::istringstream lines(screen);
  for (std::string row; std::getline(lines, row);)
    rows.push_back(row.substr(0, row.find_last_not_of(' ') + 1));
  return rows;
}

void ExpectModesGivenBack(const std::string& modes) {
  EXPECT_NE(modes.find(" icanon"), std::string::npos) << modes;
  EXPECT_NE(modes.find(" echo "), std::string::npos) << modes;
  EXPECT_NE(modes.find("intr = ^C"), std::string::npos) << modes;
}

std::string RequestTarget(const std::string& request) {
  std::string line = request.substr(0, request.find("\r\n"));
  return line.substr(4, line.rfind(' ') - 4);
}

// One listed file of 100,000 bytes whose body stops after 5,000 bytes for a
// while (below the program's wait limit) before the rest follows.
ServerScript ListThenPausingFile(const std::string& request) {
  if (RequestTarget(request) == "/llista") return PageWithLength("f.dat\t20240101120000\r\n");
  return {Send("HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'a')),
          Pause(2500), Send(std::string(95000, 'b')), Close()};
}

// While the program waits for the rest of the body, the terminal already shows
// the count of what arrived before the wait.
TEST(TerminalRunTest, TheScreenIsShownAsItStandsWhenTheProgramWaits) {
  ScriptedServer server(ListThenPausingFile);
  std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/llista";
  TmuxWindow window(ProgramCall({url, TempDir()}));
  bool seen = WaitUntil([&] {
    std::string screen = window.Screen();
    return screen.find(": 5000/100000") != std::string::npos ||
           FileExists(window.Scratch() + "/done");
  });
  EXPECT_TRUE(seen);
  EXPECT_FALSE(FileExists(window.Scratch() + "/done")) << "the count before the wait never showed";
  ASSERT_TRUE(window.WaitForEnd());
}

// The post-update command may write to the terminal itself: when it starts,
// the terminal shows the last count and the cursor on the row after it.
TEST(TerminalRunTest, TheScreenIsShownAsItStandsWhenThePostUpdateCommandStarts) {
  ScriptedServer server([](const std::string& request) {
    if (RequestTarget(request) == "/llista") return PageWithLength("f.dat\t20240101120000\r\n");
    return PageWithLength(std::string(100, 'x'));
  });
  std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/llista";
  std::string work = TempDir();
  WriteWholeFile(work + "/MERVAL.BAT",
                 "#!/bin/sh\ntmux capture-pane -p >screen.txt\n"
                 "tmux display -p '#{cursor_x} #{cursor_y}' >cursor.txt\n");
  chmod((work + "/MERVAL.BAT").c_str(), 0755);
  TmuxWindow window("(cd " + Quote(work) + " && " + ProgramCall({url, TempDir()}) + ")");
  ASSERT_TRUE(window.WaitForEnd());
  std::vector<std::string> rows = Rows(ReadWholeFile(work + "/screen.txt"));
  ASSERT_GE(rows.size(), 4u);
  EXPECT_EQ(rows[0], "FARNOLIX Desc\xc3\xa0rrega actualitzacions TAV");
  EXPECT_NE(rows[3].find(": 100/100"), std::string::npos) << rows[3];
  EXPECT_EQ(ReadWholeFile(work + "/cursor.txt"), "0 4\n");
}

// In the background of a shell with job control the program may neither set
// the terminal's modes nor read its answers: it must still run to its end.
TEST(TerminalRunTest, AProgramStartedInTheBackgroundRunsToItsEnd) {
  ScriptedServer server(PageWithLength(""));
  std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/llista";
  TmuxWindow window("set -m\n" + ProgramCall({url, TempDir()}) + " &\nwait $!\necho $? >status");
  ASSERT_TRUE(window.WaitForEnd()) << "the program was stopped";
  EXPECT_EQ(ReadWholeFile(window.Scratch() + "/status"), "0\n");
  EXPECT_EQ(server.Requests().size(), 1u);
  ExpectModesGivenBack(window.Modes());
}

struct SignalCase {
  const char* name;
  int signalNumber;
  const char* status;  // how the shell saw the program end
  bool runCompletes;   // the run went on to its cleared screen
};

class SignalTest : public testing::TestWithParam<SignalCase> {};

// A signal from another process while the program waits for the update page:
// SIGINT is a Ctrl+C, which does nothing; SIGTERM ends the program at once.
// Either way the terminal shows the program's screen and is given back.
TEST_P(SignalTest, TheTerminalIsGivenBackWhateverTheSignal) {
  const SignalCase& signalCase = GetParam();
  ScriptedServer server(
      std::vector<ServerStep>{Send("HTTP/1.0 200 OK\r\n\r\n"), Pause(1500), Close()});
  std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/llista";
  TmuxWindow window("sh -c 'echo $$ >pid; exec \"$@\"' program " + ProgramCall({url, TempDir()}) +
                    "\necho $? >status");
  ASSERT_TRUE(WaitUntil([&] { return server.Requests().size() == 1; }));
  int pid = std::atoi(ReadWholeFile(window.Scratch() + "/pid").c_str());
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, signalCase.signalNumber), 0);
  ASSERT_TRUE(window.WaitForEnd());
  EXPECT_EQ(ReadWholeFile(window.Scratch() + "/status"), signalCase.status);
  std::vector<std::string> rows = Rows(window.SettledScreen());
  if (signalCase.runCompletes) {
    EXPECT_TRUE(rows.empty() || rows[0].empty()) << window.Screen();
  } else {
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0], "FARNOLIX Desc\xc3\xa0rrega actualitzacions TAV");
  }
  ExpectModesGivenBack(window.Modes());
  EXPECT_NE(window.Cursor().find(" 1"), std::string::npos) << "cursor visible";
}

INSTANTIATE_TEST_SUITE_P(FromAnotherProcess, SignalTest,
                         testing::Values(SignalCase{"Interrupt", SIGINT, "0\n", true},
                                         SignalCase{"Terminate", SIGTERM, "143\n", false}),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// The terminal reports its cursor counting from 1; started with the cursor in
// column 76, the banner's first five letters fill the row and the rest wraps.
TEST(TerminalRunTest, OutputStartsWhereTheTerminalCursorStands) {
  TmuxWindow window("printf '%75s' ''\n" + ProgramCall({}));
  ASSERT_TRUE(window.WaitForEnd());
  std::vector<std::string> rows = Rows(window.SettledScreen());
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[0], std::string(75, ' ') + "FARNO");
  EXPECT_EQ(rows[1], "LIX Desc\xc3\xa0rrega actualitzacions TAV");
}

// Every byte shows its code page 850 glyph. The expected glyphs are written
// out here, apart from the program's own table.
TEST(TerminalRunTest, EveryByteShowsItsCodePage850Glyph) {
  const char* const kGlyphs[] = {
      // 0x01 to 0x1F; 0x09 is left out (it separates arguments)
      "☺", "☻", "♥", "♦", "♣", "♠", "•", "◘", "◙", "♂", "♀", "♪", "♫", "☼", "►", "◄", "↕", "‼", "¶",
      "§", "▬", "↨", "↑", "↓", "→", "←", "∟", "↔", "▲", "▼",
      // 0x7F
      "⌂",
      // 0x80 to 0xFE
      "Ç", "ü", "é", "â", "ä", "à", "å", "ç", "ê", "ë", "è", "ï", "î", "ì", "Ä", "Å", "É", "æ", "Æ",
      "ô", "ö", "ò", "û", "ù", "ÿ", "Ö", "Ü", "ø", "£", "Ø", "×", "ƒ", "á", "í", "ó", "ú", "ñ", "Ñ",
      "ª", "º", "¿", "®", "¬", "½", "¼", "¡", "«", "»", "░", "▒", "▓", "│", "┤", "Á", "Â", "À", "©",
      "╣", "║", "╗", "╝", "¢", "¥", "┐", "└", "┴", "┬", "├", "─", "┼", "ã", "Ã", "╚", "╔", "╩", "╦",
      "╠", "═", "╬", "¤", "ð", "Ð", "Ê", "Ë", "È", "ı", "Í", "Î", "Ï", "┘", "┌", "█", "▄", "¦", "Ì",
      "▀", "Ó", "ß", "Ô", "Ò", "õ", "Õ", "µ", "þ", "Þ", "Ú", "Û", "Ù", "ý", "Ý", "¯", "´",
      "\xc2\xad", "±", "‗", "¾", "¶", "§", "÷", "¸", "°", "¨", "·", "¹", "³", "²", "■"};
  std::string bytes, glyphs;
  int index = 0;
  for (int byte = 1; byte <= 0xFE; ++byte) {
    if (byte == 9 || (byte >= 0x20 && byte < 0x7F)) continue;
    bytes += static_cast<char>(byte);
    glyphs += kGlyphs[index++];
  }
  ScriptedServer server(StatusPage(404));
  std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/" + bytes;
  ScreenResult run = RunOnTerminal(Backend::Linux, {url, TempDir()});
  std::string shown;
  for (const std::string& row : run.rows) shown += row;
  EXPECT_NE(shown.find("/" + glyphs + "; error 404"), std::string::npos) << run.Text();
}

}  // namespace
