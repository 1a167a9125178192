// A whole update run as a person sees it: the out-of-date files fetched and
// stamped, the product's post-update command run once something was replaced,
// and a cleared screen at the end.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/scripted_server.h"
#include "sync/file_stamp.h"

namespace {

const std::string kPage = "/upd/llista";
const std::string kList =
    "current.dat\t20240105103000\r\n"
    "old.dat\t20240106113000\r\n"
    "new.dat\t20260715123456\r\n";

std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  return names;
}

std::string RequestLine(const std::string& request) {
  return request.substr(0, request.find("\r\n"));
}

std::vector<std::string> RequestLines(const ScriptedServer& server) {
  std::vector<std::string> lines;
  for (const std::string& request : server.Requests()) lines.push_back(RequestLine(request));
  return lines;
}

// The update server: the list for the page, each file for "?FITX=name"
// (its contents name it), nothing else.
ServerScript Answer(const std::string& request, const std::string& list) {
  std::string target = RequestLine(request);
  if (target == "GET " + kPage + " HTTP/1.0") return PageWithLength(list);
  size_t name = target.find("?FITX=");
  if (name == std::string::npos) return StatusPage(404);
  name += 6;
  return PageWithLength("contents of " + target.substr(name, target.rfind(' ') - name));
}

// The product's post-update command, in the program's current directory: it
// shows a line and writes its arguments into a marker file. On Linux it is an
// executable script of the same name.
void WritePostUpdateCommand(Backend backend, const std::string& work) {
  std::string path = work + "/MERVAL.BAT";
  if (backend == Backend::Windows) {
    WriteWholeFile(path,
                   "@echo off\r\necho Actualitzant les taules\r\necho %1 %2 %3>marker.txt\r\n");
  } else {
    WriteWholeFile(path, "#!/bin/sh\necho Actualitzant les taules\necho \"$@\" >marker.txt\n");
    chmod(path.c_str(), 0755);
  }
}

std::string Marker(const std::string& work) {
  std::string marker = ReadWholeFile(work + "/marker.txt");
  return marker.substr(0, marker.find_last_not_of("\r\n") + 1);
}

std::string Url(const ScriptedServer& server) {
  return "http://127.0.0.1:" + std::to_string(server.Port()) + kPage;
}

void ExpectClearedScreen(const ScreenResult& run) {
  EXPECT_EQ(run.Text(), "") << "a successful run ends on a cleared screen";
  EXPECT_EQ(run.cursorColumn, 0);
  EXPECT_EQ(run.cursorRow, 0);
  EXPECT_TRUE(run.cursorVisible);
  EXPECT_EQ(run.exitStatus, 0);
}

class SyncRunTest : public testing::TestWithParam<Backend> {
 protected:
  std::string work = TempDir();
  std::string temp = TempDir();
  std::string dest = work + "/dest";

  RunOptions Options() const {
    RunOptions options;
    options.workDir = work;
    options.environment = {{"TEMP", ProgramPath(GetParam(), temp)}};
    return options;
  }

  void GivenLocal(const std::string& name, const std::string& stamp) {
    WriteWholeFile(dest + "/" + name, "old contents");
    syncing::SetFileStamp(dest + "/" + name, stamp);
  }
};

// The first run fetches and stamps what is out of date and runs the command;
// the second finds everything current: one request, and no command.
TEST_P(SyncRunTest, FirstRunUpdatesAndSecondFindsEverythingCurrent) {
  ScriptedServer server([](const std::string& request) { return Answer(request, kList); });
  WritePostUpdateCommand(GetParam(), work);
  std::filesystem::create_directory(dest);
  GivenLocal("current.dat", "20240105103000");
  GivenLocal("old.dat", "20240106112959");

  ScreenResult first = RunOnTerminal(GetParam(), {Url(server), "dest"}, Options());

  EXPECT_EQ(
      RequestLines(server),
      (std::vector<std::string>{"GET /upd/llista HTTP/1.0", "GET /upd/llista?FITX=old.dat HTTP/1.0",
                                "GET /upd/llista?FITX=new.dat HTTP/1.0"}));
  EXPECT_EQ(ReadWholeFile(dest + "/current.dat"), "old contents");
  EXPECT_EQ(syncing::GetFileStamp(dest + "/current.dat"), "20240105103000");
  EXPECT_EQ(ReadWholeFile(dest + "/old.dat"), "contents of old.dat");
  EXPECT_EQ(syncing::GetFileStamp(dest + "/old.dat"), "20240106113000");
  EXPECT_EQ(ReadWholeFile(dest + "/new.dat"), "contents of new.dat");
  EXPECT_EQ(syncing::GetFileStamp(dest + "/new.dat"), "20260715123456");
  EXPECT_EQ(Marker(work), "KELDORIN.EXE /AUTO /TAULES");
  EXPECT_EQ(FolderEntries(temp), std::vector<std::string>{}) << "no list file is left";
  ExpectClearedScreen(first);

  std::filesystem::remove(work + "/marker.txt");
  ScreenResult second = RunOnTerminal(GetParam(), {Url(server), "dest"}, Options());

  EXPECT_EQ(server.Requests().size(), 4u);
  EXPECT_EQ(RequestLine(server.Requests().back()), "GET /upd/llista HTTP/1.0");
  EXPECT_FALSE(FileExists(work + "/marker.txt")) << "nothing was replaced";
  EXPECT_EQ(FolderEntries(temp), std::vector<std::string>{});
  ExpectClearedScreen(second);
}

// A missing destination folder is made; a fetch that fails replaces nothing,
// so the command does not run, and the screen is cleared all the same.
TEST_P(SyncRunTest, FailedFetchRunsNoCommand) {
  ScriptedServer server([](const std::string& request) {
    if (RequestLine(request) == "GET " + kPage + " HTTP/1.0")
      return PageWithLength("gone.dat\t20260715123456\r\n");
    return StatusPage(404);
  });
  WritePostUpdateCommand(GetParam(), work);

  ScreenResult run = RunOnTerminal(GetParam(), {Url(server), "dest"}, Options());

  EXPECT_EQ(RequestLines(server),
            (std::vector<std::string>{"GET /upd/llista HTTP/1.0",
                                      "GET /upd/llista?FITX=gone.dat HTTP/1.0"}));
  EXPECT_TRUE(std::filesystem::is_directory(dest));
  EXPECT_EQ(FolderEntries(dest), std::vector<std::string>{});
  EXPECT_FALSE(FileExists(work + "/marker.txt"));
  EXPECT_EQ(FolderEntries(temp), std::vector<std::string>{});
  ExpectClearedScreen(run);
}

// A body in pieces of 1,000 bytes, each sent on its own, so that the counter is
// redrawn many times within a frame.
ServerScript BodyInPieces(size_t length) {
  ServerScript script{
      Send("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n")};
  for (size_t sent = 0; sent < length; sent += 1000)
    script.push_back(Send(std::string(std::min<size_t>(1000, length - sent), 'x')));
  return script;
}

// The rows of the screen when the post-update command starts, which the
// command itself reads back: tmux's view of the Linux terminal, the console's
// cells under Wine (through the screen reader).
void WriteScreenTakingCommand(Backend backend, const std::string& work) {
  std::string path = work + "/MERVAL.BAT";
  if (backend == Backend::Windows) {
    WriteWholeFile(path, "@echo off\r\n\"" +
                             ProgramPath(backend, WindowsBuild() + "/tests/e2e/screen_reader.exe") +
                             "\" " + work + "/cells -- cmd /c exit\r\n");
  } else {
    WriteWholeFile(path, "#!/bin/sh\ntmux capture-pane -p >screen.txt\n");
    chmod(path.c_str(), 0755);
  }
}

std::vector<std::string> ScreenTaken(Backend backend, const std::string& work) {
  std::vector<std::string> rows;
  std::string text = ReadWholeFile(work + (backend == Backend::Windows ? "/cells" : "/screen.txt"));
  // The screen reader's first line tells the size and the cursor.
  if (backend == Backend::Windows) text.erase(0, text.find('\n') + 1);
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string row = text.substr(start, end - start);
    rows.push_back(row.substr(0, row.find_last_not_of(' ') + 1));
  }
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  return rows;
}

// Counts redrawn faster than the screen shows them are held back, but never
// the last one: each file's line ends with its whole length before the next
// line begins, and all of them are on the screen when the command starts.
TEST_P(SyncRunTest, EveryFileShowsItsLastCount) {
  ScriptedServer server([](const std::string& request) {
    std::string target = RequestLine(request);
    if (target == "GET " + kPage + " HTTP/1.0")
      return PageWithLength(
          "a.dat\t20260715123456\r\nb.dat\t20260715123456\r\nc.dat\t20260715123456\r\n");
    if (target.find("FITX=a.dat") != std::string::npos) return BodyInPieces(200000);
    if (target.find("FITX=b.dat") != std::string::npos) return PageWithLength("abc");
    return BodyInPieces(70500);
  });
  WriteScreenTakingCommand(GetParam(), work);

  ScreenResult run = RunOnTerminal(GetParam(), {Url(server), "dest"}, Options());

  std::vector<std::string> rows = ScreenTaken(GetParam(), work);
  ASSERT_EQ(rows.size(), 6u) << run.Text();
  EXPECT_EQ(rows[3], "dest\\a.dat: 200000/200000");
  EXPECT_EQ(rows[4], "dest\\b.dat: 3/3");
  EXPECT_EQ(rows[5], "dest\\c.dat: 70500/70500");
  EXPECT_EQ(std::filesystem::file_size(dest + "/a.dat"), 200000u);
  ExpectClearedScreen(run);
}

INSTANTIATE_TEST_SUITE_P(Terminal, SyncRunTest, testing::ValuesIn(Backends()),
                         [](const auto& param) { return BackendName(param.param); });

}  // namespace
