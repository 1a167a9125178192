// Update list benchmark. A loopback update server serves a list of N entries
// and every listed file; the built program is run against it as a user runs it
// (its own process, no terminal, so no counter is drawn):
//   - 10,000 entries, all current: one request, one stamp lookup per entry;
//   - the same list with 1,000 small files out of date;
//   - peak memory for lists of 1,000, 10,000 and 1,000,000 entries;
// and wget -N fetches the same 1,000 small files from the same server, once
// into an empty folder and once more when they are all current.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sync/file_stamp.h"

namespace {

constexpr int kEntries = 10000;
constexpr int kOutOfDateEvery = 10;  // 1,000 of the 10,000
constexpr int kRepeats = 5;
constexpr size_t kFileSize = 1024;
constexpr const char* kListedStamp = "20240101120000";
constexpr const char* kOlderStamp = "20230101120000";
constexpr const char* kLastModified = "Mon, 01 Jan 2024 12:00:00 GMT";

std::string FileName(int index) {
  char name[32];
  std::snprintf(name, sizeof name, "f%05d.dat", index);
  return name;
}

std::string FileBody(const std::string& name) {
  std::string body;
  while (body.size() < kFileSize) body += name + "\n";
  body.resize(kFileSize);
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
  void SetList(std::string list) { list_ = std::move(list); }  // only between runs

 private:
  void Serve() {
    for (;;) {
      int connection = accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      std::string request;
      char block[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t got = recv(connection, block, sizeof block, 0);
        if (got <= 0) break;
        request.append(block, static_cast<size_t>(got));
      }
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
      body = FileBody(target.substr(13));
    } else if (target.compare(0, 7, "/files/") == 0) {
      extra = std::string("Last-Modified: ") + kLastModified + "\r\n";
      if (request.find(std::string("If-Modified-Since: ") + kLastModified) != std::string::npos)
        status = "304 Not Modified";
      else
        body = FileBody(target.substr(7));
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
RunResult Run(const UpdateServer& server, const std::vector<std::string>& arguments,
              const std::string& folder, const std::string& temp) {
  std::string peakFile = temp + "/../peak";
  std::vector<char*> argv;
  std::vector<std::string> words = {"/usr/bin/time", "-f", "%M", "-o", peakFile};
  words.insert(words.end(), arguments.begin(), arguments.end());
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  long before = server.Requests();
  std::fflush(stdout);
  auto start = std::chrono::steady_clock::now();
  pid_t child = fork();
  if (child == 0) {
    if (chdir(folder.c_str()) != 0) _exit(126);
    setenv("TEMP", temp.c_str(), 1);
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
    std::freopen("/dev/null", "r", stdin);
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  RunResult result;
  int status = 0;
  waitpid(child, &status, 0);
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::ifstream(peakFile) >> result.peakKiB;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.requests = server.Requests() - before;
  return result;
}

RunResult Median(std::vector<RunResult> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const RunResult& a, const RunResult& b) { return a.seconds < b.seconds; });
  return runs[runs.size() / 2];
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

void Report(const char* what, const RunResult& run, int entries) {
  std::printf("%-44s %9.1f ms %8ld requests", what, run.seconds * 1000, run.requests);
  if (entries > 0) std::printf(" %8.2f us/entry", run.seconds * 1e6 / entries);
  std::printf("   peak %6ld KiB\n", run.peakKiB);
  if (run.status != 0) std::printf("  (exit status %d)\n", run.status);
}

}  // namespace

int main(int argc, char** argv) {
  std::string program = std::filesystem::absolute(argc > 1 ? argv[1] : FARNOLIX_PROGRAM).string();
  namespace fs = std::filesystem;
  fs::path root = fs::temp_directory_path() / ("farnolix-sync-bench-" + std::to_string(getpid()));
  fs::create_directories(root / "temp");
  fs::create_directories(root / "dest");
  std::string temp = (root / "temp").string();
  std::string dest = (root / "dest").string();
  UpdateServer server;
  std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/llista";

  // The destination: every listed file, current.
  for (int i = 0; i < kEntries; ++i) {
    std::string path = dest + "/" + FileName(i);
    WriteFile(path, FileBody(FileName(i)));
    SetFileStamp(path, kListedStamp);
  }
  std::printf("list of %d entries, files of %zu bytes, %d runs each (median shown)\n\n", kEntries,
              kFileSize, kRepeats);

  server.SetList(ListOf(kEntries));
  std::vector<RunResult> runs;
  for (int r = 0; r < kRepeats; ++r) runs.push_back(Run(server, {program, url, dest}, root, temp));
  Report("farnolix, 10,000 current", Median(runs), kEntries);

  runs.clear();
  for (int r = 0; r < kRepeats; ++r) {
    for (int i = 0; i < kEntries; i += kOutOfDateEvery)
      SetFileStamp(dest + "/" + FileName(i), kOlderStamp);
    runs.push_back(Run(server, {program, url, dest}, root, temp));
  }
  Report("farnolix, 10,000 with 1,000 out of date", Median(runs), 0);

  std::string urls;
  for (int i = 0; i < kEntries; i += kOutOfDateEvery)
    urls += "http://127.0.0.1:" + std::to_string(server.Port()) + "/files/" + FileName(i) + "\n";
  WriteFile((root / "urls.txt").string(), urls);
  std::vector<std::string> wget = {
      "wget", "-N", "-q", "-i", (root / "urls.txt").string(), "-P", (root / "wget").string()};
  std::vector<RunResult> fresh, current;
  for (int r = 0; r < kRepeats; ++r) {
    fs::remove_all(root / "wget");
    fresh.push_back(Run(server, wget, root, temp));
    current.push_back(Run(server, wget, root, temp));
  }
  Report("wget -N, the 1,000 files, empty folder", Median(fresh), 0);
  Report("wget -N, the 1,000 files, all current", Median(current), 1000);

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
