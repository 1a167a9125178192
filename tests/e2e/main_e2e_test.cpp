// The program's first paths as a person sees them on a terminal.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <string>
#include <vector>

#include "e2e/harness.h"

namespace {

// The banner's third line is empty, so any text after it starts on row 3 (counting from 0).
const std::string kBanner =
    "FARNOLIX Descàrrega actualitzacions TAV\n"
    "(c) Programari Farnolix, 2026\n"
    "\n";
const std::string kMissing = "Indiqueu l'URL de la pàgina i el directori o /h per a veure l'ajuda";
// Ten lines that, after the banner, fill rows 3 to 12, so the cursor ends on row 13; kMissing is
// one line on row 3, leaving the cursor on row 4.
const std::string kHelp =
    "  FARNOLIX [http://]url destí [/H|/?]\n"
    "\n"
    "  http://          protocol de comunicació\n"
    "  url              localització de la pàgina d'acutalitzacions\n"
    "  destí            directori a actualitzar\n"
    "  /H|/?            aquesta ajuda\n"
    "\n"
    "  per exemple: FARNOLIX http://www.exemple.cat/tav/llista.asp taules\n"
    "\n"
    "Podeu cancel·lar el procés polsant [ctrl][C]";

// cursorRow is the row, from 0, where the cursor stands after the program ends: the row below the
// last line of text.
struct PathCase {
  std::string name;
  std::vector<std::string> arguments;
  std::string screen;  // after the banner
  int cursorRow;
};

class FirstPathsTest : public testing::TestWithParam<std::tuple<Backend, PathCase>> {};

TEST_P(FirstPathsTest, ShowsBannerAndOneOfTheTwoTexts) {
  auto [backend, c] = GetParam();
  std::string work = TempDir();
  // The flag file is written first so the test can show that these paths leave it in place.
  WriteWholeFile(work + "/FARNOLIX.FLG", "flag");
  RunOptions options;
  options.workDir = work;
  ScreenResult run = RunOnTerminal(backend, c.arguments, options);
  EXPECT_EQ(run.Text(), kBanner + c.screen);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.cursorRow, c.cursorRow);
  EXPECT_EQ(run.cursorColumn, 0);
  EXPECT_TRUE(run.cursorVisible);
  EXPECT_TRUE(FileExists(work + "/FARNOLIX.FLG")) << "only an update run deletes the flag file";
}

// Only the exact switch counts: "/help" gets the missing-arguments text, while "-?" with extra
// arguments still gets the help. A URL with no folder is too few arguments.
const PathCase kPaths[] = {
    {"NoArguments", {}, kMissing, 4},
    {"HelpSwitch", {"/H"}, kHelp, 13},
    {"HelpWithMoreArguments", {"-?", "http://h/p", "dest"}, kHelp, 13},
    {"HelpInLowerCase", {"/h"}, kHelp, 13},
    {"HelpIsNoPrefixMatch", {"/help"}, kMissing, 4},
    {"OneUrlAlone", {"http://127.0.0.1:1/p"}, kMissing, 4},
};

// Each test is named backend, underscore, case name, such as Linux_NoArguments.
INSTANTIATE_TEST_SUITE_P(Terminal, FirstPathsTest,
                         testing::Combine(testing::ValuesIn(Backends()), testing::ValuesIn(kPaths)),
                         [](const auto& param) {
                           return BackendName(std::get<0>(param.param)) + "_" +
                                  std::get<1>(param.param).name;
                         });

class UpdateRunStartTest : public testing::TestWithParam<Backend> {};

TEST_P(UpdateRunStartTest, DeletesTheFlagFileEvenWhenTheDownloadFails) {
  std::string work = TempDir();
  WriteWholeFile(work + "/FARNOLIX.FLG", "flag");
  RunOptions options;
  options.workDir = work;
  // ProgramPath turns the folder into the path form the backend's program reads, so its list file
  // lands beside the flag.
  options.environment = {{"TEMP", ProgramPath(GetParam(), work)}};
  ScreenResult run = RunOnTerminal(GetParam(), {"http://127.0.0.1:1/llista", "dest"}, options);
  EXPECT_FALSE(FileExists(work + "/FARNOLIX.FLG"));
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_TRUE(run.cursorVisible) << "the cursor is shown again after the outcome";
  ASSERT_GE(run.rows.size(), 4u);
  EXPECT_EQ(run.rows[3], ">> No s'ha pogut obrir 127.0.0.1, port 1");
}

TEST_P(UpdateRunStartTest, RedirectedOutputStaysEmptyWhileTheTextsStillShow) {
  RunOptions options;
  options.redirectStdout = true;
  // With standard output sent to a file, the banner and help still reach the terminal and nothing
  // reaches the file.
  ScreenResult run = RunOnTerminal(GetParam(), {"/?"}, options);
  EXPECT_EQ(run.Text(), kBanner + kHelp);
  EXPECT_EQ(run.redirectedOutput, "");
  EXPECT_EQ(run.exitStatus, 0);
}

// Wine keeps a file's DOS attributes in this extended attribute.
TEST_P(UpdateRunStartTest, LeavesAHiddenFlagFileAlone) {
  if (GetParam() != Backend::Windows) GTEST_SKIP() << "Linux files have no hidden attribute";
  std::string work = TempDir();
  std::string flag = work + "/FARNOLIX.FLG";
  WriteWholeFile(flag, "flag");
  // As the test's name says, this attribute marks the flag hidden; 3 is the length of "0x2"
  // without its terminating zero.
  ASSERT_EQ(setxattr(flag.c_str(), "user.DOSATTRIB", "0x2", 3, 0), 0);
  RunOptions options;
  options.workDir = work;
  options.environment = {{"TEMP", ProgramPath(GetParam(), work)}};
  // Only the flag's survival is checked here, not the screen or the exit status.
  RunOnTerminal(GetParam(), {"http://127.0.0.1:1/llista", "dest"}, options);
  EXPECT_TRUE(FileExists(flag));
}

// A host from the command line reaches the screen as cells: an escape byte
// shows as its glyph and cannot colour or move anything.
TEST_P(UpdateRunStartTest, ShowsControlBytesOfAHostAsGlyphs) {
  RunOptions options;
  options.environment = {{"TEMP", ProgramPath(GetParam(), TempDir())}};
  // The host carries an escape sequence and a bell byte. Row 3 must show a glyph in place of each
  // control byte, the rest as plain text, while row 0 proves the screen was not cleared.
  ScreenResult run = RunOnTerminal(GetParam(), {"http://bad\x1b[2Jhost\x07:1/p", "dest"}, options);
  ASSERT_GE(run.rows.size(), 4u);
  EXPECT_EQ(run.rows[0], "FARNOLIX Desc\xc3\xa0rrega actualitzacions TAV");
  EXPECT_EQ(run.rows[3], ">> No s'ha pogut obrir bad\xe2\x86\x90[2Jhost\xe2\x80\xa2, port 1");
}

INSTANTIATE_TEST_SUITE_P(Terminal, UpdateRunStartTest, testing::ValuesIn(Backends()),
                         [](const auto& param) { return BackendName(param.param); });

}  // namespace
