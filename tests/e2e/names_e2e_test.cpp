// Names on the screen as the customer's system names them: the counter line
// shows each fetched file's name in the console's code page, while the
// request and the stored file keep the name's own bytes. Windows: the names
// of the list in Windows-1252 (the system's code page here), read back from
// the console's cells in code pages 850, 437 and 1252. Linux: the names in
// UTF-8, as the terminal shows them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/harness.h"
#include "platform/posix/cp850.h"
#include "support/scripted_server.h"

namespace {

const std::string kPage = "/llista";

struct Name {
  std::string utf8;  // as Linux names it, and as Wine stores a Windows name
  std::string ansi;  // as Windows-1252 names it
  // The cells that show it: Windows in code pages 850 and 437, and Linux
  // (whose terminal console shows code page 850). A character that the code
  // page lacks keeps its bytes.
  std::string cells850;
  std::string cells437;
  std::string cellsLinux;
};

const std::vector<Name> kNames = {
    {"C\xc3\xa0lcul.dat", "C\xe0lcul.dat", "C\x85lcul.dat", "C\x85lcul.dat", "C\x85lcul.dat"},
    {"Notes de versi\xc3\xb3.txt", "Notes de versi\xf3.txt", "Notes de versi\xa2.txt",
     "Notes de versi\xa2.txt", "Notes de versi\xa2.txt"},
    {"A\xc3\xb1o.dat", "A\xf1o.dat", "A\xa4o.dat", "A\xa4o.dat", "A\xa4o.dat"},
    // In 850, not in 437.
    {"\xc3\x98rsted.dat", "\xd8rsted.dat", "\x9drsted.dat", "\xd8rsted.dat", "\x9drsted.dat"},
    // In neither.
    {"\xc5\xa0ort.dat", "\x8aort.dat", "\x8aort.dat", "\x8aort.dat", "\xc5\xa0ort.dat"},
};

struct NamesCase {
  Backend backend;
  int codePage;  // Windows: the console's output code page
};

std::string Glyphs(const std::string& cells) {
  std::string text;
  for (char c : cells) text += platform::Cp850Glyph(static_cast<unsigned char>(c));
  return text;
}

std::string ListedName(const NamesCase& c, const Name& name) {
  return c.backend == Backend::Windows ? name.ansi : name.utf8;
}

std::string ShownCells(const NamesCase& c, const Name& name) {
  if (c.backend == Backend::Linux) return name.cellsLinux;
  if (c.codePage == 850) return name.cells850;
  if (c.codePage == 437) return name.cells437;
  return name.ansi;  // the console's code page is the system's
}

class NamesShownTest : public testing::TestWithParam<NamesCase> {};

TEST_P(NamesShownTest, CounterShowsTheNameInTheConsolesCodePage) {
  const NamesCase& c = GetParam();
  std::string list;
  for (const Name& name : kNames) list += ListedName(c, name) + "\t20260715123456\r\n";
  ScriptedServer server([&list](const std::string& request) {
    std::string line = request.substr(0, request.find("\r\n"));
    if (line == "GET " + kPage + " HTTP/1.0") return PageWithLength(list);
    return PageWithLength("contents");
  });
  std::string work = TempDir();
  std::string picture = TempDir() + "/picture";
  WriteScreenPicturePostUpdateCommand(c.backend, work, picture);
  RunOptions options;
  options.workDir = work;
  options.environment = {{"TEMP", ProgramPath(c.backend, TempDir())}};
  options.consoleCodePage = c.codePage;
  std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + kPage;

  ScreenResult run = RunOnTerminal(c.backend, {url, "dest"}, options);

  EXPECT_EQ(run.exitStatus, 0);
  std::vector<std::string> rows = ScreenPicture(c.backend, picture);
  std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(requests.size(), kNames.size() + 1);
  for (size_t i = 0; i < kNames.size(); ++i) {
    const Name& name = kNames[i];
    // Banner, maker, an empty line, then a counter line per file.
    ASSERT_GT(rows.size(), i + 3);
    EXPECT_EQ(rows[i + 3], Glyphs("dest\\" + ShownCells(c, name)) + ": 8/8") << name.utf8;
    EXPECT_EQ(requests[i + 1].substr(0, requests[i + 1].find("\r\n")),
              "GET " + kPage + "?FITX=" + ListedName(c, name) + " HTTP/1.0");
    EXPECT_EQ(ReadWholeFile(work + "/dest/" + name.utf8), "contents") << name.utf8;
  }
}

std::vector<NamesCase> Cases() {
  std::vector<NamesCase> cases;
  for (Backend backend : Backends()) {
    if (backend == Backend::Linux)
      cases.push_back({backend, 0});
    else
      for (int codePage : {850, 437, 1252}) cases.push_back({backend, codePage});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Terminal, NamesShownTest, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<NamesCase>& tested) {
                           std::string name = BackendName(tested.param.backend);
                           if (tested.param.codePage != 0)
                             name += std::to_string(tested.param.codePage);
                           return name;
                         });

}  // namespace
