// The built server answering real connections: the list and the files of a
// small folder, what it refuses, and clients that misbehave.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "server/support/server_process.h"
#include "support/test_files.h"
#include "support/test_sockets.h"

namespace server {
namespace {

// 2024-01-05 10:30:00 UTC and 1999-12-31 23:59:59 UTC in seconds since 1970.
constexpr time_t kWinter = 1704450600;
constexpr time_t kLastCentury = 946684799;

void SetModified(const std::string& path, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A small published folder inside a parent that holds a secret, with links
// that lead out of the folder.
class PublishedFolder : public testing::Test {
 protected:
  TempFolder parent;
  std::string folder = parent.Path("pub");

  void SetUp() override {
    std::filesystem::create_directories(folder + "/sub/deeper");
    Put("a.dat", "alpha", kWinter);
    Put("B.dat", "bravo", kWinter + 1);
    Put("b c.dat", "blank", kWinter);
    Put("x+y%20&=#.dat", "odd", kWinter);
    Put("sub/x.dat", "in sub", kLastCentury);
    Put("sub/deeper/y.dat", "deeper", kLastCentury);
    Put("con.txt", "device", kWinter);
    Put("trail.", "dot", kWinter);
    Put("tab\tname", "tab", kWinter);
    WriteWholeFile(parent.Path("secret.txt"), "SECRET");
    std::filesystem::create_symlink("../secret.txt", folder + "/out-link");
    std::filesystem::create_directory_symlink("..", folder + "/up");
  }

  void Put(const std::string& name, const std::string& contents, time_t modified) {
    WriteWholeFile(folder + "/" + name, contents);
    SetModified(folder + "/" + name, modified);
  }
};

// The list for two zones: the same files, stamps in each server's local time.
TEST_F(PublishedFolder, ListsTheFolderByteForByte) {
  struct Zone {
    std::string tz;
    std::string list;
  } zones[] = {
      {"UTC0",
       "B.dat\t20240105103001\r\n"
       "a.dat\t20240105103000\r\n"
       "b c.dat\t20240105103000\r\n"
       "sub\\deeper\\y.dat\t19991231235959\r\n"
       "sub\\x.dat\t19991231235959\r\n"
       "x+y%20&=#.dat\t20240105103000\r\n"},
      {"EAST-2",
       "B.dat\t20240105123001\r\n"
       "a.dat\t20240105123000\r\n"
       "b c.dat\t20240105123000\r\n"
       "sub\\deeper\\y.dat\t20000101015959\r\n"
       "sub\\x.dat\t20000101015959\r\n"
       "x+y%20&=#.dat\t20240105123000\r\n"},
  };
  for (const Zone& zone : zones) {
    ServerProcess server({folder}, {{"TZ", zone.tz}});
    ASSERT_TRUE(server.Started());
    EXPECT_EQ(server.Address(), "http://127.0.0.1:" + std::to_string(server.Port()) + "/llista");

    HttpAnswer answer = SplitAnswer(Exchange(server.Port(), ProgramRequest("/llista")));
    EXPECT_EQ(answer.statusLine, "HTTP/1.0 200 OK");
    EXPECT_NE(answer.head.find("Content-Length: " + std::to_string(zone.list.size()) + "\r\n"),
              std::string::npos)
        << answer.head;
    EXPECT_EQ(answer.body, zone.list) << zone.tz;

    // A second request: the left-out names are told once each.
    Exchange(server.Port(), ProgramRequest("/llista"));
    EXPECT_EQ(server.Stop(), 0);
    std::string log = server.Log();
    for (const char* name : {"con.txt", "trail.", "tab\\x09name", "out-link", "up"}) {
      size_t first = log.find(name);
      EXPECT_NE(first, std::string::npos) << name << " not told in:\n" << log;
      EXPECT_EQ(log.find(name, first + 1), std::string::npos) << name << " told twice:\n" << log;
    }
  }
}

// The list as it stands at each request, however the folder changed between
// two requests: new, changed and removed files, new and removed folders.
TEST_F(PublishedFolder, ListFollowsTheFolder) {
  ServerProcess server({folder}, {{"TZ", "UTC0"}});
  ASSERT_TRUE(server.Started());
  std::string before = SplitAnswer(Exchange(server.Port(), ProgramRequest("/llista"))).body;
  Put("new.dat", "new", kWinter);
  SetModified(folder + "/a.dat", kWinter + 60);
  std::filesystem::remove(folder + "/B.dat");
  std::string after = SplitAnswer(Exchange(server.Port(), ProgramRequest("/llista"))).body;

  EXPECT_NE(before.find("B.dat\t"), std::string::npos);
  EXPECT_EQ(after.find("B.dat\t"), std::string::npos);
  EXPECT_NE(after.find("a.dat\t20240105103100\r\n"), std::string::npos) << after;
  EXPECT_NE(after.find("new.dat\t20240105103000\r\n"), std::string::npos) << after;

  // New folders, and files in them after they were first listed.
  std::filesystem::create_directories(folder + "/new/deep");
  Put("new/deep/one.dat", "one", kWinter);
  std::string withFolder = SplitAnswer(Exchange(server.Port(), ProgramRequest("/llista"))).body;
  EXPECT_NE(withFolder.find("new\\deep\\one.dat\t"), std::string::npos) << withFolder;
  Put("new/deep/two.dat", "two", kWinter);
  Put("sub/deeper/y.dat", "changed", kWinter);
  std::string later = SplitAnswer(Exchange(server.Port(), ProgramRequest("/llista"))).body;
  EXPECT_NE(later.find("new\\deep\\two.dat\t20240105103000\r\n"), std::string::npos) << later;
  EXPECT_NE(later.find("sub\\deeper\\y.dat\t20240105103000\r\n"), std::string::npos) << later;
  std::filesystem::remove_all(folder + "/new");
  std::string gone = SplitAnswer(Exchange(server.Port(), ProgramRequest("/llista"))).body;
  EXPECT_EQ(gone.find("new\\"), std::string::npos) << gone;
}

TEST_F(PublishedFolder, ServesListedFilesAndNothingElse) {
  struct Case {
    std::string target;
    std::string statusLine;
    std::string body;
  } cases[] = {
      {"/llista?FITX=a.dat", "HTTP/1.0 200 OK", "alpha"},
      {"/llista?FITX=b c.dat", "HTTP/1.0 200 OK", "blank"},
      {"/llista?FITX=x+y%20&=#.dat", "HTTP/1.0 200 OK", "odd"},
      {"/llista?FITX=sub\\x.dat", "HTTP/1.0 200 OK", "in sub"},
      {"/llista?FITX=sub\\deeper\\y.dat", "HTTP/1.0 200 OK", "deeper"},
      // The absolute form that reaches a server through a proxy.
      {"http://updates.example:8080/llista?FITX=sub\\x.dat", "HTTP/1.0 200 OK", "in sub"},
      {"http://updates.example:8080/llista?FITX=missing", "HTTP/1.0 404 Not Found", ""},
      {"/llista?FITX=A.DAT", "HTTP/1.0 404 Not Found", ""},
      {"/llista?FITX=b%20c.dat", "HTTP/1.0 404 Not Found", ""},
      {"/llista?FITX=b+c.dat", "HTTP/1.0 404 Not Found", ""},
      {"/llista?FITX=sub/x.dat", "HTTP/1.0 404 Not Found", ""},
      {"/llista?FITX=con.txt", "HTTP/1.0 404 Not Found", ""},  // there, but not listed
      {"/llista?FITX=b.DAT", "HTTP/1.0 404 Not Found", ""},    // B.dat is listed first
      {"/llista?FITX=trail.", "HTTP/1.0 404 Not Found", ""},
      {"/llista?FITX=sub", "HTTP/1.0 404 Not Found", ""},
      {"/llista?FITX=", "HTTP/1.0 404 Not Found", ""},
      {"/llista?FITX=a.dat ", "HTTP/1.0 404 Not Found", ""},
      {"/llista/a.dat", "HTTP/1.0 404 Not Found", ""},
      {"/a.dat", "HTTP/1.0 404 Not Found", ""},
  };
  Put("b.DAT", "same name for Windows", kWinter);
  ServerProcess server({folder});
  ASSERT_TRUE(server.Started());
  for (const Case& c : cases) {
    HttpAnswer answer = SplitAnswer(Exchange(server.Port(), ProgramRequest(c.target)));
    EXPECT_EQ(answer.statusLine, c.statusLine) << c.target;
    EXPECT_EQ(answer.body, c.body) << c.target;
    EXPECT_NE(answer.head.find("Content-Length: " + std::to_string(c.body.size()) + "\r\n"),
              std::string::npos)
        << c.target;
  }
}

// With --names the list and the requests use the code page's bytes, while the
// files keep their UTF-8 names; without it the names go as stored, and the
// publisher is warned once that Windows clients would store other names.
TEST_F(PublishedFolder, ServesNamesInTheClientsCodePage) {
  Put("Notes de versi\xC3\xB3.txt", "notes", kWinter);
  Put("sub/\xC3\xA0.dat", "a grave", kWinter);
  struct Case {
    std::vector<std::string> arguments;
    std::string target;
    std::string statusLine;
  } cases[] = {
      {{"--names", "windows-1252"}, "/llista?FITX=Notes de versi\xF3.txt", "HTTP/1.0 200 OK"},
      {{"--names", "windows-1252"}, "/llista?FITX=sub\\\xE0.dat", "HTTP/1.0 200 OK"},
      {{"--names", "windows-1252"},
       "/llista?FITX=Notes de versi\xC3\xB3.txt",
       "HTTP/1.0 404 Not Found"},
      {{"--names=850"}, "/llista?FITX=Notes de versi\xA2.txt", "HTTP/1.0 200 OK"},
      {{"--names=850"}, "/llista?FITX=Notes de versi\xF3.txt", "HTTP/1.0 404 Not Found"},
      {{}, "/llista?FITX=Notes de versi\xC3\xB3.txt", "HTTP/1.0 200 OK"},
      {{}, "/llista?FITX=Notes de versi\xF3.txt", "HTTP/1.0 404 Not Found"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = c.arguments;
    arguments.push_back(folder);
    ServerProcess server(arguments);
    ASSERT_TRUE(server.Started());
    HttpAnswer answer = SplitAnswer(Exchange(server.Port(), ProgramRequest(c.target)));
    EXPECT_EQ(answer.statusLine, c.statusLine) << c.target;
    // The list names the file as the request does.
    std::string listed = c.target.substr(std::string("/llista?FITX=").size()) + "\t";
    std::string list = SplitAnswer(Exchange(server.Port(), ProgramRequest("/llista"))).body;
    EXPECT_EQ(list.find(listed) != std::string::npos, c.statusLine.ends_with("200 OK"))
        << c.target << "\n"
        << list;
    kill(server.Pid(), SIGHUP);  // a second reading warns no more
    SplitAnswer(Exchange(server.Port(), ProgramRequest("/llista")));
    std::string log = server.Log();
    size_t warning = log.find(
        "names that are not ASCII go out as stored (2 of them, the first: "
        "Notes de versi\\xC3\\xB3.txt)");
    EXPECT_EQ(warning != std::string::npos, c.arguments.empty()) << log;
    if (warning != std::string::npos) {
      EXPECT_EQ(log.find("not ASCII", warning + 30), std::string::npos) << log;
    }
  }
}

// A client that keeps its copies by time gets "304 Not Modified" without a
// body for a file that is no newer; HEAD gets the head of GET alone.
TEST_F(PublishedFolder, AnswersConditionalAndHeadRequests) {
  ServerProcess server({folder});
  ASSERT_TRUE(server.Started());
  std::string get = Exchange(server.Port(), "GET /llista?FITX=a.dat HTTP/1.0\r\n\r\n");
  struct Case {
    std::string head;
    std::string statusLine;
    std::string body;
  } cases[] = {
      {"GET /llista?FITX=a.dat HTTP/1.0\r\nIf-Modified-Since: Fri, 05 Jan 2024 10:30:00 "
       "GMT\r\n\r\n",
       "HTTP/1.0 304 Not Modified", ""},
      {"GET /llista?FITX=a.dat HTTP/1.1\r\nHost: h\r\nif-modified-since: Sat, 06 Jan 2024 "
       "00:00:00 GMT\r\n\r\n",
       "HTTP/1.0 304 Not Modified", ""},
      {"GET /llista?FITX=a.dat HTTP/1.0\r\nIf-Modified-Since: Fri, 05 Jan 2024 10:29:59 "
       "GMT\r\n\r\n",
       "HTTP/1.0 200 OK", "alpha"},
      {"GET /llista?FITX=a.dat HTTP/1.0\r\nIf-Modified-Since: never\r\n\r\n", "HTTP/1.0 200 OK",
       "alpha"},
      {"GET /llista?FITX=missing HTTP/1.0\r\nIf-Modified-Since: Fri, 05 Jan 2024 10:30:00 "
       "GMT\r\n\r\n",
       "HTTP/1.0 404 Not Found", ""},
      {"HEAD /llista?FITX=a.dat HTTP/1.0\r\nIf-Modified-Since: Fri, 05 Jan 2024 10:30:00 "
       "GMT\r\n\r\n",
       "HTTP/1.0 304 Not Modified", ""},
  };
  for (const Case& c : cases) {
    HttpAnswer answer = SplitAnswer(Exchange(server.Port(), c.head));
    EXPECT_EQ(answer.statusLine, c.statusLine) << c.head;
    EXPECT_EQ(answer.body, c.body) << c.head;
    if (c.statusLine.find("304") != std::string::npos) {
      EXPECT_EQ(answer.head,
                "Last-Modified: Fri, 05 Jan 2024 10:30:00 GMT\r\nConnection: close\r\n")
          << c.head;
    }
  }
  for (const std::string target : {"/llista", "/llista?FITX=a.dat", "/llista?FITX=missing"}) {
    std::string got = Exchange(server.Port(), "GET " + target + " HTTP/1.0\r\n\r\n");
    std::string head = Exchange(server.Port(), "HEAD " + target + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(head, got.substr(0, got.find("\r\n\r\n") + 4)) << target;
  }
  EXPECT_NE(get.find("Last-Modified: Fri, 05 Jan 2024 10:30:00 GMT\r\n"), std::string::npos);
}

// curl -z and wget -N fetch a file once, then only ask.
TEST_F(PublishedFolder, ToolsThatGoByTimeFetchOnlyWhatChanged) {
  ServerProcess server({folder});
  ASSERT_TRUE(server.Started());
  std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/llista?FITX=a.dat";
  std::string copy = parent.Path("a-copy.dat");
  std::string curl = "curl -s -o " + copy + " -z " + copy + " -R -w '%{http_code}' '" + url + "'";
  auto run = [](const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    pclose(pipe);
    return output;
  };
  EXPECT_EQ(run(curl), "200");
  EXPECT_EQ(ReadWholeFile(copy), "alpha");
  EXPECT_EQ(run(curl), "304");
  Put("a.dat", "alpha changed", kWinter + 60);
  // Until the server has read the folder again the changed file is not the
  // version listed: a request for the list waits for that reading.
  Exchange(server.Port(), ProgramRequest("/llista"));
  EXPECT_EQ(run(curl), "200");
  EXPECT_EQ(ReadWholeFile(copy), "alpha changed");
  std::string log = server.Log();
  EXPECT_NE(log.find(" GET 304 "), std::string::npos) << log;
}

// --log-format combined: each request's line as web log tools match it.
TEST_F(PublishedFolder, WritesTheCombinedLogFormat) {
  ServerProcess server({"--log-format", "combined", folder});
  ASSERT_TRUE(server.Started());
  Exchange(server.Port(),
           "GET /llista?FITX=a.dat HTTP/1.1\r\nHost: h\r\nUser-Agent: tool/1.0\r\n"
           "Referer: http://h/\r\n\r\n");
  Exchange(server.Port(), "HEAD /llista?FITX=b c.dat HTTP/1.0\r\n\r\n");
  ASSERT_EQ(server.Stop(), 0);
  std::string log = server.Log();
  EXPECT_NE(log.find("127.0.0.1 - - ["), std::string::npos) << log;
  EXPECT_NE(log.find("] \"GET /llista?FITX=a.dat HTTP/1.1\" 200 5 \"http://h/\" \"tool/1.0\"\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("] \"HEAD /llista?FITX=b c.dat HTTP/1.0\" 200 - \"-\" \"-\"\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(" GET 200 "), std::string::npos) << "the server's own format: " << log;
}

// A code page that the server does not know is a mistake of the command line.
TEST(ServerNames, UnknownCodePageIsAMistake) {
  for (const char* value : {"utf-8", "", "1250"}) {
    ServerRun run = RunServer({"--names", value, "."});
    EXPECT_EQ(run.status, 2) << value;
    EXPECT_NE(run.err.find("--names takes a code page (windows-1252, 850)"), std::string::npos)
        << run.err;
  }
}

// The fields of a log line: the first eight blank-separated fields, then the
// target, which may hold blanks.
std::vector<std::string> LogFields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (int i = 0; i < 8; ++i) {
    size_t blank = line.find(' ', start);
    if (blank == std::string::npos) return {};
    fields.push_back(line.substr(start, blank - start));
    start = blank + 1;
  }
  fields.push_back(line.substr(start));
  return fields;
}

// One line per request: date, time and UTC offset, peer, method, status,
// duration, body bytes sent of those announced, and the target as received
// (bytes that are not printable ASCII shown as \xNN, blanks kept), last.
TEST_F(PublishedFolder, LogsEachRequestOnOneLine) {
  std::string big(32 << 20, 'z');
  Put("big.dat", big, kWinter);
  struct Case {
    std::string request;
    std::string method;
    std::string status;
    std::string bytes;
    std::string shownTarget;
  } cases[] = {
      {ProgramRequest("/llista?FITX=b c.dat"), "GET", "200", "5/5", "/llista?FITX=b c.dat"},
      {ProgramRequest(std::string("/llista?FITX=a\x01\x1B[2J b\x7F\xE9\\", 24)), "GET", "404",
       "0/0", "/llista?FITX=a\\x01\\x1B[2J b\\x7F\\xE9\\x5C"},
      {"HEAD /llista?FITX=a.dat HTTP/1.0\r\n\r\n", "HEAD", "200", "0/0", "/llista?FITX=a.dat"},
      {"GARBAGE\r\n\r\n", "-", "400", "0/0", "GARBAGE"},
  };
  ServerProcess server({folder}, {{"TZ", "EAST-5:45"}});
  ASSERT_TRUE(server.Started());
  for (const Case& c : cases) Exchange(server.Port(), c.request);

  // A client that goes away after the first bytes of a large file.
  platform::SocketHandle client = platform::kNoSocket;
  ASSERT_TRUE(platform::ConnectTcp(htonl(0x7F000001), server.Port(), client));
  std::string request = ProgramRequest("/llista?FITX=big.dat");
  size_t sent = 0;
  ASSERT_EQ(platform::SendSome(client, request.data(), request.size(), sent, 5000),
            platform::IoStatus::Done);
  char first[16];
  size_t got = 0;
  ASSERT_EQ(platform::ReceiveSome(client, first, sizeof first, got, 10000),
            platform::IoStatus::Done);
  ResetSocket(client);
  ASSERT_EQ(server.Stop(), 0);

  std::vector<std::vector<std::string>> lines;
  std::istringstream log(server.Log());
  for (std::string line; std::getline(log, line);)
    if (line.find(" 127.0.0.1:") != std::string::npos) lines.push_back(LogFields(line));
  ASSERT_EQ(lines.size(), std::size(cases) + 1) << server.Log();
  for (const std::vector<std::string>& fields : lines) {
    ASSERT_EQ(fields.size(), 9u) << server.Log();
    EXPECT_EQ(fields[0].size(), 10u) << fields[0];                  // 2026-12-15
    EXPECT_EQ(fields[1].size(), 8u) << fields[1];                   // 10:30:00
    EXPECT_EQ(fields[2], "+0545");                                  // the zone's offset
    EXPECT_TRUE(fields[3].starts_with("127.0.0.1:")) << fields[3];  // the peer
    EXPECT_TRUE(fields[6].ends_with("ms")) << fields[6];
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(lines[i][4], cases[i].method) << i;
    EXPECT_EQ(lines[i][5], cases[i].status) << i;
    EXPECT_EQ(lines[i][7], cases[i].bytes) << i;
    EXPECT_EQ(lines[i][8], cases[i].shownTarget) << i;
  }
  // The transfer cut short: fewer bytes sent than announced.
  const std::vector<std::string>& cut = lines.back();
  EXPECT_EQ(cut[5], "200");
  EXPECT_EQ(cut[8], "/llista?FITX=big.dat");
  size_t slash = cut[7].find('/');
  ASSERT_NE(slash, std::string::npos) << cut[7];
  EXPECT_EQ(cut[7].substr(slash + 1), std::to_string(big.size()));
  EXPECT_LT(std::stoull(cut[7].substr(0, slash)), big.size()) << cut[7];
}

// Every spelling of a way out of the folder: not a byte of the secret beside it.
TEST_F(PublishedFolder, NoByteFromOutsideTheFolder) {
  std::string secret = parent.Path("secret.txt");
  std::string backslashed = secret;
  for (char& c : backslashed)
    if (c == '/') c = '\\';
  const std::string names[] = {
      "..\\secret.txt",
      "../secret.txt",
      "..\\pub\\..\\secret.txt",
      "sub\\..\\..\\secret.txt",
      "sub/../../secret.txt",
      "sub\\../..\\secret.txt",
      "..",
      "...\\secret.txt",
      "%2e%2e%5csecret.txt",
      "..%5csecret.txt",
      "%2e%2e/secret.txt",
      secret,
      backslashed,
      "c:\\secret.txt",
      "\\\\?\\" + secret,
      "out-link",
      "up\\secret.txt",
      "up/secret.txt",
      "up\\pub\\a.dat",
      "sub\\\\..\\secret.txt",
      ".\\..\\secret.txt",
      std::string("..\\secret.txt\0", 14),
  };
  ServerProcess server({folder});
  ASSERT_TRUE(server.Started());
  for (const std::string& name : names) {
    for (const std::string& target : {"/llista?FITX=" + name, "http://h/llista?FITX=" + name}) {
      std::string answer = Exchange(server.Port(), ProgramRequest(target));
      EXPECT_EQ(answer.find("SECRET"), std::string::npos) << target;
      EXPECT_EQ(SplitAnswer(answer).statusLine.substr(0, 12), "HTTP/1.0 404") << target;
    }
  }
}

TEST_F(PublishedFolder, RefusesRequestsItDoesNotUnderstand) {
  const std::string requests[] = {
      "GARBAGE\r\n\r\n",
      "GET\r\n\r\n",
      "GET /llista\r\n\r\n",
      "GET /llista HTTP/2.0\r\n\r\n",
      "GET /llista FOO\r\n\r\n",
      "POST /llista HTTP/1.0\r\nContent-Length: 0\r\n\r\n",
      "GET /llista HTTP/1.0\r\nno colon here\r\n\r\n",
      "GET /llista HTTP/1.0\r\nX-Long: " + std::string(10000, 'x') + "\r\n\r\n",
      "GET /llista?FITX=" + std::string(10000, 'x') + " HTTP/1.0\r\n\r\n",
  };
  ServerProcess server({folder});
  ASSERT_TRUE(server.Started());
  for (const std::string& request : requests) {
    EXPECT_EQ(SplitAnswer(Exchange(server.Port(), request)).statusLine, "HTTP/1.0 400 Bad Request")
        << request.substr(0, 60);
  }
  // Still answering afterwards.
  EXPECT_EQ(SplitAnswer(Exchange(server.Port(), ProgramRequest("/llista?FITX=a.dat"))).body,
            "alpha");
}

platform::SocketHandle Connect(uint16_t port) {
  platform::SocketHandle connection = platform::kNoSocket;
  platform::ConnectTcp(htonl(0x7F000001), port, connection);
  return connection;
}

void SendText(platform::SocketHandle connection, const std::string& text) {
  size_t sent = 0;
  ASSERT_EQ(platform::SendSome(connection, text.data(), text.size(), sent, 5000),
            platform::IoStatus::Done);
  ASSERT_EQ(sent, text.size());
}

// What the connection receives until the server closes it.
std::string ReceiveUntilClosed(platform::SocketHandle connection) {
  std::string received;
  char chunk[65536];
  for (;;) {
    size_t got = 0;
    platform::IoStatus status = platform::ReceiveSome(connection, chunk, sizeof chunk, got, 60000);
    if (status != platform::IoStatus::Done) return received;
    received.append(chunk, got);
  }
}

// A client that sends nothing, and one that sends its head a byte at a time,
// are both cut off after the time limit; meanwhile others are served.
TEST_F(PublishedFolder, SlowClientsAreCutOffWithoutHoldingUpOthers) {
  ServerProcess server({"--timeout", "1", folder});
  ASSERT_TRUE(server.Started());
  platform::SocketHandle silent = Connect(server.Port());
  platform::SocketHandle slow = Connect(server.Port());
  ASSERT_NE(silent, platform::kNoSocket);
  ASSERT_NE(slow, platform::kNoSocket);

  EXPECT_EQ(SplitAnswer(Exchange(server.Port(), ProgramRequest("/llista?FITX=a.dat"))).body,
            "alpha");

  // The slow client would need far longer than the limit for its whole head.
  std::string request = ProgramRequest("/llista?FITX=a.dat");
  bool cutOff = false;
  for (char c : request) {
    size_t sent = 0;
    if (platform::SendSome(slow, &c, 1, sent, 5000) != platform::IoStatus::Done) {
      cutOff = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(cutOff || ReceiveUntilClosed(slow).empty()) << "the slow client got an answer";
  EXPECT_EQ(ReceiveUntilClosed(silent), "") << "the silent client got an answer";
  platform::CloseSocket(silent);
  platform::CloseSocket(slow);
}

// Many connections open at once, each with its head half sent: another client
// is still served, and each of them gets its answer once its head is complete.
TEST_F(PublishedFolder, ServesManyClientsAtOnce) {
  constexpr int kClients = 150;
  ServerProcess server({folder});
  ASSERT_TRUE(server.Started());
  std::vector<platform::SocketHandle> clients;
  std::string request = ProgramRequest("/llista?FITX=b c.dat");
  std::string firstHalf = request.substr(0, 20);
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(Connect(server.Port()));
    ASSERT_NE(clients.back(), platform::kNoSocket);
    SendText(clients.back(), firstHalf);
  }
  EXPECT_EQ(SplitAnswer(Exchange(server.Port(), ProgramRequest("/llista?FITX=a.dat"))).body,
            "alpha");
  for (platform::SocketHandle client : clients) SendText(client, request.substr(20));
  for (platform::SocketHandle client : clients) {
    EXPECT_EQ(SplitAnswer(ReceiveUntilClosed(client)).body, "blank");
    platform::CloseSocket(client);
  }
}

// A stop lets the answer in progress finish, then the server exits with 0.
TEST_F(PublishedFolder, StopsAfterTheRequestsInProgress) {
  std::string big(8 << 20, 'z');
  Put("big.dat", big, kWinter);
  ServerProcess server({folder});
  ASSERT_TRUE(server.Started());
  platform::SocketHandle client = Connect(server.Port());
  SendText(client, ProgramRequest("/llista?FITX=big.dat"));
  char first[16];
  size_t got = 0;
  ASSERT_EQ(platform::ReceiveSome(client, first, sizeof first, got, 10000),
            platform::IoStatus::Done);

  server.AskToStop();
  std::string rest = ReceiveUntilClosed(client);
  platform::CloseSocket(client);

  EXPECT_EQ(SplitAnswer(std::string(first, got) + rest).body.size(), big.size());
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(Connect(server.Port()), platform::kNoSocket) << "still listening after the stop";
}

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A connection whose client takes little at a time: a small receive buffer,
// so that the server's sending stalls soon when the client reads slowly.
platform::SocketHandle ConnectWithSmallWindow(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return platform::kNoSocket;
  int size = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(0x7F000001);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    close(fd);
    return platform::kNoSocket;
  }
  return fd;
}

// Takes one byte every interval for so long; false when the server ended the
// connection meanwhile.
bool ReadSlowly(platform::SocketHandle connection, std::chrono::milliseconds interval,
                std::chrono::milliseconds duration, std::string& received) {
  auto end = Clock::now() + duration;
  while (Clock::now() < end) {
    char byte = 0;
    size_t got = 0;
    platform::IoStatus status = platform::ReceiveSome(connection, &byte, 1, got, 5000);
    if (status != platform::IoStatus::Done) return false;
    received += byte;
    std::this_thread::sleep_for(interval);
  }
  return true;
}

// As many descriptors as the system lets this process have; the number of
// connections a test can open.
int RaiseOwnOpenFileLimit() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  getrlimit(RLIMIT_NOFILE, &limit);
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

// Thousands of connections that send nothing or part of a head, some still
// trickling: another client is answered at once. The head time limit is far
// longer than the client waits, so only a server that never makes a request
// wait behind the open connections passes.
TEST_F(PublishedFolder, IdleConnectionsDelayNoOne) {
  int connectionsWanted = std::min(3000, RaiseOwnOpenFileLimit() - 100);
  ASSERT_GE(connectionsWanted, 1000) << "too few descriptors for the test";
  ServerProcess server({"--timeout", "120", folder});
  ASSERT_TRUE(server.Started());
  std::string request = ProgramRequest("/llista");
  std::vector<platform::SocketHandle> open;
  for (int i = 0; i < connectionsWanted; ++i) {
    open.push_back(Connect(server.Port()));
    ASSERT_NE(open.back(), platform::kNoSocket) << "connection " << i;
    if (i % 3 == 1) SendText(open.back(), request.substr(0, 12));
  }
  // A few clients go on sending their heads a byte at a time.
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (size_t position = 12; !done && position < request.size(); ++position) {
      for (int i = 1; i < 150; i += 3) {
        size_t sent = 0;
        platform::SendSome(open[i], request.data() + position, 1, sent, 1000);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  auto start = Clock::now();
  HttpAnswer answer = SplitAnswer(Exchange(server.Port(), request));
  double seconds = SecondsSince(start);
  done = true;
  trickle.join();
  EXPECT_EQ(answer.statusLine, "HTTP/1.0 200 OK");
  EXPECT_NE(answer.body.find("a.dat\t"), std::string::npos);
  RecordProperty("list_seconds", std::to_string(seconds));
  for (platform::SocketHandle connection : open) platform::CloseSocket(connection);
  EXPECT_EQ(server.Stop(), 0);
}

// The head's time limit runs from the moment the connection is taken: a
// client that sends a byte now and then is cut off at the limit all the same.
TEST_F(PublishedFolder, HeadTimeLimitRunsFromTheConnection) {
  ServerProcess server({"--timeout", "2", folder});
  ASSERT_TRUE(server.Started());
  platform::SocketHandle client = Connect(server.Port());
  ASSERT_NE(client, platform::kNoSocket);
  auto start = Clock::now();
  std::string request = ProgramRequest("/llista");
  platform::IoStatus status = platform::IoStatus::TimedOut;
  for (size_t i = 0; i < request.size() && status == platform::IoStatus::TimedOut; ++i) {
    size_t sent = 0;
    if (platform::SendSome(client, &request[i], 1, sent, 1000) != platform::IoStatus::Done) break;
    // The pause between bytes, and the moment the server ends the connection.
    char byte = 0;
    status = platform::ReceiveSome(client, &byte, 1, sent, 250);
  }
  double seconds = SecondsSince(start);
  platform::CloseSocket(client);
  EXPECT_NE(status, platform::IoStatus::Done) << "the trickling client got an answer";
  EXPECT_GE(seconds, 1.8);
  EXPECT_LT(seconds, 5.0) << "cut off long after the head time limit";
}

// A client that takes its answer slower than the least rate is cut off before
// it has it all (with --timeout 1 the rate is measured over 3 seconds), and
// others are served meanwhile.
TEST_F(PublishedFolder, SlowReaderIsCutOff) {
  std::string big(32 << 20, 'z');
  Put("big.dat", big, kWinter);
  ServerProcess server({"--timeout", "1", folder});
  ASSERT_TRUE(server.Started());
  platform::SocketHandle slow = ConnectWithSmallWindow(server.Port());
  ASSERT_NE(slow, platform::kNoSocket);
  SendText(slow, ProgramRequest("/llista?FITX=big.dat"));
  std::string received;
  ReadSlowly(slow, std::chrono::milliseconds(100), std::chrono::seconds(9), received);
  EXPECT_EQ(SplitAnswer(Exchange(server.Port(), ProgramRequest("/llista?FITX=a.dat"))).body,
            "alpha");
  received += ReceiveUntilClosed(slow);
  platform::CloseSocket(slow);
  EXPECT_EQ(SplitAnswer(received).statusLine, "HTTP/1.0 200 OK");
  EXPECT_LT(SplitAnswer(received).body.size(), big.size()) << "the slow reader got it all";
  // The log shows the transfer cut short: fewer body bytes than announced.
  std::string announced = "/" + std::to_string(big.size()) + " /llista?FITX=big.dat\n";
  EXPECT_NE(server.Log().find(announced), std::string::npos) << server.Log();
  EXPECT_EQ(server.Log().find(" " + std::to_string(big.size()) + announced), std::string::npos)
      << server.Log();
}

// A stop ends at once the connections whose head is incomplete, and gives an
// answer in progress no more than the time limit, however slowly its client
// reads; the server then exits with 0.
TEST_F(PublishedFolder, StopIsBoundedByTheTimeLimit) {
  struct Case {
    const char* name;
    int timeoutSeconds;
    bool slowReader;
  } cases[] = {
      {"half a head", 60, false},
      {"a reader that stopped reading", 2, true},
  };
  std::string big(32 << 20, 'z');
  Put("big.dat", big, kWinter);
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ServerProcess server({"--timeout", std::to_string(test.timeoutSeconds), folder});
    ASSERT_TRUE(server.Started());
    platform::SocketHandle client = ConnectWithSmallWindow(server.Port());
    ASSERT_NE(client, platform::kNoSocket);
    if (test.slowReader) {
      SendText(client, ProgramRequest("/llista?FITX=big.dat"));
      std::string first;
      ASSERT_TRUE(
          ReadSlowly(client, std::chrono::milliseconds(0), std::chrono::milliseconds(1), first));
    } else {
      SendText(client, "GET /llista?FITX=a.dat HTTP/1.0\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    auto start = Clock::now();
    server.AskToStop();
    EXPECT_EQ(server.Wait(), 0);
    double seconds = SecondsSince(start);
    EXPECT_LT(seconds, test.slowReader ? test.timeoutSeconds + 3.0 : 3.0);
    platform::CloseSocket(client);
  }
}

// The descriptors the process holds now.
size_t OpenDescriptors(pid_t pid) {
  std::error_code error;
  auto entries = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
  return static_cast<size_t>(std::distance(entries, std::filesystem::directory_iterator()));
}

// The sockets among them.
size_t SocketsHeld(pid_t pid) {
  std::error_code error;
  size_t sockets = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
    if (std::filesystem::read_symlink(entry.path(), error).string().starts_with("socket:"))
      ++sockets;
  return sockets;
}

std::string ListBody(uint16_t port) {
  return SplitAnswer(Exchange(port, ProgramRequest("/llista"))).body;
}

// Connections that never send a byte are closed once the head time limit has
// passed, counted from each one's accept: the client sees the end of the
// connection (a reset) soon after its own limit and not before, and the
// server holds none of their sockets afterwards.
TEST_F(PublishedFolder, SilentConnectionsAreClosedAtTheHeadTimeLimit) {
  constexpr double kLimitSeconds = 1.0;
  ServerProcess server({"--timeout", "1", folder});
  ASSERT_TRUE(server.Started());
  // Whether the server holds this many sockets, its listener included,
  // within a second.
  auto holds = [&](size_t count) {
    auto deadline = Clock::now() + std::chrono::seconds(1);
    while (SocketsHeld(server.Pid()) != count && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return SocketsHeld(server.Pid()) == count;
  };
  ASSERT_TRUE(holds(1)) << "the listener alone";

  auto start = Clock::now();
  // The second client connects half way through the first one's limit.
  struct Client {
    double connectedAt = 0;
    platform::SocketHandle socket = platform::kNoSocket;
  } clients[2];
  for (Client& client : clients) {
    if (&client != clients) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    client.connectedAt = SecondsSince(start);
    client.socket = Connect(server.Port());
    ASSERT_NE(client.socket, platform::kNoSocket);
  }
  EXPECT_TRUE(holds(3)) << "the server holds both connections";

  for (Client& client : clients) {
    SCOPED_TRACE(client.connectedAt);
    char byte = 0;
    size_t got = 0;
    platform::IoStatus status = platform::ReceiveSome(client.socket, &byte, 1, got, 4000);
    double endedAfter = SecondsSince(start) - client.connectedAt;
    platform::CloseSocket(client.socket);
    EXPECT_NE(status, platform::IoStatus::TimedOut) << "still open after its time limit";
    EXPECT_NE(status, platform::IoStatus::Done) << "a client that sent nothing got an answer";
    EXPECT_GE(endedAfter, kLimitSeconds) << "closed before its own time limit";
    EXPECT_LT(endedAfter, kLimitSeconds + 2.0) << "closed long after its time limit";
  }
  EXPECT_TRUE(holds(1)) << "sockets of closed connections kept";
  EXPECT_EQ(server.Stop(), 0);
}

// A reading cut off by the limit of open files (its folders are open all the
// way down while it reads) is not taken: the last whole list is served until
// a reading succeeds again. The change is a deep folder moved in, whose
// reading needs a descriptor per level.
TEST_F(PublishedFolder, AReadingCutOffKeepsTheLastWholeList) {
  std::string deep = folder + "/n";
  for (int level = 0; level < 30; ++level) deep += "/n";
  std::filesystem::create_directories(deep);
  Put(deep.substr(folder.size() + 1) + "/bottom.dat", "bottom", kWinter);
  ServerProcess server({folder});
  ASSERT_TRUE(server.Started());
  std::string whole = ListBody(server.Port());
  ASSERT_NE(whole.find("bottom.dat"), std::string::npos) << whole;

  struct rlimit usual {};
  ASSERT_EQ(prlimit(server.Pid(), RLIMIT_NOFILE, nullptr, &usual), 0);
  struct rlimit low = usual;
  low.rlim_cur = OpenDescriptors(server.Pid()) + 8;
  ASSERT_EQ(prlimit(server.Pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  std::string moved = parent.Path("m");
  std::string movedDeep = moved;
  for (int level = 0; level < 30; ++level) movedDeep += "/m";
  std::filesystem::create_directories(movedDeep);
  WriteWholeFile(movedDeep + "/added.dat", "added");
  std::filesystem::rename(moved, folder + "/m");
  EXPECT_EQ(ListBody(server.Port()), whole);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ListBody(server.Port()), whole) << "a reading cut off was taken";

  ASSERT_EQ(prlimit(server.Pid(), RLIMIT_NOFILE, &usual, nullptr), 0);
  std::string later;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (later.find("added.dat") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    later = ListBody(server.Port());
  EXPECT_NE(later.find("added.dat"), std::string::npos) << later;
  EXPECT_NE(later.find("bottom.dat"), std::string::npos) << later;
}

// While the whole of a large folder is read again and again, a small file is
// still answered at once: no request waits for a reading of the folder. Each
// SIGHUP makes the server read all of its entries again, so readings follow
// one another for as long as the requests go on.
TEST_F(PublishedFolder, RequestsDoNotWaitForTheFolderToBeRead) {
  constexpr int kFiles = 20000;
  std::filesystem::create_directories(folder + "/many");
  for (int i = 0; i < kFiles; ++i)
    close(open((folder + "/many/" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644));
  ServerProcess server({folder});
  ASSERT_TRUE(server.Started());

  std::atomic<bool> done{false};
  std::thread rereader([&] {
    while (!done) {
      kill(server.Pid(), SIGHUP);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::vector<std::chrono::steady_clock::duration> times;
  for (int i = 0; i < 40; ++i) {
    auto start = std::chrono::steady_clock::now();
    std::string body =
        SplitAnswer(Exchange(server.Port(), ProgramRequest("/llista?FITX=a.dat"))).body;
    times.push_back(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(body, "alpha");
  }
  done = true;
  rereader.join();
  std::sort(times.begin(), times.end());
  // A request that waited for a reading would wait half of one on the
  // median, a hundred milliseconds or more even here; the bounds leave room
  // for a machine busy with other tests.
  EXPECT_LT(times[times.size() / 2], std::chrono::milliseconds(150));
  EXPECT_LT(times[times.size() * 3 / 4], std::chrono::milliseconds(400));
}

// A file that changes all the time (a log, a download) in a folder of
// thousands: every list request is answered whole, well within the three
// seconds a program waits, and lists the quiet files.
TEST_F(PublishedFolder, AChurningFileLeavesTheListAnsweredInTime) {
  constexpr int kFiles = 5000;
  std::filesystem::create_directories(folder + "/many");
  for (int i = 0; i < kFiles; ++i)
    close(open((folder + "/many/" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644));
  ServerProcess server({folder});
  ASSERT_TRUE(server.Started());

  std::atomic<bool> done{false};
  std::thread churn([&] {
    int fd = open((folder + "/many/growing.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    while (!done) {
      if (write(fd, "a line of the log\n", 18) != 18) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    close(fd);
  });
  for (int i = 0; i < 6; ++i) {
    auto start = std::chrono::steady_clock::now();
    HttpAnswer answer = SplitAnswer(Exchange(server.Port(), ProgramRequest("/llista")));
    auto took = std::chrono::steady_clock::now() - start;
    // A list request waits at most a second for a fresh reading; one that
    // waited for a reading of a folder that never settles would take 5
    // seconds. The bound leaves room for a machine busy with other tests.
    EXPECT_LT(took, std::chrono::seconds(4)) << i;
    EXPECT_NE(answer.statusLine.find(" 200 OK"), std::string::npos) << i;
    EXPECT_NE(answer.head.find("Content-Length: " + std::to_string(answer.body.size())),
              std::string::npos)
        << i;
    EXPECT_NE(answer.body.find("many\\4999\t"), std::string::npos) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  done = true;
  churn.join();
}

// SIGHUP reads the folder again and the server goes on serving.
TEST_F(PublishedFolder, HangUpSignalReadsAgainAndKeepsServing) {
  ServerProcess server({folder});
  ASSERT_TRUE(server.Started());
  ASSERT_EQ(kill(server.Pid(), SIGHUP), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(SplitAnswer(Exchange(server.Port(), ProgramRequest("/llista?FITX=a.dat"))).body,
            "alpha");
  EXPECT_EQ(server.Stop(), 0);
}

// A file that changes while the server runs is left out of the list until it
// has been quiet for the settling time, and is then listed with the time it
// ended with; meanwhile neither its old nor its new version is served.
TEST_F(PublishedFolder, AChangedFileIsListedOnceItHasSettled) {
  ServerProcess server({"--settle", "1", folder}, {{"TZ", "UTC0"}});
  ASSERT_TRUE(server.Started());
  std::string before = SplitAnswer(Exchange(server.Port(), ProgramRequest("/llista"))).body;
  EXPECT_NE(before.find("a.dat\t20240105103000\r\n"), std::string::npos) << before;
  // The fixture's files were all written a moment ago.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));

  // Written again and dated back, as a copy that keeps an older time does.
  auto changed = std::chrono::steady_clock::now();
  Put("a.dat", "alpha, second edition", kWinter - 3600);
  Put("new.dat", "new", kWinter);
  HttpAnswer list = SplitAnswer(Exchange(server.Port(), ProgramRequest("/llista")));
  HttpAnswer file = SplitAnswer(Exchange(server.Port(), ProgramRequest("/llista?FITX=a.dat")));
  bool early = std::chrono::steady_clock::now() - changed < std::chrono::milliseconds(900);
  if (early) {
    EXPECT_EQ(list.body.find("a.dat\t"), std::string::npos) << list.body;
    EXPECT_EQ(list.body.find("new.dat\t"), std::string::npos) << list.body;
    EXPECT_NE(list.body.find("B.dat\t20240105103001\r\n"), std::string::npos) << list.body;
    EXPECT_EQ(file.statusLine, "HTTP/1.0 404 Not Found");
  }

  std::string after;
  for (int wait = 0; wait < 40 && after.find("new.dat\t") == std::string::npos; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = SplitAnswer(Exchange(server.Port(), ProgramRequest("/llista"))).body;
  }
  EXPECT_GE(std::chrono::steady_clock::now() - changed, std::chrono::milliseconds(1000));
  // Dated back, the new version still goes out one second after the one
  // listed before, so that every client that took that one fetches it.
  EXPECT_NE(after.find("a.dat\t20240105103001\r\n"), std::string::npos) << after;
  EXPECT_NE(after.find("new.dat\t20240105103000\r\n"), std::string::npos) << after;
  EXPECT_EQ(SplitAnswer(Exchange(server.Port(), ProgramRequest("/llista?FITX=a.dat"))).body,
            "alpha, second edition");
}

// Every answer is one version of its file: a file changed after the list was
// read is not served until it is listed again, and a file changed while it is
// sent ends its answer short, so that the client's length check refuses it.
TEST_F(PublishedFolder, AnswersHoldOneVersionOfTheirFile) {
  std::string big(16 << 20, 'o');
  Put("big.dat", big, kWinter);
  ServerProcess server({"--settle", "60", folder});
  ASSERT_TRUE(server.Started());
  HttpAnswer whole = SplitAnswer(Exchange(server.Port(), ProgramRequest("/llista?FITX=big.dat")));
  EXPECT_TRUE(whole.body == big) << "unchanged: whole, " << whole.body.size() << " bytes";

  platform::SocketHandle reader = ConnectWithSmallWindow(server.Port());
  ASSERT_NE(reader, platform::kNoSocket);
  SendText(reader, ProgramRequest("/llista?FITX=big.dat"));
  std::string received;
  while (received.size() < (1u << 20)) {
    char chunk[65536];
    size_t got = 0;
    if (platform::ReceiveSome(reader, chunk, sizeof chunk, got, 10000) != platform::IoStatus::Done)
      break;
    received.append(chunk, got);
  }
  // Changed in place, its length and time kept.
  int fd = open((folder + "/big.dat").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "N", 1, 8 << 20), 1);
  close(fd);
  SetModified(folder + "/big.dat", kWinter);
  received += ReceiveUntilClosed(reader);
  platform::CloseSocket(reader);
  HttpAnswer cut = SplitAnswer(received);
  EXPECT_EQ(cut.statusLine, "HTTP/1.0 200 OK");
  EXPECT_NE(cut.head.find("Content-Length: " + std::to_string(big.size()) + "\r\n"),
            std::string::npos);
  EXPECT_LT(cut.body.size(), big.size()) << "a changed file went out whole";

  // Until the folder is read again, the changed file is not the one listed.
  EXPECT_EQ(SplitAnswer(Exchange(server.Port(), ProgramRequest("/llista?FITX=big.dat"))).statusLine,
            "HTTP/1.0 404 Not Found");
  Put("a.dat", "alpha again", kWinter);
  EXPECT_EQ(SplitAnswer(Exchange(server.Port(), ProgramRequest("/llista?FITX=a.dat"))).statusLine,
            "HTTP/1.0 404 Not Found");
}

}  // namespace
}  // namespace server
