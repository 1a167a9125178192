// Update list benchmark. A loopback update server of its own (one connection
// at a time, every answer from memory) serves a list and every listed file;
// the built program is run against it as a user runs it (its own process, no
// terminal, so no counter is drawn), and so are wget -N and the floor program
// (floor_sync.cpp, the least a run of this kind must do) on the same work, in
// three settings, for 1,000 files of 1 KiB and of 64 KiB:
//   - all files new: the destination folder is empty;
//   - all files replaced: older copies are there;
//   - all files current: wget -N asks once per file, the program and the
//     floor once for the list.
// Each round runs the three tools in an order that turns from round to round;
// before each timed run the tool's folder is made anew and written to disk, so
// that no run pays for the writing or the discarding of another's files. The
// ratios are taken within a round; their median and interquartile range over
// the rounds are printed. Then the program's peak memory for long lists.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "support/request_head.h"
#include "sync/file_stamp.h"

namespace {

constexpr int kEntries = 10000;
constexpr int kCompared = 1000;
constexpr int kDefaultRounds = 15;
constexpr const char* kListedStamp = "20240101120000";
constexpr const char* kOlderStamp = "20230101120000";
constexpr const char* kLastModified = "Mon, 01 Jan 2024 12:00:00 GMT";
constexpr time_t kLastModifiedTime = 1704110400;  // the same time
constexpr time_t kOlderTime = 1672574400;         // a year before
size_t fileSize = 1024;

std::string FileName(int index) {
  char name[32];
  std::snprintf(name, sizeof name, "f%05d.dat", index);
  return name;
}

std::string FileBody(const std::string& name) {
  std::string body;
  while (body.size() < fileSize) body += name + "\n";
  body.resize(fileSize);
  return body;
}

std::string ListOf(int entries) {
  std::string list;
  for (int i = 0; i < entries; ++i) list += FileName(i) + "\t" + kListedStamp + "\r\n";
  return list;
}

// An HTTP/1.0 server on the loopback interface, one connection at a time:
// "/llista" gives the list, "/llista?FITX=name" and "/files/name" the file;
// the latter with Last-Modified, and 304 for a conditional request that
// already holds that time.
class UpdateServer {
 public:
  UpdateServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 64) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::perror("loopback server");
      std::exit(1);
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~UpdateServer() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }

  int Port() const { return port_; }
  long Requests() const { return requests_.load(); }
  // Only between runs.
  void SetList(std::string list) { list_ = std::move(list); }
  void SetFileSize(size_t size) {
    fileSize = size;
    bodies_.clear();
  }

 private:
  void Serve() {
    for (;;) {
      int connection = accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      std::string request = ReadRequestHead(connection);
      ++requests_;
      Answer(connection, request);
      AwaitClientClose(connection);
      close(connection);
    }
  }

  // The client closes first, so the closed connection waits out its time on
  // the client's side, where a new connection never picks its port again. The
  // thousands of connections of a run would otherwise meet ports still waiting
  // here, and such a connection attempt stalls for a second.
  static void AwaitClientClose(int connection) {
    char rest[256];
    pollfd ready{connection, POLLIN, 0};
    while (poll(&ready, 1, 5000) > 0 && recv(connection, rest, sizeof rest, 0) > 0) {
    }
  }

  void Answer(int connection, const std::string& request) {
    std::string line = request.substr(0, request.find("\r\n"));
    size_t targetStart = line.find(' ') + 1;
    std::string target = line.substr(targetStart, line.rfind(' ') - targetStart);
    bool head = line.compare(0, 5, "HEAD ") == 0;
    std::string status = "200 OK", extra, body;
    if (target == "/llista") {
      body = list_;
    } else if (target.compare(0, 13, "/llista?FITX=") == 0) {
      body = Body(target.substr(13));
    } else if (target.compare(0, 7, "/files/") == 0) {
      extra = std::string("Last-Modified: ") + kLastModified + "\r\n";
      if (request.find(std::string("If-Modified-Since: ") + kLastModified) != std::string::npos)
        status = "304 Not Modified";
      else
        body = Body(target.substr(7));
    } else {
      status = "404 Not Found";
    }
    std::string response = "HTTP/1.0 " + status +
                           "\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n" + extra + "\r\n";
    if (!head) response += body;
    size_t sent = 0;
    while (sent < response.size()) {
      ssize_t put = send(connection, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
      if (put <= 0) return;
      sent += static_cast<size_t>(put);
    }
  }

  // The files' bodies are made once, so that every answer comes from memory.
  const std::string& Body(const std::string& name) {
    auto found = bodies_.find(name);
    if (found == bodies_.end()) found = bodies_.emplace(name, FileBody(name)).first;
    return found->second;
  }

  std::unordered_map<std::string, std::string> bodies_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<long> requests_{0};
  std::string list_;
  std::thread thread_;
};

struct RunResult {
  double seconds = 0;
  long peakKiB = 0;
  long requests = 0;
  int status = -1;
};

// Runs a program with the arguments in the folder, without a terminal, and
// measures its wall time, its peak resident memory and the requests it made.
// The peak comes from GNU time, a small process of its own: a child of this
// one would count this process's memory, which it starts as a copy of.
// Timed runs leave GNU time out (peak false), as its start would count too.
// The child is spawned without copying this process (posix_spawn shares its
// memory until the exec): a fork would first copy the page tables of every
// body this server holds, and that copy, milliseconds for the 64 KiB files,
// would be timed as part of each tool's run.
RunResult Run(const UpdateServer& server, const std::vector<std::string>& arguments,
              const std::string& folder, const std::string& temp, bool peak = true) {
  std::string peakFile = temp + "/../peak";
  std::vector<char*> argv;
  std::vector<std::string> words;
  if (peak) words = {"/usr/bin/time", "-f", "%M", "-o", peakFile};
  words.insert(words.end(), arguments.begin(), arguments.end());
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> variables = {"TEMP=" + temp};
  for (char** variable = environ; *variable; ++variable) {
    std::string_view text(*variable);
    if (!text.starts_with("TEMP=") && !text.starts_with("http_proxy=") &&
        !text.starts_with("HTTP_PROXY="))
      variables.emplace_back(text);
  }
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  long before = server.Requests();
  std::fflush(stdout);
  RunResult result;
  auto start = std::chrono::steady_clock::now();
  pid_t child = -1;
  int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
  int status = 0;
  if (spawned == 0) waitpid(child, &status, 0);
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return result;
  if (peak) std::ifstream(peakFile) >> result.peakKiB;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.requests = server.Requests() - before;
  return result;
}

// The value below which the given share of the values lie (linear between ranks).
double Quantile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  double rank = share * static_cast<double>(values.size() - 1);
  size_t below = static_cast<size_t>(rank);
  size_t above = std::min(below + 1, values.size() - 1);
  return values[below] + (rank - static_cast<double>(below)) * (values[above] - values[below]);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

void SetModified(const std::string& path, time_t time) {
  struct timespec times[2] = {{time, 0}, {time, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

enum class Setting { New, Replaced, Current };
enum Tool { kProgram, kWget, kFloor, kTools };

// Puts the destination folder into the setting for the program and the floor
// (listed stamps) or for wget -N (the server's modification time), and has
// every change written to disk before the timed run.
void Prepare(const std::string& folder, Setting setting, bool forWget) {
  namespace fs = std::filesystem;
  fs::remove_all(folder);
  fs::create_directories(folder);
  if (setting != Setting::New) {
    for (int i = 0; i < kCompared; ++i) {
      std::string path = folder + "/" + FileName(i);
      WriteFile(path, FileBody(FileName(i)));
      if (forWget)
        SetModified(path, setting == Setting::Current ? kLastModifiedTime : kOlderTime);
      else
        syncing::SetFileStamp(path, setting == Setting::Current ? kListedStamp : kOlderStamp);
    }
  }
  sync();
}

int main(int argc, char** argv) {
  std::string program = std::filesystem::absolute(argc > 1 ? argv[1] : FARNOLIX_PROGRAM).string();
  std::string floor = std::filesystem::absolute(argc > 2 ? argv[2] : FLOOR_PROGRAM).string();
  const char* roundsText = std::getenv("BENCH_ROUNDS");
  int rounds = roundsText ? std::max(1, std::atoi(roundsText)) : kDefaultRounds;
  // Stamps and file times in one zone for every tool.
  setenv("TZ", "UTC", 1);
  tzset();
  namespace fs = std::filesystem;
  fs::path root = fs::temp_directory_path() / ("farnolix-sync-bench-" + std::to_string(getpid()));
  fs::create_directories(root / "temp");
  std::string temp = (root / "temp").string();
  const std::array<std::string, kTools> folders = {
      (root / "dest").string(), (root / "wget").string(), (root / "floor").string()};
  std::string dest = folders[kProgram];
  UpdateServer server;
  std::string port = std::to_string(server.Port());
  std::string url = "http://127.0.0.1:" + port + "/llista";

  std::string urls;
  for (int i = 0; i < kCompared; ++i)
    urls += "http://127.0.0.1:" + port + "/files/" + FileName(i) + "\n";
  WriteFile((root / "urls.txt").string(), urls);
  const std::array<std::vector<std::string>, kTools> commands = {
      std::vector<std::string>{program, url, folders[kProgram]},
      std::vector<std::string>{"wget", "-N", "-q", "-i", (root / "urls.txt").string(), "-P",
                               folders[kWget]},
      std::vector<std::string>{floor, port, folders[kFloor]}};
  server.SetList(ListOf(kCompared));

  std::printf(
      "%d files; the program, wget -N and the floor on the same work, %d rounds in turning order\n"
      "times: medians in ms; ratios: median [interquartile range] of the ratios within a round\n\n",
      kCompared, rounds);
  std::printf("%-22s %9s %9s %9s  %-22s %-22s %-22s\n", "", "program", "wget -N", "floor",
              "program / wget -N", "program / floor", "wget -N / floor");
  const std::pair<Setting, const char*> kSettings[] = {{Setting::New, "all new"},
                                                       {Setting::Replaced, "all replaced"},
                                                       {Setting::Current, "all current"}};
  for (size_t size : {static_cast<size_t>(1024), static_cast<size_t>(64 * 1024)}) {
    server.SetFileSize(size);
    for (const auto& [setting, label] : kSettings) {
      std::array<std::vector<double>, kTools> seconds;
      std::array<std::vector<double>, 3> ratios;
      std::array<RunResult, kTools> last;
      for (int r = 0; r < rounds; ++r) {
        std::array<double, kTools> round{};
        for (int step = 0; step < kTools; ++step) {
          int tool = (r + step) % kTools;
          Prepare(folders[tool], setting, tool == kWget);
          last[tool] = Run(server, commands[tool], root.string(), temp, false);
          round[tool] = last[tool].seconds;
          seconds[tool].push_back(round[tool]);
        }
        ratios[0].push_back(round[kProgram] / round[kWget]);
        ratios[1].push_back(round[kProgram] / round[kFloor]);
        ratios[2].push_back(round[kWget] / round[kFloor]);
      }
      char what[64];
      std::snprintf(what, sizeof what, "%zu KiB, %s", size / 1024, label);
      std::printf("%-22s %9.1f %9.1f %9.1f ", what, Quantile(seconds[kProgram], 0.5) * 1000,
                  Quantile(seconds[kWget], 0.5) * 1000, Quantile(seconds[kFloor], 0.5) * 1000);
      for (const std::vector<double>& ratio : ratios) {
        char text[64];
        std::snprintf(text, sizeof text, "%.3f [%.3f-%.3f]", Quantile(ratio, 0.5),
                      Quantile(ratio, 0.25), Quantile(ratio, 0.75));
        std::printf(" %-22s", text);
      }
      std::printf("  (%ld / %ld / %ld requests)\n", last[kProgram].requests, last[kWget].requests,
                  last[kFloor].requests);
      for (int tool = 0; tool < kTools; ++tool)
        if (last[tool].status != 0)
          std::printf("  (%s: exit status %d)\n", commands[tool][0].c_str(), last[tool].status);
    }
  }
  server.SetFileSize(1024);
  Prepare(dest, Setting::Current, false);
  for (int i = kCompared; i < kEntries; ++i) {
    std::string path = dest + "/" + FileName(i);
    WriteFile(path, FileBody(FileName(i)));
    syncing::SetFileStamp(path, kListedStamp);
  }

  std::printf("\npeak memory of farnolix by list length (all entries current):\n");
  for (int entries : {1000, kEntries}) {
    server.SetList(ListOf(entries));
    RunResult run = Run(server, {program, url, dest}, root, temp);
    std::printf("  %9d entries: %6ld KiB  (%ld requests, %.1f ms)\n", entries, run.peakKiB,
                run.requests, run.seconds * 1000);
  }
  // Names that are not there with an empty listed stamp: each is looked up
  // and found current, so a long list costs no requests and no files.
  std::string longList;
  for (int i = 0; i < 1000000; ++i) longList += "m" + std::to_string(i) + ".dat\t\r\n";
  server.SetList(longList);
  RunResult run = Run(server, {program, url, dest}, root, temp);
  std::printf("  %9d entries: %6ld KiB  (%ld requests, %.1f ms; names missing, stamps empty)\n",
              1000000, run.peakKiB, run.requests, run.seconds * 1000);

  // One line of 10 MB: a name that no path can hold, then a field to pass over.
  server.SetList(std::string(10000000, 'n') + "\t" + kListedStamp + "\t" +
                 std::string(10000000, 'x') + "\r\n");
  run = Run(server, {program, url, dest}, root, temp);
  std::printf("  one line of 20 MB: %6ld KiB  (%ld requests, %.1f ms)\n", run.peakKiB, run.requests,
              run.seconds * 1000);

  fs::remove_all(root);
  return 0;
}
