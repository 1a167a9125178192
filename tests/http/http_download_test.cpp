#include "http/http_download.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "console/console.h"
#include "http/response_head.h"
#include "platform/file_system.h"
#include "platform/net.h"
#include "platform/system_calls.h"
#include "support/injected_calls.h"
#include "support/memory_console.h"
#include "support/scripted_server.h"
#include "support/test_files.h"
#include "support/test_sockets.h"

namespace http {

namespace {

namespace fs = std::filesystem;

constexpr char kHost[] = "127.0.0.1";
// Bytes that a client must not encode: a blank, a percent sign, a query.
constexpr char kPath[] = "/upd/llista.asp?FITX=a b%41";
constexpr char kRequest[] =
    "GET /upd/llista.asp?FITX=a b%41 HTTP/1.0\r\n"
    "User-Agent: Farnolix/1.00 [ca] [DOS]\r\n"
    "Host: 127.0.0.1\r\n"
    "\r\n";
const std::string kPrevious = "previous contents, longer than most bodies\r\n";
constexpr char kOk[] = "HTTP/1.0 200 OK\r\n";

constexpr DownloadResult kAccepted{DownloadOutcome::Accepted};
constexpr DownloadResult kNotConnected{DownloadOutcome::NoConnection};
constexpr DownloadResult kTransferFailed{DownloadOutcome::TransferFailed};
constexpr DownloadResult Refused(int16_t status) {
  return {DownloadOutcome::Refused, status};
}

std::vector<std::string> FolderEntries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A body in which every position holds a different-looking byte, so that a
// lost, doubled or misplaced chunk shows.
std::string PatternBody(size_t size) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return body;
}

template <class Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& test) {
  return test.param.name;
}

// Whether a receive that meets a reset reports a failure. Wine's sockets, once
// the wait for data has seen the reset, report an orderly close instead. The
// reset comes long after the "x", so that the client waits for data when it
// comes even on a loaded machine, as in the cases that ask.
bool ResetsAreReported() {
  static const bool reported = [] {
    ScriptedServer server({Send("x"), Pause(1000), Reset()});
    platform::NetStartup();
    uint32_t address = 0;
    platform::SocketHandle socket = platform::kNoSocket;
    platform::IoStatus last = platform::IoStatus::Done;
    if (platform::LookupHostIPv4(kHost, address) &&
        platform::ConnectTcp(address, server.Port(), socket)) {
      size_t sent = 0;
      platform::SendSome(socket, "\n\n", 2, sent, 3000);
      char block[16];
      size_t received = 0;
      while (last == platform::IoStatus::Done)
        last = platform::ReceiveSome(socket, block, sizeof block, received, 3000);
      platform::CloseSocket(socket);
    }
    platform::NetCleanup();
    return last == platform::IoStatus::Failed;
  }();
  return reported;
}

// A fresh folder per test, and the console on an in-memory screen buffer wide
// enough for the counter line with the whole path.
class DownloadFixture {
 protected:
  DownloadFixture() { console::OpenConsoleOn(screen_); }

  std::string PathOf(const std::string& name) const { return folder_.Path(name); }

  TempFolder folder_;
  MemoryConsole screen_{250, 25};
};

// ---------------------------------------------------------------------------
// Responses, as scripts of the server, and what they leave behind.

struct ResponseCase {
  std::string name;
  ServerScript script;
  DownloadResult result;
  std::optional<std::string> fileAfter = {};  // nullopt: the local file stays as it was
  std::string counts = {};                    // the counter after "name: "; empty: nothing shown
  std::string localName = "data.bin";
  std::optional<std::string> fileBefore = kPrevious;  // nullopt: no local file before
  bool needsResetReported = false;
};

std::ostream& operator<<(std::ostream& out, const ResponseCase& c) {
  return out << c.name;
}

std::string Head(const std::string& lines) {
  return kOk + lines + "\r\n";
}

const std::string kBigBody = PatternBody(300000);
const std::string kOddBytes = std::string("a\0b\rc\n\r\nd\x1a\xff", 11);

const ResponseCase kResponseCases[] = {
    // Accepted pages.
    {.name = "LengthAnnounced",
     .script = PageWithLength("hello, world"),
     .result = kAccepted,
     .fileAfter = "hello, world",
     .counts = "12/12"},
    {.name = "NoLengthReadUntilClose",
     .script = PageUntilClose("hello, world"),
     .result = kAccepted,
     .fileAfter = "hello, world",
     .counts = "12"},
    {.name = "EmptyBodyWithoutLength",
     .script = PageUntilClose(""),
     .result = kAccepted,
     .fileAfter = "",
     .counts = "0"},
    {.name = "LocalFileCreated",
     .script = PageWithLength("new"),
     .result = kAccepted,
     .fileAfter = "new",
     .counts = "3/3",
     .fileBefore = std::nullopt},
    {.name = "BodyInTheHeadsBlockWithLength",
     .script = {Send(Head("Content-Length: 5\r\n") + "hello")},
     .result = kAccepted,
     .fileAfter = "hello",
     .counts = "5/5"},
    {.name = "BodyInTheHeadsBlockUntilClose",
     .script = {Send(Head("") + "hello")},
     .result = kAccepted,
     .fileAfter = "hello",
     .counts = "5"},
    {.name = "LinesEndedByLineFeedsAlone",
     .script = {Send("HTTP/1.0 200 OK\nContent-Length: 3\n\nabc")},
     .result = kAccepted,
     .fileAfter = "abc",
     .counts = "3/3"},
    {.name = "StatusWithoutReason",
     .script = {Send("HTTP/1.1 200\r\n\r\nabc")},
     .result = kAccepted,
     .fileAfter = "abc",
     .counts = "3"},
    {.name = "StatusLineAfterOtherLines",
     .script = {Send("Server: test\r\nHTTP/1.0 200 OK\r\n\r\nabc")},
     .result = kAccepted,
     .fileAfter = "abc",
     .counts = "3"},
    {.name = "LowerCaseLengthIgnored",
     .script = {Send(Head("content-length: 3\r\n")), Send("abcdef")},
     .result = kAccepted,
     .fileAfter = "abcdef",
     .counts = "6"},
    {.name = "LengthWithoutBlankIgnored",
     .script = {Send(Head("Content-Length:3\r\n")), Send("abcdef")},
     .result = kAccepted,
     .fileAfter = "abcdef",
     .counts = "6"},
    {.name = "LaterLengthCounts",
     .script = {Send(Head("Content-Length: 100\r\nContent-Length: 5\r\n")), Send("hello")},
     .result = kAccepted,
     .fileAfter = "hello",
     .counts = "5/5"},
    {.name = "LengthZeroIsNoLength",
     .script = {Send(Head("Content-Length: 0\r\n")), Send("abc")},
     .result = kAccepted,
     .fileAfter = "abc",
     .counts = "3"},
    // A length that does not fit in 32 bits is no length, whatever its low
    // bits read: the body runs until the close.
    {.name = "LengthBeyond32BitsIsNoLength",
     .script = {Send(Head("Content-Length: 4294967299\r\n")), Send("abcdef")},
     .result = kAccepted,
     .fileAfter = "abcdef",
     .counts = "6"},
    {.name = "NegativeLengthBeyond32BitsIsNoLength",
     .script = {Send(Head("Content-Length: -4294967293\r\n")), Send("abcdef")},
     .result = kAccepted,
     .fileAfter = "abcdef",
     .counts = "6"},
    {.name = "LengthBeyondSigned32BitsIsNoLength",
     .script = {Send(Head("Content-Length: 2147483648\r\n")), Send("abcdef")},
     .result = kAccepted,
     .fileAfter = "abcdef",
     .counts = "6"},
    {.name = "LengthBeyond32BitsReplacesAnEarlierOne",
     .script = {Send(Head("Content-Length: 3\r\nContent-Length: 4294967299\r\n")), Send("abcdef")},
     .result = kAccepted,
     .fileAfter = "abcdef",
     .counts = "6"},
    // Pauses shorter than the 3000 ms wait end nothing, in the head or the body.
    {.name = "PauseUnderLimitInTheHead",
     .script = {Send(kOk), Pause(2500), Send("Content-Length: 3\r\n\r\nabc")},
     .result = kAccepted,
     .fileAfter = "abc",
     .counts = "3/3"},
    {.name = "PauseUnderLimitWithoutLength",
     .script = {Send(Head("")), Send("abc"), Pause(2500), Send("def")},
     .result = kAccepted,
     .fileAfter = "abcdef",
     .counts = "6"},
    {.name = "PauseUnderLimitWithLength",
     .script = {Send(Head("Content-Length: 6\r\n")), Send("abc"), Pause(2500), Send("def")},
     .result = kAccepted,
     .fileAfter = "abcdef",
     .counts = "6/6"},
    {.name = "SmallBlocksWithPausesUntilClose",
     .script = {Send(Head("")), Send("a"), Pause(300), Send(kOddBytes), Pause(800), Send("z")},
     .result = kAccepted,
     .fileAfter = "a" + kOddBytes + "z",
     .counts = "13"},
    {.name = "SmallBlocksWithPausesAndLength",
     .script = {Send(Head("Content-Length: 13\r\n")), Send("a"), Pause(300), Send(kOddBytes),
                Pause(800), Send("z")},
     .result = kAccepted,
     .fileAfter = "a" + kOddBytes + "z",
     .counts = "13/13"},
    {.name = "LargeBodyWithLength",
     .script = PageWithLength(kBigBody),
     .result = kAccepted,
     .fileAfter = kBigBody,
     .counts = "300000/300000"},
    {.name = "LargeBodyUntilClose",
     .script = PageUntilClose(kBigBody),
     .result = kAccepted,
     .fileAfter = kBigBody,
     .counts = "300000"},
    // Names ending in .TMP, in any case, are fetched silently.
    {.name = "ListFileSilent",
     .script = PageWithLength("list"),
     .result = kAccepted,
     .fileAfter = "list",
     .counts = "",
     .localName = "farnolix.tmp"},
    {.name = "UpperCaseTmpSilent",
     .script = PageUntilClose("list"),
     .result = kAccepted,
     .fileAfter = "list",
     .counts = "",
     .localName = "LIST.TMP"},
    {.name = "MixedCaseTmpSilent",
     .script = PageWithLength("list"),
     .result = kAccepted,
     .fileAfter = "list",
     .counts = "",
     .localName = "x.TmP"},
    {.name = "TmpInsideTheNameShown",
     .script = PageWithLength("list"),
     .result = kAccepted,
     .fileAfter = "list",
     .counts = "4/4",
     .localName = "x.tmpl"},

    // Refused pages: the status value, the local file untouched, nothing shown.
    {.name = "NotFound", .script = StatusPage(404), .result = Refused(404)},
    {.name = "MovedNotFollowed",
     .script = {Send("HTTP/1.0 301 Moved Permanently\r\nLocation: http://127.0.0.1/x\r\n\r\n")},
     .result = Refused(301)},
    {.name = "NoContentRefused", .script = StatusPage(204), .result = Refused(204)},
    {.name = "StatusOneRefused", .script = StatusPage(1), .result = Refused(1)},
    {.name = "LeadingZeroRefusedAs200",
     .script = {Send("HTTP/1.0 0200 OK\r\nContent-Length: 3\r\n\r\nabc")},
     .result = Refused(200)},
    {.name = "CodeBeyond16BitsReadsNegative",
     .script = {Send("HTTP/1.0 40000 Odd\r\n\r\nabc")},
     .result = Refused(40000 - 65536)},
    {.name = "RefusalAfterAccepted",
     .script = {Send("HTTP/1.0 200 OK\r\nHTTP/1.0 404 Not Found\r\n\r\nabc")},
     .result = Refused(404)},
    {.name = "RefusedListFile",
     .script = StatusPage(500),
     .result = Refused(500),
     .localName = "farnolix.tmp"},

    // Heads that accept no page: a failure, the local file untouched.
    {.name = "NoStatusLine",
     .script = {Send("Server: test\r\n\r\nabc")},
     .result = kTransferFailed},
    {.name = "NoResponseAtAll", .script = {Close()}, .result = kTransferFailed},
    {.name = "HeadCutByClose",
     .script = {Send("HTTP/1.0 200 OK\r\nServer: test\r\n")},
     .result = kTransferFailed},
    {.name = "HeadCutByReset",
     .script = {Send("HTTP/1.0 200 OK\r\nServer: test\r\n"), Pause(200), Reset()},
     .result = kTransferFailed},
    {.name = "HeadCutByTimeLimit",
     .script = {Send("HTTP/1.0 200 OK\r\n"), Pause(4000), Send("\r\nabc")},
     .result = kTransferFailed},
    {.name = "CodeNotANumber",
     .script = {Send("HTTP/1.0 OK\r\n\r\nabc")},
     .result = kTransferFailed},
    {.name = "EmptyCode",
     .script = {Send("HTTP/1.0  200 OK\r\n\r\nabc")},
     .result = kTransferFailed},
    {.name = "CodeReadsZeroIn16Bits",
     .script = {Send("HTTP/1.0 65536 Odd\r\n\r\nabc")},
     .result = kTransferFailed},
    // A body framed by a transfer coding is not the file, whatever the coding
    // is called and however its header is spelt; a length beside it changes
    // nothing. A refusal still tells its status.
    {.name = "ChunkedBodyNotStored",
     .script = {Send(Head("Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n0\r\n\r\n")},
     .result = kTransferFailed},
    {.name = "ChunkedBodyNotStoredAsNewFile",
     .script = {Send(Head("Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n0\r\n\r\n")},
     .result = kTransferFailed,
     .fileBefore = std::nullopt},
    {.name = "IdentityCodingWithLengthNotStored",
     .script = {Send(Head("Content-Length: 5\r\ntransfer-encoding:identity\r\n") + "hello")},
     .result = kTransferFailed},
    {.name = "CodingBeforeTheStatusLineNotStored",
     .script = {Send("TRANSFER-ENCODING: gzip\r\nHTTP/1.0 200 OK\r\n\r\nabc")},
     .result = kTransferFailed},
    {.name = "ChunkedListFileKeepsItsContents",
     .script = {Send(Head("Transfer-Encoding: chunked\r\n") + "4\r\nlist\r\n0\r\n\r\n")},
     .result = kTransferFailed,
     .localName = "farnolix.tmp"},
    {.name = "RefusalWithCodingKeepsItsStatus",
     .script = {Send("HTTP/1.0 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n")},
     .result = Refused(404)},
    {.name = "OtherEncodingHeaderIgnored",
     .script = {Send(Head("Content-Encoding: gzip\r\nX-Transfer-Encoding: chunked\r\n") + "abc")},
     .result = kAccepted,
     .fileAfter = "abc",
     .counts = "3"},

    // Transfers that end short of, or past, the length, or that stall.
    {.name = "CloseBeforeLength",
     .script = {Send(Head("Content-Length: 10\r\n")), Send("abc")},
     .result = kTransferFailed,
     .counts = "3/10"},
    {.name = "LargestLengthAnnounced",
     .script = {Send(Head("Content-Length: 2147483647\r\n")), Send("abcdef")},
     .result = kTransferFailed,
     .counts = "6/2147483647"},
    {.name = "BodyPastLength",
     .script = {Send(Head("Content-Length: 3\r\n")), Send("abcdef")},
     .result = kTransferFailed,
     .counts = "6/3"},
    {.name = "ResetDuringBodyWithoutLength",
     .script = {Send(Head("")), Send("abc"), Pause(200), Reset()},
     .result = kTransferFailed,
     .counts = "3",
     .needsResetReported = true},
    {.name = "PauseOverLimitWithoutLength",
     .script = {Send(Head("")), Send("abc"), Pause(4000), Send("def")},
     .result = kTransferFailed,
     .counts = "3"},
    {.name = "PauseOverLimitWithLength",
     .script = {Send(Head("Content-Length: 6\r\n")), Send("abc"), Pause(4000), Send("def")},
     .result = kTransferFailed,
     .counts = "3/6"},
    {.name = "FailedListFileKeepsItsContents",
     .script = {Send(Head("Content-Length: 10\r\n")), Send("abc")},
     .result = kTransferFailed,
     .localName = "farnolix.tmp"},
};

class ResponseTest : public DownloadFixture, public ::testing::TestWithParam<ResponseCase> {};

TEST_P(ResponseTest, ResultFileRequestAndCounter) {
  const ResponseCase& c = GetParam();
  if (c.needsResetReported && !ResetsAreReported())
    GTEST_SKIP() << "this system's sockets report a reset after data as an orderly close";
  std::string localFile = PathOf(c.localName);
  if (c.fileBefore) WriteWholeFile(localFile, *c.fileBefore);
  ScriptedServer server(c.script);

  EXPECT_EQ(HttpDownload(kHost, server.Port(), kPath, localFile), c.result);

  std::optional<std::string> expected = c.fileAfter ? c.fileAfter : c.fileBefore;
  EXPECT_EQ(FileContents(localFile), expected);
  // Only the local file is left in its folder: no partial body on any path.
  std::vector<std::string> expectedEntries;
  if (expected) expectedEntries.push_back(c.localName);
  EXPECT_EQ(FolderEntries(folder_.Path()), expectedEntries);
  EXPECT_EQ(server.Requests(), std::vector<std::string>{kRequest});
  if (c.counts.empty()) {
    EXPECT_EQ(screen_.Screen(), "");
    EXPECT_EQ(screen_.cursorRow, 0);
    EXPECT_EQ(screen_.cursorColumn, 0);
  } else {
    EXPECT_EQ(screen_.Screen(), localFile + ": " + c.counts);
    EXPECT_EQ(screen_.cursorRow, 1) << "the counter line is ended";
    EXPECT_EQ(screen_.cursorColumn, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Http, ResponseTest, ::testing::ValuesIn(kResponseCases),
                         CaseName<ResponseCase>);

// ---------------------------------------------------------------------------
// Connections that cannot be opened: no connection, nothing sent or shown, the
// local file untouched.

struct NoConnectionCase {
  std::string name;
  std::string host;
  uint16_t port;
};

std::ostream& operator<<(std::ostream& out, const NoConnectionCase& c) {
  return out << c.name;
}

class NoConnectionTest : public DownloadFixture,
                         public ::testing::TestWithParam<NoConnectionCase> {};

TEST_P(NoConnectionTest, NoConnectionAndNothingTouched) {
  std::string localFile = PathOf("data.bin");
  WriteWholeFile(localFile, kPrevious);
  EXPECT_EQ(HttpDownload(GetParam().host, GetParam().port, kPath, localFile), kNotConnected);
  EXPECT_EQ(ReadWholeFile(localFile), kPrevious);
  EXPECT_EQ(FolderEntries(folder_.Path()), std::vector<std::string>{"data.bin"});
  EXPECT_EQ(screen_.Screen(), "");
}

INSTANTIATE_TEST_SUITE_P(Http, NoConnectionTest,
                         ::testing::Values(NoConnectionCase{"UnresolvableHost",
                                                            "no-such-host.invalid", 80},
                                           NoConnectionCase{"PortZero", kHost, 0}),
                         CaseName<NoConnectionCase>);

class DownloadTest : public DownloadFixture, public ::testing::Test {};

TEST_F(DownloadTest, NobodyListeningGivesNoConnection) {
  uint16_t port = 0;
  {
    ScriptedServer gone(StatusPage(404));
    port = gone.Port();
  }
  std::string localFile = PathOf("data.bin");
  WriteWholeFile(localFile, kPrevious);
  EXPECT_EQ(HttpDownload(kHost, port, kPath, localFile), kNotConnected);
  EXPECT_EQ(ReadWholeFile(localFile), kPrevious);
  EXPECT_EQ(screen_.Screen(), "");
}

// The Host line carries the host text as given, never the port.
TEST_F(DownloadTest, HostLineNamesTheHostAsGiven) {
  ScriptedServer server(PageWithLength("x"));
  EXPECT_EQ(HttpDownload("localhost", server.Port(), "/", PathOf("a.tmp")), kAccepted);
  EXPECT_EQ(server.Requests(), std::vector<std::string>{"GET / HTTP/1.0\r\n"
                                                        "User-Agent: Farnolix/1.00 [ca] [DOS]\r\n"
                                                        "Host: localhost\r\n"
                                                        "\r\n"});
}

// A signal that interrupts the connection attempt does not end it: once the
// server takes the connection, the page arrives as usual.
TEST_F(DownloadTest, ConnectInterruptedBySignalGoesOn) {
  ConnectInterrupter interrupter;
  if (!interrupter.Supported()) GTEST_SKIP() << "no signals interrupt a call on this system";
  StalledListener listener;
  ASSERT_TRUE(listener.Ready()) << "no listener that holds connection attempts";
  uint16_t port = listener.Port();
  std::optional<ScriptedServer> server;
  bool interrupted = false;
  std::thread serverSide([&] {
    interrupted = interrupter.InterruptAttemptTo(port, 10000);
    server.emplace(listener.Release(), port, PageWithLength("abc"));
  });

  DownloadResult result = HttpDownload(kHost, port, kPath, PathOf("data.bin"));
  serverSide.join();

  EXPECT_TRUE(interrupted) << "the attempt was never seen in progress";
  EXPECT_EQ(result, kAccepted);
  EXPECT_EQ(FileContents(PathOf("data.bin")), "abc");
  EXPECT_EQ(server->Requests(), std::vector<std::string>{kRequest});
}

// A body that cannot take the local file's place is a failure, and the new
// file beside it does not stay behind.
TEST_F(DownloadTest, LocalFileThatCannotBeReplaced) {
  fs::create_directory(PathOf("data.bin"));
  ScriptedServer server(PageWithLength("abc"));
  EXPECT_EQ(HttpDownload(kHost, server.Port(), kPath, PathOf("data.bin")), kTransferFailed);
  EXPECT_TRUE(fs::is_directory(PathOf("data.bin")));
  EXPECT_EQ(FolderEntries(folder_.Path()), std::vector<std::string>{"data.bin"});
}

// A local file in a folder that does not exist cannot be written: a failure,
// with nothing created. The counter line names the file and, with a length,
// shows that nothing of it arrived.
TEST_F(DownloadTest, LocalFolderMissing) {
  struct {
    ServerScript script;
    std::string afterName;  // the row after the file's name, trailing blanks dropped
  } cases[] = {{PageWithLength("abc"), ": 0/3"}, {PageUntilClose("abc"), ":"}};
  for (const auto& c : cases) {
    MemoryConsole screen(250, 25);
    console::OpenConsoleOn(screen);
    ScriptedServer server(c.script);
    std::string localFile = PathOf("missing") + "\\data.bin";
    EXPECT_EQ(HttpDownload(kHost, server.Port(), kPath, localFile), kTransferFailed);
    EXPECT_EQ(FolderEntries(folder_.Path()), std::vector<std::string>{});
    EXPECT_EQ(screen.Row(0), localFile + c.afterName);
    EXPECT_EQ(screen.cursorRow, 1) << "the counter line is ended";
  }
}

// ---------------------------------------------------------------------------
// The side file that takes the body until it is complete.

// Files that merely look like side files are somebody's own: they stay as
// they are, and they do not stop the download.
TEST_F(DownloadTest, LookalikeFilesAreLeftAlone) {
  const std::vector<std::string> lookalikes = {
      "data.bin.farnolix-part", "~farnolix-0123456789ABCDEF.part", "~farnolix-0123.part",
      "~farnolix-0123456789abcdefg.part"};
  for (const std::string& name : lookalikes) WriteWholeFile(PathOf(name), "mine: " + name);
  ScriptedServer server(PageWithLength("fresh"));
  EXPECT_EQ(HttpDownload(kHost, server.Port(), kPath, PathOf("data.bin")), kAccepted);
  EXPECT_EQ(ReadWholeFile(PathOf("data.bin")), "fresh");
  for (const std::string& name : lookalikes)
    EXPECT_EQ(ReadWholeFile(PathOf(name)), "mine: " + name);
  EXPECT_EQ(FolderEntries(folder_.Path()).size(), lookalikes.size() + 1);
}

// The side file's name does not grow with the local file's: a name as long as
// the file system allows (255 bytes here) is updated like any other.
TEST_F(DownloadTest, LongestNameIsUpdated) {
  std::string name = std::string(251, 'n') + ".dat";
  WriteWholeFile(PathOf(name), kPrevious);
  ScriptedServer server(PageUntilClose("fresh"));
  EXPECT_EQ(HttpDownload(kHost, server.Port(), kPath, PathOf(name)), kAccepted);
  EXPECT_EQ(ReadWholeFile(PathOf(name)), "fresh");
  EXPECT_EQ(FolderEntries(folder_.Path()), std::vector<std::string>{name});
}

// Windows never replaces a read-only file; no system does it here, whoever
// runs the program. The fetch fails and the file keeps contents and mode.
TEST_F(DownloadTest, ReadOnlyLocalFileIsNeverReplaced) {
  WriteWholeFile(PathOf("data.bin"), kPrevious);
  fs::permissions(PathOf("data.bin"),
                  fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  ScriptedServer server(PageWithLength("fresh"));
  EXPECT_EQ(HttpDownload(kHost, server.Port(), kPath, PathOf("data.bin")), kTransferFailed);
  EXPECT_EQ(ReadWholeFile(PathOf("data.bin")), kPrevious);
  EXPECT_EQ(fs::status(PathOf("data.bin")).permissions() & fs::perms::owner_write, fs::perms::none);
  EXPECT_EQ(FolderEntries(folder_.Path()), std::vector<std::string>{"data.bin"});
  fs::permissions(PathOf("data.bin"), fs::perms::owner_write, fs::perm_options::add);
}

// Another program takes the side file's first name between the choice of the
// name and its creation: the download takes another name and leaves that
// program's file alone.
std::string takenName;

platform::FileHandle TakenFirst(const std::string& path) {
  if (InjectedCalls::OnTestThread() && takenName.empty()) {
    takenName = path;
    platform::FileHandle other = platform::native::CreateNewFile(path);
    platform::native::WriteToFile(other, "theirs", 6);
    platform::CloseFile(other);
  }
  return platform::native::CreateNewFile(path);
}

TEST_F(DownloadTest, SideFileNameTakenMeanwhileIsLeftToItsOwner) {
  InjectedCalls calls;
  platform::systemCalls.createNewFile = TakenFirst;
  takenName.clear();
  ScriptedServer server(PageWithLength("fresh"));
  EXPECT_EQ(HttpDownload(kHost, server.Port(), kPath, PathOf("data.bin")), kAccepted);
  EXPECT_EQ(ReadWholeFile(PathOf("data.bin")), "fresh");
  ASSERT_FALSE(takenName.empty());
  EXPECT_EQ(takenName.substr(0, folder_.Path().size()), folder_.Path());
  EXPECT_EQ(FolderEntries(folder_.Path()).size(), 2u);
  std::string taken = takenName.substr(takenName.find_last_of("\\/") + 1);
  EXPECT_EQ(ReadWholeFile(PathOf(taken)), "theirs");
}

// Failures of the system in the middle of a download: the fetch fails with the
// transfer error, the local file keeps what it held, and no side file stays.
struct SystemFailureCase {
  std::string name;
  void (*inject)();
  ServerScript script;
};

std::ostream& operator<<(std::ostream& out, const SystemFailureCase& c) {
  return out << c.name;
}

const std::string kLongBody = PatternBody(10000);

void FailWriteHalfWay() {
  platform::systemCalls.writeToFile = injected::WriteHalfThenFail;
}
void FailReplace() {
  platform::systemCalls.moveOver = injected::MoveOverFails;
}
// The head and 100 bytes of the body arrive, then the connection fails.
void FailReceiveInTheBody() {
  injected::receiveLimit = std::string(kOk).size() + 2 + 100;
  platform::systemCalls.receiveSome = injected::ReceiveFailsAfterLimit;
}
void FailReceiveInTheBodyWithLength() {
  injected::receiveLimit = std::string(kOk).size() + 23 + 2 + 100;
  platform::systemCalls.receiveSome = injected::ReceiveFailsAfterLimit;
}

class SystemFailureTest : public DownloadFixture,
                          public ::testing::TestWithParam<SystemFailureCase> {};

TEST_P(SystemFailureTest, FetchFailsAndTheLocalFileStays) {
  WriteWholeFile(PathOf("data.bin"), kPrevious);
  ScriptedServer server(GetParam().script);
  InjectedCalls calls;
  GetParam().inject();
  EXPECT_EQ(HttpDownload(kHost, server.Port(), kPath, PathOf("data.bin")), kTransferFailed);
  EXPECT_EQ(ReadWholeFile(PathOf("data.bin")), kPrevious);
  EXPECT_EQ(FolderEntries(folder_.Path()), std::vector<std::string>{"data.bin"});
}

INSTANTIATE_TEST_SUITE_P(
    Injected, SystemFailureTest,
    ::testing::Values(SystemFailureCase{"WriteFailsHalfWayWithLength", FailWriteHalfWay,
                                        PageWithLength(kLongBody)},
                      SystemFailureCase{"WriteFailsHalfWayUntilClose", FailWriteHalfWay,
                                        PageUntilClose(kLongBody)},
                      SystemFailureCase{"ReplaceFails", FailReplace, PageWithLength(kLongBody)},
                      SystemFailureCase{"ReceiveFailsUntilClose",
                                        FailReceiveInTheBody,
                                        {Send(std::string(kOk) + "\r\n" + kLongBody), Pause(500)}},
                      SystemFailureCase{
                          "ReceiveFailsWithLength",
                          FailReceiveInTheBodyWithLength,
                          {Send(std::string(kOk) + "Content-Length: 10000\r\n\r\n" + kLongBody),
                           Pause(500)}}),
    CaseName<SystemFailureCase>);

// ---------------------------------------------------------------------------
// The counter's cells: every redraw goes to the column after "name: " on the
// same row, with counts that never shrink.

class RecordingConsole : public MemoryConsole {
 public:
  using MemoryConsole::MemoryConsole;
  struct Write {
    int column;
    int row;
    std::string bytes;
  };
  void WriteCells(int column, int row, std::string_view bytes, uint8_t attribute) override {
    writes.push_back({column, row, std::string(bytes)});
    MemoryConsole::WriteCells(column, row, bytes, attribute);
  }
  std::vector<Write> writes;
};

struct CounterCase {
  std::string name;
  std::string lengthLines;  // header lines that announce a length, if any
  std::string totalSuffix;  // what follows each count
};

std::ostream& operator<<(std::ostream& out, const CounterCase& c) {
  return out << c.name;
}

class CounterTest : public DownloadFixture, public ::testing::TestWithParam<CounterCase> {
 protected:
  RecordingConsole recording_{250, 25};
};

TEST_P(CounterTest, RedrawnInPlaceAfterEveryReceive) {
  console::OpenConsoleOn(recording_);
  recording_.Put(0, 0, "above");
  recording_.cursorRow = 1;
  const std::string body = PatternBody(10000);
  ServerScript script = {Send(Head(GetParam().lengthLines))};
  for (size_t sent = 0; sent < body.size(); sent += 2500) {
    script.push_back(Send(body.substr(sent, 2500)));
    script.push_back(Pause(50));
  }
  ScriptedServer server(script);
  std::string localFile = PathOf("data.bin");

  ASSERT_EQ(HttpDownload(kHost, server.Port(), kPath, localFile), kAccepted);

  EXPECT_EQ(recording_.Screen(), "above\n" + localFile + ": 10000" + GetParam().totalSuffix);
  EXPECT_EQ(recording_.cursorRow, 2);
  EXPECT_EQ(recording_.cursorColumn, 0);
  const auto& writes = recording_.writes;
  ASSERT_GE(writes.size(), 4u);
  EXPECT_EQ(writes[0].bytes, localFile);
  EXPECT_EQ(writes[1].bytes, ": ");
  int countColumn = static_cast<int>(localFile.size()) + 2;
  long previous = -1;
  for (size_t i = 2; i < writes.size(); ++i) {
    SCOPED_TRACE("redraw " + std::to_string(i - 1) + ": " + writes[i].bytes);
    EXPECT_EQ(writes[i].column, countColumn);
    EXPECT_EQ(writes[i].row, 1);
    std::string suffix = GetParam().totalSuffix;
    ASSERT_GE(writes[i].bytes.size(), suffix.size() + 1);
    EXPECT_EQ(writes[i].bytes.substr(writes[i].bytes.size() - suffix.size()), suffix);
    long count = std::stol(writes[i].bytes.substr(0, writes[i].bytes.size() - suffix.size()));
    EXPECT_GE(count, previous);
    previous = count;
  }
  // The blocks arrive apart, so there is more than one redraw before the end.
  EXPECT_GE(writes.size(), 2u + 4u);
  EXPECT_EQ(writes.back().bytes, "10000" + GetParam().totalSuffix);
}

INSTANTIATE_TEST_SUITE_P(Http, CounterTest,
                         ::testing::Values(CounterCase{"WithLength", "Content-Length: 10000\r\n",
                                                       "/10000"},
                                           CounterCase{"WithoutLength", "", ""}),
                         CaseName<CounterCase>);

// ---------------------------------------------------------------------------
// Big receives, small decisions. A download receives as much as the connection
// holds, then takes it in the chunks that receives of 2048 bytes would have
// brought: the stop test, the counter, the file's bytes and the outcome are
// those of a download that receives 2048 bytes at a time and asks the file
// system for the file's length after every chunk. Every response below goes
// through both ways, cut into pieces of many sizes as a connection may bring
// it, chunk boundaries included.

// What one way leaves behind: whether the body was complete, the file's bytes
// and every console write of the counter, in order.
struct BodyOutcome {
  bool accepted = false;  // the head accepted the page and the body transfer ran
  bool complete = false;
  std::string file;
  std::vector<std::string> writes;

  bool operator==(const BodyOutcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const BodyOutcome& o) {
  out << (o.accepted ? "accepted" : "not accepted") << (o.complete ? ", complete" : ", incomplete")
      << ", " << o.file.size() << " bytes, writes:";
  for (const std::string& write : o.writes) out << " [" << write << "]";
  return out;
}

class TranscriptConsole : public MemoryConsole {
 public:
  using MemoryConsole::MemoryConsole;
  void WriteCells(int column, int row, std::string_view bytes, uint8_t attribute) override {
    writes.push_back(std::to_string(column) + "," + std::to_string(row) + ":" + std::string(bytes));
    MemoryConsole::WriteCells(column, row, bytes, attribute);
  }
  std::vector<std::string> writes;
};

// The download of 2048 bytes per receive, chunk by chunk: each chunk written
// alone, the file's length asked for after it for the stop test and the counter.
bool ReceiveChunkByChunk(ResponseReader& reader, platform::FileHandle file,
                         const std::string& localFile, int32_t announced) {
  console::WriteText(localFile);
  console::WriteText(": ");
  int column = console::CursorColumn();
  auto show = [&](int64_t length) {
    std::string counts = std::to_string(length);
    if (announced > 0) counts.append("/").append(std::to_string(announced));
    console::MoveToColumn(column);
    console::WriteText(counts);
  };
  auto receive = [&](platform::IoStatus& status, bool& written) {
    const char* bytes = nullptr;
    size_t count = 0;
    status = reader.NextChunk(bytes, count);
    if (status == platform::IoStatus::Done) {
      EXPECT_LE(count, kChunkSize);
    }
    written = status == platform::IoStatus::Done && platform::WriteToFile(file, bytes, count);
  };
  bool complete = true;
  int64_t length = 0;
  platform::IoStatus status;
  bool written = false;
  if (announced > 0) {
    while (length != announced) {
      receive(status, written);
      if (written) length = platform::FileLength(file);
      if (length >= 0) show(length);
      if (!written || length < 0 || length > announced) {
        complete = false;
        break;
      }
    }
  } else {
    bool failed = false;
    while (!reader.AtEnd()) {
      if (failed) {
        complete = false;
        break;
      }
      receive(status, written);
      if (status == platform::IoStatus::Done) {
        failed = !written;
        length = platform::FileLength(file);
      } else if (status != platform::IoStatus::Closed) {
        failed = true;
      }
      show(length);
    }
  }
  console::EndLine();
  return complete;
}

// Reads the head from the response as the connection brings it in pieces of
// pieceSize bytes, then the body one way or the other into a new file.
BodyOutcome Replay(std::string_view response, size_t pieceSize, bool chunkByChunk,
                   const std::string& folder) {
  TranscriptConsole console{4000, 25};
  console::OpenConsoleOn(console);
  ResponseReader reader(response, pieceSize, chunkByChunk ? kChunkSize : kReceiveSize);
  bool failed = false;
  ResponseHead head = ReadHead(reader, failed);
  BodyOutcome outcome;
  outcome.accepted = head.status == 0 && head.accepted;
  if (!outcome.accepted) return outcome;
  std::string path = folder + (chunkByChunk ? "/old.bin" : "/new.bin");
  std::string localFile = folder + "/data.bin";
  platform::FileHandle file = platform::CreateNewFile(path);
  EXPECT_NE(file, platform::kNoFile);
  outcome.complete = chunkByChunk
                         ? ReceiveChunkByChunk(reader, file, localFile, head.announced)
                         : ReceiveBodyInto(reader, file, localFile, head.announced, failed);
  platform::CloseFile(file);
  outcome.file = ReadWholeFile(path);
  platform::RemoveFile(path);
  outcome.writes = console.writes;
  return outcome;
}

// A file system that takes the first writeLimit bytes and then fails every
// write, as a full disk does, whatever the size of the writes.
size_t writeLimit = 0;
size_t writtenSoFar = 0;
bool WriteUpToLimit(platform::FileHandle file, const char* bytes, size_t count) {
  if (!InjectedCalls::OnTestThread()) return platform::native::WriteToFile(file, bytes, count);
  size_t room = writeLimit - std::min(writeLimit, writtenSoFar);
  size_t taken = std::min(room, count);
  if (taken > 0 && !platform::native::WriteToFile(file, bytes, taken)) return false;
  writtenSoFar += taken;
  return taken == count;
}

struct BothWaysCase {
  std::string name;
  std::string response;
  std::optional<size_t> writeLimit = std::nullopt;  // a disk that fills after so many bytes
};

std::ostream& operator<<(std::ostream& out, const BothWaysCase& c) {
  return out << c.name;
}

std::string ScriptBytes(const ServerScript& script) {
  std::string bytes;
  for (const ServerStep& step : script)
    if (step.kind == ServerStep::Kind::Send) bytes += step.bytes;
  return bytes;
}

std::string WithLength(size_t announced, const std::string& body) {
  return Head("Content-Length: " + std::to_string(announced) + "\r\n") + body;
}

std::vector<BothWaysCase> BothWaysCases() {
  std::vector<BothWaysCase> cases;
  for (const ResponseCase& c : kResponseCases)
    cases.push_back({"Response" + c.name, ScriptBytes(c.script)});
  std::string corpus = std::string(FARNOLIX_SOURCE_DIR) + "/tests/fuzz/corpus/response_head";
  for (const auto& entry : fs::directory_iterator(corpus)) {
    std::ifstream in(entry.path(), std::ios::binary);
    cases.push_back({"Corpus_" + entry.path().filename().string(),
                     std::string(std::istreambuf_iterator<char>(in), {})});
  }
  // Bodies that end right at, after or before the end of a chunk or of a
  // receive, counted from the start of the response.
  const std::string body = PatternBody(3 * kReceiveSize);
  auto announcedEndingAt = [](size_t end) {
    size_t announced = end;
    while (WithLength(announced, "").size() + announced > end) --announced;
    return announced;
  };
  for (size_t end :
       {kChunkSize, 2 * kChunkSize, kReceiveSize, kReceiveSize + kChunkSize, size_t{3000}}) {
    size_t announced = announcedEndingAt(end);
    std::string n = std::to_string(end);
    cases.push_back({"ExactTo" + n, WithLength(announced, body.substr(0, announced))});
    cases.push_back({"OneByteMoreTo" + n, WithLength(announced, body.substr(0, announced + 1))});
    cases.push_back({"OneByteShortTo" + n, WithLength(announced, body.substr(0, announced - 1))});
  }
  cases.push_back({"LongBodyWithLength", WithLength(body.size(), body)});
  cases.push_back({"LongBodyUntilClose", Head("") + body});
  for (size_t limit : {size_t{0}, size_t{1000}, size_t{2006}, size_t{5000}, kReceiveSize + 7}) {
    std::string n = std::to_string(limit);
    cases.push_back({"DiskFullAt" + n + "WithLength", WithLength(body.size(), body), limit});
    cases.push_back({"DiskFullAt" + n + "UntilClose", Head("") + body, limit});
  }
  return cases;
}

class BothWaysTest : public ::testing::TestWithParam<BothWaysCase> {
 protected:
  TempFolder folder_;
};

TEST_P(BothWaysTest, SameOutcome) {
  const BothWaysCase& c = GetParam();
  std::optional<InjectedCalls> calls;
  if (c.writeLimit) {
    calls.emplace();
    writeLimit = *c.writeLimit;
    platform::systemCalls.writeToFile = WriteUpToLimit;
  }
  const size_t whole = std::max<size_t>(c.response.size(), 1);
  for (size_t pieceSize : {size_t{1}, size_t{3}, size_t{1000}, kChunkSize - 1, kChunkSize,
                           kChunkSize + 1, size_t{5000}, kReceiveSize, kReceiveSize + 1, whole}) {
    SCOPED_TRACE("pieces of " + std::to_string(pieceSize) + " bytes");
    if (pieceSize == 1 && c.response.size() > 20000) continue;  // the same chunks as 3, slowly
    writtenSoFar = 0;
    BodyOutcome chunkByChunk = Replay(c.response, pieceSize, true, folder_.Path());
    writtenSoFar = 0;
    BodyOutcome big = Replay(c.response, pieceSize, false, folder_.Path());
    EXPECT_EQ(big, chunkByChunk);
  }
}

INSTANTIATE_TEST_SUITE_P(Http, BothWaysTest, ::testing::ValuesIn(BothWaysCases()),
                         CaseName<BothWaysCase>);

}  // namespace

}  // namespace http
