/*
 * Starts nginx as a child process for one test, in the foreground under a private temporary
 * prefix, with a generated configuration that wraps the export folder's own nginx-http.conf and
 * nginx-server.conf snippets around a loopback listen line. The constructor picks a free port,
 * writes the configuration, forks nginx and polls until a connection is accepted, retrying on a
 * new port if nginx exits first. Switch rewrites the same configuration for another export and
 * reloads it, waiting for both the old workers to leave and the new list to be answered.
 * LoggedTargets reads the access log, whose format holds only the request target; the destructor
 * stops nginx and deletes the prefix.
 */
#include "server/support/nginx_process.h"

#include <arpa/inet.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "server/support/server_process.h"
#include "support/test_files.h"
#include "support/test_sockets.h"

namespace server {

namespace {

const char kNginx[] = "/usr/sbin/nginx";
// One bound for both the start-up poll and the wait in Switch.
constexpr auto kLongestWait = std::chrono::seconds(20);

// The system picks the port for a throwaway loopback listener, which is then closed, so the port
// is only known to be free at that moment; gives 0 when no listener could be made.
uint16_t FreePort() {
  uint16_t port = 0;
  platform::SocketHandle listener = platform::kNoSocket;
  if (!ListenLoopback(port, listener)) return 0;
  platform::CloseSocket(listener);
  return port;
}

// Only a readiness check: a connection that is accepted counts, and nothing is sent on it.
bool Answers(uint16_t port) {
  platform::SocketHandle connection = platform::kNoSocket;
  if (!platform::ConnectTcp(htonl(0x7F000001), port, connection)) return false;
  platform::CloseSocket(connection);
  return true;
}

// The processes whose parent is parent: nginx's workers.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code error;
  // With the error_code overload an unreadable /proc ends the loop with an empty list instead of
  // throwing.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    std::string name = entry.path().filename().string();
    // Entries such as "self" are not processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The parent is the second field after the command, which ends at the last ')'.
    std::string stat = ReadWholeFile(entry.path().string() + "/stat");
    size_t end = stat.rfind(')');
    if (end == std::string::npos) continue;
    std::istringstream fields(stat.substr(end + 1));
    std::string state;
    pid_t parentOfEntry = 0;
    // After the last ')' come the state and then the parent: for "1234 (nginx: worker) S 1200 ..."
    // state is "S" and parentOfEntry is 1200.
    if (fields >> state >> parentOfEntry && parentOfEntry == parent)
      children.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return children;
}

// Signal 0 delivers nothing; it only reports whether the process can still be signalled.
bool Exists(pid_t pid) {
  return kill(pid, 0) == 0;
}

}  // namespace

bool NginxInstalled() {
  return access(kNginx, X_OK) == 0;
}

NginxProcess::NginxProcess(const std::string& exportFolder, int workers) : workers_(workers) {
  if (!NginxInstalled()) {
    problem_ = "nginx is not installed (scripts/setup installs it)";
    return;
  }
  // mkdtemp rewrites the XXXXXX in place, so the array then holds the created folder's path.
  char prefixTemplate[] = "/tmp/farnolix-nginx-XXXXXX";
  if (mkdtemp(prefixTemplate) == nullptr) {
    problem_ = "no prefix folder";
    return;
  }
  prefix_ = prefixTemplate;
  std::filesystem::create_directory(prefix_ + "/logs");
  // Another program may take the free port first: then nginx ends at once,
  // and another port is tried.
  for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
    port_ = FreePort();
    WriteConfiguration(exportFolder);
    // Passed with -g: daemon off keeps the master in the foreground, so pid_ is nginx's master
    // itself, and the pid file and error log stay inside the prefix.
    std::string globals = "daemon off; master_process on; pid " + prefix_ +
                          "/nginx.pid; error_log " + prefix_ + "/logs/error.log;";
    pid_ = fork();
    if (pid_ == 0) {
      execl(kNginx, kNginx, "-p", prefix_.c_str(), "-c", (prefix_ + "/nginx.conf").c_str(), "-e",
            (prefix_ + "/logs/error.log").c_str(), "-g", globals.c_str(), nullptr);
      _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + kLongestWait;
    int status = 0;
    // Polled every 20 ms; the non-blocking waitpid notices nginx ending, for example when the port
    // was taken.
    while (!Answers(port_)) {
      if (waitpid(pid_, &status, WNOHANG) == pid_ || std::chrono::steady_clock::now() > deadline) {
        // A child that ended by itself has been reaped, so pid_ is cleared and the destructor
        // sends it nothing.
        if (std::chrono::steady_clock::now() <= deadline) pid_ = -1;  // ended by itself
        port_ = 0;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The error log, written there from start-up on through -e, becomes the message.
  if (port_ == 0) problem_ = "nginx did not start:\n" + ReadWholeFile(prefix_ + "/logs/error.log");
}

NginxProcess::~NginxProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGQUIT);  // a graceful stop
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (!prefix_.empty()) std::filesystem::remove_all(prefix_);
}

// Uses port_, so it must run after the port is chosen; each call overwrites nginx.conf.
void NginxProcess::WriteConfiguration(const std::string& exportFolder) {
  // Every temporary path of nginx points into the prefix, so nothing is written outside it.
  std::string temp = prefix_ + "/temp";
  std::filesystem::create_directories(temp);
  std::string conf;
  // Workers of a master started by root would run as nobody, who cannot
  // read the tests' private folders.
  if (geteuid() == 0) conf += "user root;\n";
  // The targets format logs $request_uri unescaped, one per line, which LoggedTargets reads back.
  conf += "worker_processes " + std::to_string(workers_) +
          ";\n"
          "events { worker_connections 4096; }\n"
          "http {\n"
          "  log_format targets escape=none '$request_uri';\n"
          "  access_log " +
          prefix_ +
          "/logs/access.log targets;\n"
          "  client_body_temp_path " +
          temp + ";\n  proxy_temp_path " + temp + ";\n  fastcgi_temp_path " + temp +
          ";\n  uwsgi_temp_path " + temp + ";\n  scgi_temp_path " + temp +
          ";\n"
          "  include " +
          exportFolder +
          "/nginx-http.conf;\n"
          "  server {\n"
          "    listen 127.0.0.1:" +
          std::to_string(port_) +
          ";\n"
          "    include " +
          exportFolder + "/nginx-server.conf;\n  }\n}\n";
  WriteWholeFile(prefix_ + "/nginx.conf", conf);
}

bool NginxProcess::Switch(const std::string& exportFolder) {
  if (pid_ <= 0) return false;
  WriteConfiguration(exportFolder);
  // The old workers may still take a connection until they have left; only
  // once they are gone does every request see the new export.
  std::vector<pid_t> oldWorkers = ChildrenOf(pid_);
  // SIGHUP makes the master re-read nginx.conf and start new workers.
  kill(pid_, SIGHUP);
  std::string list = ReadWholeFile(exportFolder + "/list.txt");
  auto deadline = std::chrono::steady_clock::now() + kLongestWait;
  auto oldWorkerRemains = [&] {
    for (pid_t worker : oldWorkers)
      if (Exists(worker)) return true;
    return false;
  };
  // Both conditions must hold before returning true; on timeout the reload counts as failed.
  while (oldWorkerRemains() ||
         SplitAnswer(Exchange(port_, ProgramRequest("/llista"))).body != list) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Empty when nothing was logged.
std::vector<std::string> NginxProcess::LoggedTargets() const {
  std::vector<std::string> targets;
  std::istringstream lines(ReadWholeFile(prefix_ + "/logs/access.log"));
  for (std::string line; std::getline(lines, line);) targets.push_back(line);
  return targets;
}

}  // namespace server
