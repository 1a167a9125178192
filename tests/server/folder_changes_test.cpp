// The built server while its folder changes under its clients: a new state
// switched in under a client that keeps taking the list and every file it
// names (no listed file is ever refused, and the log tells the switch in one
// line and nothing false about the signed release on its way in), a link to
// nothing, and the server's own log written into the folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/signing.h"
#include "server/support/server_process.h"
#include "support/test_files.h"

namespace server {
namespace {

using Clock = std::chrono::steady_clock;

// The names a list gives (its release line, which names nothing, aside).
std::vector<std::string> ListedNames(const std::string& list) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find("\r\n", start);
    if (end == std::string::npos) end = list.size();
    std::string line = list.substr(start, end - start);
    size_t tab = line.find('\t');
    if (tab != std::string::npos && tab > 0) names.push_back(line.substr(0, tab));
    start = end + 2;
  }
  return names;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A client that takes the list and then each file it names, again and again.
// A file refused while the list in force still names it is a fault; one
// refused because the list changed in between is what any client meets
// whose run straddles a switch.
class PollingClient {
 public:
  explicit PollingClient(uint16_t port) : port_(port), thread_([this] { Run(); }) {}
  ~PollingClient() { Stop(); }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Whether a list it took named the file.
  bool HasSeen(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_.find("\n" + name + "\n") != std::string::npos;
  }
  std::string Faults() {
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_;
  }
  int Rounds() const { return rounds_; }

 private:
  std::string List() {
    HttpAnswer answer = SplitAnswer(Exchange(port_, ProgramRequest("/llista")));
    if (answer.statusLine != "HTTP/1.0 200 OK") Fault("the list answered " + answer.statusLine);
    return answer.body;
  }
  void Fault(const std::string& fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_ += fault + "\n";
  }
  void Run() {
    while (!stop_) {
      std::string list = List();
      for (const std::string& name : ListedNames(list)) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (seen_.find("\n" + name + "\n") == std::string::npos) seen_ += name + "\n";
        }
        HttpAnswer file = SplitAnswer(Exchange(port_, ProgramRequest("/llista?FITX=" + name)));
        if (file.statusLine == "HTTP/1.0 200 OK") continue;
        if (List() == list) Fault(name + " answered " + file.statusLine + " while listed");
      }
      ++rounds_;
    }
  }

  uint16_t port_;
  std::atomic<bool> stop_{false};
  std::atomic<int> rounds_{0};
  std::mutex mutex_;
  std::string seen_ = "\n";
  std::string faults_;
  std::thread thread_;
};

bool Within(std::chrono::seconds limit, const std::function<bool()>& condition) {
  auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class FolderSwitch : public testing::Test {
 protected:
  TempFolder parent;
  std::string keyFile = parent.Path("publisher.key");

  void SetUp() override {
    std::string publicKey;
    ASSERT_EQ(WriteNewKey(keyFile, publicKey).Problem(), "");
  }

  // A signed state of the folder, its files written a moment ago.
  void MakeState(const std::string& folder, const std::vector<std::string>& names,
                 const std::string& contents) {
    std::filesystem::create_directories(folder + "/sub");
    for (const std::string& name : names) WriteWholeFile(folder + "/" + name, contents + name);
    SignedRelease release;
    ASSERT_EQ(SignFolder(keyFile, folder, 30, release).Problem(), "");
  }
};

// A new signed state copied and signed a moment before it is switched in, by
// a link switched or a folder renamed over the published one.
TEST_F(FolderSwitch, AStateSwitchedInNeverRefusesAListedFile) {
  struct Case {
    const char* what;
    bool link;
  } cases[] = {{"a link switched", true}, {"a folder renamed in", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string first = parent.Path(std::string(c.what) + " 1");
    std::string second = parent.Path(std::string(c.what) + " 2");
    std::string published = c.link ? parent.Path(std::string(c.what) + " current") : first;
    MakeState(first, {"a.dat", "b.dat", "sub/c.dat"}, "first ");
    if (c.link) std::filesystem::create_directory_symlink(first, published);
    ServerProcess server({"--settle", "1", published});
    ASSERT_TRUE(server.Started());
    PollingClient client(server.Port());
    ASSERT_TRUE(Within(std::chrono::seconds(5), [&] { return client.Rounds() >= 2; }));

    MakeState(second, {"a.dat", "b.dat", "sub/d.dat"}, "second ");
    if (c.link) {
      std::filesystem::create_directory_symlink(second, published + ".new");
      std::filesystem::rename(published + ".new", published);
    } else {
      std::filesystem::rename(published, published + ".old");
      std::filesystem::rename(second, published);
    }
    EXPECT_TRUE(Within(std::chrono::seconds(10), [&] { return client.HasSeen("sub\\d.dat"); }));
    int rounds = client.Rounds();
    EXPECT_TRUE(Within(std::chrono::seconds(5), [&] { return client.Rounds() >= rounds + 2; }));
    client.Stop();
    EXPECT_EQ(client.Faults(), "");
    EXPECT_EQ(SplitAnswer(Exchange(server.Port(), ProgramRequest("/llista?FITX=a.dat"))).body,
              "second a.dat");

    EXPECT_EQ(server.Stop(), 0);
    std::string log = server.Log();
    EXPECT_EQ(Count(log, "a new folder is in force at "), 1u) << log;
    EXPECT_EQ(Count(log, "changed since signing"), 0u) << log;
    EXPECT_EQ(Count(log, "signed but gone"), 0u) << log;
  }
}

// A link switched to a folder that does not exist: the last state goes on
// being served whole, and the log says why at once.
TEST_F(FolderSwitch, ALinkToNothingKeepsServingTheLastState) {
  std::string first = parent.Path("1");
  std::string published = parent.Path("current");
  MakeState(first, {"a.dat", "sub/c.dat"}, "first ");
  std::filesystem::create_directory_symlink(first, published);
  ServerProcess server({"--settle", "1", published});
  ASSERT_TRUE(server.Started());
  std::string list = SplitAnswer(Exchange(server.Port(), ProgramRequest("/llista"))).body;
  ASSERT_EQ(ListedNames(list).size(), 2u) << list;

  std::filesystem::create_directory_symlink(parent.Path("2"), published + ".new");
  std::filesystem::rename(published + ".new", published);
  PollingClient client(server.Port());
  EXPECT_TRUE(Within(std::chrono::seconds(5), [&] { return client.Rounds() >= 3; }));
  client.Stop();
  EXPECT_EQ(client.Faults(), "");
  EXPECT_EQ(SplitAnswer(Exchange(server.Port(), ProgramRequest("/llista"))).body, list);
  EXPECT_EQ(SplitAnswer(Exchange(server.Port(), ProgramRequest("/llista?FITX=sub\\c.dat"))).body,
            "first sub/c.dat");
  EXPECT_TRUE(Within(std::chrono::seconds(5), [&] {
    return server.Log().find("farnolix-server: cannot read the folder " + published +
                             ": No such file or directory; the last list read stays in force\n") !=
           std::string::npos;
  })) << server.Log();
}

// The server's standard error appended to a file of the folder it serves
// (`2>> pub/server.log`): never listed, and said so once, however many
// requests it logs.
TEST_F(FolderSwitch, TheServersOwnLogInTheFolderIsNotListed) {
  std::string folder = parent.Path("pub");
  std::filesystem::create_directories(folder);
  WriteWholeFile(folder + "/a.dat", "a");
  int log = open((folder + "/server.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(log, 0);
  ServerProcess server({folder}, {}, true, log);
  close(log);
  ASSERT_TRUE(server.Started());
  for (int i = 0; i < 10; ++i) {
    std::string list = SplitAnswer(Exchange(server.Port(), ProgramRequest("/llista"))).body;
    EXPECT_EQ(ListedNames(list), std::vector<std::string>{"a.dat"}) << list;
  }
  EXPECT_EQ(server.Stop(), 0);
  std::string written = ReadWholeFile(folder + "/server.log");
  EXPECT_EQ(Count(written, "GET 200"), 10u) << written;
  EXPECT_EQ(
      Count(written, "farnolix-server: left out of the list: server.log (the server's own log)\n"),
      1u)
      << written;
}

}  // namespace
}  // namespace server
