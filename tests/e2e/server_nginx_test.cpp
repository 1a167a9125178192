// The same publication exported for nginx: Debian's nginx, started by the test
// on the loopback interface, gives the program the answers that
// farnolix-server gives, and the program updates from it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "server/export.h"
#include "server/support/nginx_process.h"
#include "server/support/server_process.h"
#include "sync/file_stamp.h"

namespace {

using server::Exchange;
using server::ExportPublication;
using server::ExportResult;
using server::LeftOutFile;
using server::NginxInstalled;
using server::NginxProcess;
using server::NotExportableReason;
using server::ProgramRequest;
using server::PublishedFile;
using server::ServerProcess;
using server::SplitAnswer;

// 2024-01-05 10:30:00 UTC, and a day later.
constexpr time_t kPublished = 1704450600;
constexpr time_t kChanged = kPublished + 86400;

std::string StatusCode(const std::string& answer) {
  size_t blank = answer.find(' ');
  return blank == std::string::npos ? "" : answer.substr(blank + 1, 3);
}

class NginxExportTest : public testing::Test {
 protected:
  std::string work = TempDir();
  std::string published = work + "/pub";
  std::string dest = work + "/dest";
  std::map<std::string, std::string> files = {
      {"a.dat", std::string(5000, 'a')},   {"sub/x.dat", "in a subfolder"},
      {"x+y%20&=#$;{}'.dat", "odd bytes"}, {"caf\xE9.txt", "a byte above 127"},
      {"Mixed.Case", "letter case"},
  };

  void SetUp() override {
    if (!NginxInstalled()) GTEST_SKIP() << "nginx is not installed (scripts/setup installs it)";
    std::filesystem::create_directories(published + "/sub");
    for (const auto& [name, contents] : files) Publish(name, contents, kPublished);
    Publish("b c.dat", "a blank", kPublished);  // nginx refuses the request: not exported
    std::filesystem::create_directories(dest + "/sub");
  }

  void Publish(const std::string& name, const std::string& contents, time_t modified) {
    WriteWholeFile(published + "/" + name, contents);
    SetModifiedTime(published + "/" + name, modified);
  }

  // Runs farnolix-server --export into a new folder of the work folder.
  std::string Export(const std::string& name) {
    std::string out = work + "/" + name;
    ServerProcess exporter({"--export", out, published}, {}, false);
    EXPECT_EQ(exporter.Wait(), 0) << exporter.Log();
    return out;
  }

  RunOptions Options() const {
    RunOptions options;
    options.workDir = work;
    options.environment = {{"TEMP", work}};
    return options;
  }
};

// For every target the program may send, and for the ones it never sends:
// the same status from both, the same body for a file or the list.
TEST_F(NginxExportTest, AnswersAsTheServerDoes) {
  NginxProcess nginx(Export("export"));
  ASSERT_EQ(nginx.Problem(), "");
  ServerProcess server({published});
  ASSERT_TRUE(server.Started());

  const std::string targets[] = {
      "/llista?FITX=a.dat",
      "/llista?FITX=sub\\x.dat",
      "/llista?FITX=x+y%20&=#$;{}'.dat",
      "/llista?FITX=caf\xE9.txt",
      "/llista?FITX=Mixed.Case",
      "http://updates.example:8080/llista?FITX=sub\\x.dat",
      "/llista?FITX=mixed.case",
      "/llista?fitx=a.dat",
      "/llista?FITX=a.dat&",
      "/llista?FITX=sub/x.dat",
      "/llista?FITX=..\\list.txt",
      "/llista?FITX=../list.txt",
      "/llista?FITX=../nginx-http.conf",
      "/llista?FITX=1",
      "/llista?FITX=",
      "/llista?",
      "/llista/../llista?FITX=a.dat",
      "/%6clista?FITX=a.dat",
  };
  for (const std::string& target : targets) {
    std::string fromServer = Exchange(server.Port(), ProgramRequest(target));
    std::string fromNginx = Exchange(nginx.Port(), ProgramRequest(target));
    EXPECT_EQ(StatusCode(fromNginx), StatusCode(fromServer)) << target;
    if (StatusCode(fromServer) == "200") {
      EXPECT_EQ(SplitAnswer(fromNginx).body, SplitAnswer(fromServer).body) << target;
      EXPECT_NE(fromNginx.find("\r\nContent-Length: "), std::string::npos) << target;
    }
  }
  // The list, less the name that nginx cannot take.
  std::string list = SplitAnswer(Exchange(server.Port(), ProgramRequest("/llista"))).body;
  std::string blankLine = list.substr(list.find("b c.dat"));
  blankLine = blankLine.substr(0, blankLine.find("\r\n") + 2);
  list.erase(list.find(blankLine), blankLine.size());
  EXPECT_EQ(SplitAnswer(Exchange(nginx.Port(), ProgramRequest("/llista"))).body, list);
}

// Every byte in a listed name, tried against the real nginx: the bytes it
// refuses in a request target are exactly those that keep a name out of the
// export, and every other exported name is answered with its file.
TEST_F(NginxExportTest, EveryByteNginxRefusesKeepsTheNameOutOfTheExport) {
  std::filesystem::remove_all(published);
  std::filesystem::create_directories(published);
  static const char kHex[] = "0123456789ABCDEF";
  std::map<int, std::string> names;  // byte, name
  for (int byte = 1; byte <= 255; ++byte) {
    // No Linux name holds a slash; a line feed ends the request line before
    // any server sees the target.
    if (byte == '/' || byte == '\n') continue;
    std::string name =
        std::string("n") + kHex[byte >> 4] + kHex[byte & 15] + "-" + static_cast<char>(byte) + "-";
    names[byte] = name;
    Publish(name, "byte " + std::to_string(byte), kPublished);
  }
  std::string out = work + "/export";
  ExportResult result = ExportPublication(published, "/llista", out);
  ASSERT_EQ(result.outcome.Problem(), "");
  std::set<std::string> exported;
  for (const PublishedFile& file : result.files) exported.insert(file.name);
  std::map<std::string, std::string> leftOut;
  for (const LeftOutFile& file : result.leftOut) leftOut[file.name] = file.reason;
  NginxProcess nginx(out);
  ASSERT_EQ(nginx.Problem(), "");

  for (const auto& [byte, name] : names) {
    std::string answer = Exchange(nginx.Port(), ProgramRequest("/llista?FITX=" + name));
    bool refused = StatusCode(answer) == "400";
    EXPECT_EQ(refused, NotExportableReason(name) != "") << "byte " << byte << ": " << answer;
    if (exported.count(name) > 0) {
      EXPECT_EQ(StatusCode(answer), "200") << "byte " << byte;
      EXPECT_EQ(SplitAnswer(answer).body, "byte " + std::to_string(byte)) << "byte " << byte;
    } else {
      EXPECT_NE(leftOut[name], "") << "byte " << byte << " is neither exported nor left out";
    }
  }
}

// Pages that differ only in punctuation or letter case, exported into one
// nginx: each answers its own list, and no other target of theirs answers.
TEST_F(NginxExportTest, PagesThatDifferInPunctuationOrCaseKeepApart) {
  const std::string pages[] = {"/upd.a", "/upd_a", "/upd-a", "/Upd", "/upd", "/u/pd", "/u_2fpd"};
  std::vector<std::string> outs;
  for (const std::string& page : pages) {
    std::filesystem::remove_all(published);
    std::filesystem::create_directories(published);
    Publish("only-" + page.substr(1) == "only-u/pd" ? "only-u-pd" : "only-" + page.substr(1), page,
            kPublished);
    std::string out = work + "/export" + std::to_string(outs.size());
    ExportResult result = ExportPublication(published, page, out);
    ASSERT_EQ(result.outcome.Problem(), "") << page;
    outs.push_back(out);
  }
  // The first export's http snippet (hash sizes and its maps), the other
  // pages' maps, and every page's location in one server block.
  std::string combined = work + "/combined";
  std::filesystem::create_directories(combined);
  std::string http = ReadWholeFile(outs[0] + "/nginx-http.conf");
  std::string server;
  for (size_t i = 0; i < outs.size(); ++i) {
    if (i > 0) http += "include " + outs[i] + "/nginx-maps.conf;\n";
    server += "include " + outs[i] + "/nginx-server.conf;\n";
  }
  WriteWholeFile(combined + "/nginx-http.conf", http);
  WriteWholeFile(combined + "/nginx-server.conf", server);
  NginxProcess nginx(combined);
  ASSERT_EQ(nginx.Problem(), "");
  for (const std::string& page : pages) {
    std::string answer = Exchange(nginx.Port(), ProgramRequest(page));
    EXPECT_EQ(StatusCode(answer), "200") << page;
    std::string body = SplitAnswer(answer).body;
    EXPECT_EQ(body.substr(0, body.find('\t')),
              page == "/u/pd" ? "only-u-pd" : "only-" + page.substr(1))
        << page;
  }
  EXPECT_EQ(StatusCode(Exchange(nginx.Port(), ProgramRequest("/UPD"))), "404");
}

// First run: everything; second: the list alone; after a changed file and a
// new export: the list and that file. Then through a proxy setting naming nginx.
TEST_F(NginxExportTest, TheProgramUpdatesFromNginx) {
  NginxProcess nginx(Export("export1"));
  ASSERT_EQ(nginx.Problem(), "");
  std::string url = "http://127.0.0.1:" + std::to_string(nginx.Port()) + "/llista";

  ScreenResult first = RunOnTerminal(Backend::Linux, {url, "dest"}, Options());
  EXPECT_EQ(first.exitStatus, 0);
  EXPECT_EQ(nginx.LoggedTargets().size(), 1 + files.size());
  for (const auto& [name, contents] : files) {
    EXPECT_EQ(ReadWholeFile(dest + "/" + name), contents) << name;
    EXPECT_EQ(syncing::GetFileStamp(dest + "/" + name),
              syncing::GetFileStamp(published + "/" + name))
        << name;
  }

  RunOnTerminal(Backend::Linux, {url, "dest"}, Options());
  EXPECT_EQ(nginx.LoggedTargets().back(), "/llista");
  EXPECT_EQ(nginx.LoggedTargets().size(), 2 + files.size()) << "everything current: one request";

  Publish("sub/x.dat", "changed on the server", kChanged);
  ASSERT_TRUE(nginx.Switch(Export("export2")));
  size_t before = nginx.LoggedTargets().size();
  RunOnTerminal(Backend::Linux, {url, "dest"}, Options());
  std::vector<std::string> targets = nginx.LoggedTargets();
  EXPECT_EQ(std::vector<std::string>(targets.begin() + static_cast<long>(before), targets.end()),
            (std::vector<std::string>{"/llista", "/llista?FITX=sub\\x.dat"}));
  EXPECT_EQ(ReadWholeFile(dest + "/sub/x.dat"), "changed on the server");
  EXPECT_EQ(syncing::GetFileStamp(dest + "/sub/x.dat"),
            syncing::GetFileStamp(published + "/sub/x.dat"));

  // Through a proxy setting that names nginx, into a fresh destination.
  std::filesystem::create_directories(work + "/proxied/sub");
  RunProxy proxy(Backend::Linux, "127.0.0.1:" + std::to_string(nginx.Port()));
  RunOptions options = Options();
  proxy.AddTo(options);
  RunOnTerminal(Backend::Linux, {"http://updates.invalid/llista", "proxied"}, options);
  for (const auto& [name, contents] : files)
    EXPECT_EQ(ReadWholeFile(work + "/proxied/" + name),
              name == "sub/x.dat" ? "changed on the server" : contents)
        << name;
}

}  // namespace
