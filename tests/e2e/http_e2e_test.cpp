// The update page's download as a person sees it: the outcome line of a page
// that was refused or could not be fetched, the line of a server that cannot
// be reached, and an accepted page handed on to the list processing.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/scripted_server.h"

namespace {

const std::string kBanner =
    "FARNOLIX Desc\xc3\xa0rrega actualitzacions TAV\n"
    "(c) Programari Farnolix, 2026\n"
    "\n";
const std::string kStaleList = "stale.dat\t20000101000000\r\n";

std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  return names;
}

std::string Replace(std::string text, const std::string& mark, const std::string& value) {
  size_t at = text.find(mark);
  if (at != std::string::npos) text.replace(at, mark.size(), value);
  return text;
}

struct OutcomeCase {
  std::string name;
  std::optional<ServerScript> script;  // nullopt: nobody listens on the port
  std::string outcome;                 // the line after the banner; {port} stands for the port
};

const OutcomeCase kOutcomes[] = {
    {"NotFound", StatusPage(404), ">> No s'ha trobat la p\xc3\xa0gina /upd/llista; error 404"},
    {"StatusReadsNegative", ServerScript{Send("HTTP/1.0 40000 Odd\r\n\r\n")},
     ">> No s'ha trobat la p\xc3\xa0gina /upd/llista; error-25536"},
    // A server's status 1 is a refusal like any other, not a connection that failed.
    {"StatusOne", ServerScript{Send("HTTP/1.0 1 Odd\r\n\r\n")},
     ">> No s'ha trobat la p\xc3\xa0gina /upd/llista; error 1"},
    {"NoStatusLine", ServerScript{Send("Server: test\r\n\r\nx.dat\t20300101000000\r\n")},
     ">> No s'ha trobat la p\xc3\xa0gina /upd/llista; error 3"},
    {"ClosedShortOfTheLength",
     ServerScript{Send("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nx.dat\t2030")},
     ">> No s'ha trobat la p\xc3\xa0gina /upd/llista; error 3"},
    {"NobodyListening", std::nullopt, ">> No s'ha pogut obrir 127.0.0.1, port {port}"},
};

class DownloadOutcomeTest : public testing::TestWithParam<std::tuple<Backend, OutcomeCase>> {};

// A failed download ends the run with its line, shows the cursor again, and
// leaves an earlier run's list file as it was.
TEST_P(DownloadOutcomeTest, OneLineAndTheListFileUntouched) {
  auto [backend, c] = GetParam();
  std::optional<ScriptedServer> server;
  uint16_t port = 0;
  if (c.script) {
    server.emplace(*c.script);
    port = server->Port();
  } else {
    ScriptedServer gone(StatusPage(200));
    port = gone.Port();
  }
  std::string temp = TempDir();
  WriteWholeFile(temp + "/farnolix.tmp", kStaleList);
  RunOptions options;
  options.environment = {{"TEMP", ProgramPath(backend, temp)}};

  ScreenResult run = RunOnTerminal(
      backend, {"http://127.0.0.1:" + std::to_string(port) + "/upd/llista", "dest"}, options);

  EXPECT_EQ(run.Text(), kBanner + Replace(c.outcome, "{port}", std::to_string(port)));
  EXPECT_EQ(run.cursorRow, 4);
  EXPECT_EQ(run.cursorColumn, 0);
  EXPECT_TRUE(run.cursorVisible);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(ReadWholeFile(temp + "/farnolix.tmp"), kStaleList);
  EXPECT_EQ(FolderEntries(temp), std::vector<std::string>{"farnolix.tmp"});
}

INSTANTIATE_TEST_SUITE_P(Terminal, DownloadOutcomeTest,
                         testing::Combine(testing::ValuesIn(Backends()),
                                          testing::ValuesIn(kOutcomes)),
                         [](const auto& param) {
                           return BackendName(std::get<0>(param.param)) + "_" +
                                  std::get<1>(param.param).name;
                         });

class AcceptedPageTest : public testing::TestWithParam<Backend> {};

// The page's body lands in the list file in TEMP, which the list processing
// then reads (its one entry is asked for) and removes; nothing else is left
// behind there.
TEST_P(AcceptedPageTest, BodyBecomesTheListThatIsProcessed) {
  ScriptedServer server([](const std::string& request) {
    if (request.starts_with("GET /upd/llista HTTP/1.0\r\n"))
      return PageWithLength("nou.dat\t20300101000000\r\n");
    return StatusPage(404);
  });
  std::string temp = TempDir();
  std::string work = TempDir();
  WriteWholeFile(temp + "/farnolix.tmp", kStaleList);
  RunOptions options;
  options.workDir = work;
  options.environment = {{"TEMP", ProgramPath(GetParam(), temp)}};

  ScreenResult run = RunOnTerminal(
      GetParam(), {"http://127.0.0.1:" + std::to_string(server.Port()) + "/upd/llista", "dest"},
      options);

  EXPECT_EQ(server.Requests(), (std::vector<std::string>{"GET /upd/llista HTTP/1.0\r\n"
                                                         "User-Agent: Farnolix/1.00 [ca] [DOS]\r\n"
                                                         "Host: 127.0.0.1\r\n"
                                                         "\r\n",
                                                         "GET /upd/llista?FITX=nou.dat HTTP/1.0\r\n"
                                                         "User-Agent: Farnolix/1.00 [ca] [DOS]\r\n"
                                                         "Host: 127.0.0.1\r\n"
                                                         "\r\n"}));
  EXPECT_EQ(run.Text(), "") << "a successful run ends on a cleared screen";
  EXPECT_TRUE(run.cursorVisible);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(FolderEntries(temp), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Terminal, AcceptedPageTest, testing::ValuesIn(Backends()),
                         [](const auto& param) { return BackendName(param.param); });

}  // namespace
