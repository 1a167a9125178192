// Where the Linux program keeps its list when neither TEMP nor TMPDIR names a
// folder: in a folder of the user's own, so that a file that another user put
// under a name in the shared /tmp cannot stop the run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "e2e/harness.h"
#include "support/scripted_server.h"

namespace {

constexpr uid_t kUser = 65534;  // nobody: the user who runs the program here
const std::string kPage = "/llista";
const std::string kSharedName = "/tmp/farnolix.tmp";

ServerScript Answer(const std::string& request) {
  std::string line = request.substr(0, request.find("\r\n"));
  if (line == "GET " + kPage + " HTTP/1.0") return PageWithLength("a.dat\t20260715123456\r\n");
  if (line == "GET " + kPage + "?FITX=a.dat HTTP/1.0") return PageWithLength("contents of a");
  return StatusPage(404);
}

TEST(ListFileTest, AnotherUsersFileInTheSharedFolderDoesNotStopTheRun) {
  if (geteuid() != 0) GTEST_SKIP() << "running the program as another user needs the superuser";
  // The shared name taken by a user other than the one who runs the program.
  struct stat info {};
  bool made = lstat(kSharedName.c_str(), &info) != 0;
  if (made) WriteWholeFile(kSharedName, "someone else's");
  ASSERT_EQ(lstat(kSharedName.c_str(), &info), 0);
  ASSERT_NE(info.st_uid, kUser);
  std::string before = ReadWholeFile(kSharedName);

  ScriptedServer server(Answer);
  std::string work = TempDir();
  ASSERT_EQ(chown(work.c_str(), kUser, kUser), 0);
  // A copy of the program that the other user may run wherever the build
  // folder lies (a checkout in a folder of the superuser's own, say).
  std::string program = work + "/farnolix";
  ASSERT_TRUE(std::filesystem::copy_file(FARNOLIX_LINUX_PROGRAM, program));
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + kPage;
  bool ran = RunShell("cd " + Quote(work) + " && setpriv --reuid=" + std::to_string(kUser) +
                      " --regid=" + std::to_string(kUser) +
                      " --clear-groups env -u TEMP -u TMPDIR -u XDG_RUNTIME_DIR -u http_proxy"
                      " -u HTTP_PROXY " +
                      Quote(program) + " " + Quote(url) + " dest </dev/null >/dev/null 2>&1");
  std::string after = ReadWholeFile(kSharedName);
  if (made) unlink(kSharedName.c_str());

  EXPECT_TRUE(ran);
  EXPECT_EQ(server.Requests().size(), 2u) << "the list, then the file";
  EXPECT_EQ(ReadWholeFile(work + "/dest/a.dat"), "contents of a");
  EXPECT_EQ(after, before) << "the other user's file is left alone";
}

}  // namespace
