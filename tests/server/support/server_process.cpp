/*
 * Runs the farnolix server as a child for tests and talks HTTP to it. ServerProcess forks the
 * program with default --listen and --settle options unless given, sends its standard output into
 * a pipe when it listens, and reads the first line, the address, within a time limit to learn the
 * port; otherwise output goes to a temporary log file. Stop, Wait and the destructor reap the
 * child, and Log waits for the log file to settle. RunServer runs the program to completion
 * through the shell, while Exchange, SplitAnswer and ProgramRequest send one request on a new
 * loopback connection and split the answer.
 */
#include "server/support/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/net.h"
#include "support/test_files.h"

namespace server {

namespace {

// One budget for the whole line, shared by every read, not per byte.
constexpr int kStartWaitMs = 10000;

// Reads the first line of the pipe, waiting at most kStartWaitMs.
std::string ReadFirstLine(int fd) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartWaitMs);
  // One byte per read, so nothing past the newline is consumed; a timeout, end of pipe or read
  // error gives "", as when the server exits before printing.
  while (line.empty() || line.back() != '\n') {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    struct pollfd entry {
      fd, POLLIN, 0
    };
    if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) return "";
    char c = 0;
    if (read(fd, &c, 1) != 1) return "";
    line += c;
  }
  line.pop_back();
  return line;
}

}  // namespace

ServerProcess::ServerProcess(const std::vector<std::string>& arguments,
                             const std::vector<std::pair<std::string, std::string>>& environment,
                             bool listens, int errorOutput) {
  // The log file outlives the child; the destructor unlinks it.
  char logTemplate[] = "/tmp/farnolix-server-log-XXXXXX";
  int logFd = mkstemp(logTemplate);
  if (logFd < 0) return;
  logPath_ = logTemplate;
  int out[2];
  if (pipe(out) != 0) {
    close(logFd);
    return;
  }
  std::vector<std::string> all = {FARNOLIX_SERVER_PROGRAM};
  bool listenGiven = false;
  bool settleGiven = false;
  // Matched by prefix, so both "--listen" and "--listen=..." count as given.
  for (const std::string& argument : arguments) {
    listenGiven = listenGiven || argument.starts_with("--listen");
    settleGiven = settleGiven || argument.starts_with("--settle");
  }
  // Port 0 lets the system pick one, which the address line then reports; defaults go before the
  // caller's arguments and only when missing.
  if (listens && !listenGiven) all.insert(all.end(), {"--listen", "127.0.0.1:0"});
  if (listens && !settleGiven) all.insert(all.end(), {"--settle", "0"});
  all.insert(all.end(), arguments.begin(), arguments.end());
  pid_ = fork();
  if (pid_ == 0) {
    // Standard output goes to the pipe only when listening, since the address is read from it;
    // otherwise it, and standard error unless errorOutput is given, go to the log file.
    dup2(listens ? out[1] : logFd, 1);
    dup2(errorOutput >= 0 ? errorOutput : logFd, 2);
    close(out[0]);
    close(out[1]);
    close(logFd);
    for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv;
    for (std::string& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // With the parent's write end closed, a child that dies makes ReadFirstLine see the end of the
  // pipe instead of waiting out the limit.
  close(out[1]);
  close(logFd);
  if (pid_ > 0 && listens) {
    address_ = ReadFirstLine(out[0]);
    // http://HOST:PORT/PAGE, the host an IPv6 address in brackets or not.
    size_t slash = address_.find('/', 7);
    size_t colon = address_.rfind(':', slash);
    if (address_.starts_with("http://") && slash != std::string::npos && colon > 6)
      port_ = static_cast<uint16_t>(std::atoi(address_.c_str() + colon + 1));
  }
  close(out[0]);
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) Stop();
  if (!logPath_.empty()) unlink(logPath_.c_str());
}

// Only signals; pid_ is kept so that Wait or the destructor reaps the child.
void ServerProcess::AskToStop() {
  if (pid_ > 0) kill(pid_, SIGTERM);
}

int ServerProcess::Stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  return Wait();
}

// Gives -1 when already reaped or ended by a signal; pid_ is cleared either way, so a second call
// gives -1.
int ServerProcess::Wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  pid_t ended = waitpid(pid_, &status, 0);
  pid_ = -1;
  if (ended < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string ServerProcess::Log() const {
  // The server's log thread writes a request's line just after its answer
  // has gone: the log is taken once it has stopped growing for a while, so
  // that the lines of the answers a client already has are in it.
  std::string log = ReadWholeFile(logPath_);
  // Ends after two reads in a row found no change, about 100 ms of quiet, or after 100 turns,
  // about 5 s.
  for (int quiet = 0, turns = 0; quiet < 2 && turns < 100; ++turns) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string again = ReadWholeFile(logPath_);
    quiet = again == log ? quiet + 1 : 0;
    log = std::move(again);
  }
  return log;
}

// Runs to completion through the shell with no standard input, collecting status and both outputs
// from files in a temporary folder.
ServerRun RunServer(const std::vector<std::string>& arguments) {
  ServerRun run;
  TempFolder outputs;
  std::string command = FARNOLIX_SERVER_PROGRAM;
  for (const std::string& argument : arguments) {
    // Single quotes for the shell, each quote inside as '\''.
    std::string quoted = "'";
    // For it's this gives 'it'\''s'.
    for (char c : argument) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += " " + quoted + "'";
  }
  command += " >" + outputs.Path("out") + " 2>" + outputs.Path("err") + " </dev/null";
  int status = std::system(command.c_str());
  // A run ended by a signal gives -1.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = ReadWholeFile(outputs.Path("out"));
  run.err = ReadWholeFile(outputs.Path("err"));
  return run;
}

// Gives "" when the connection fails; otherwise sends the request in as many pieces as SendSome
// takes and returns whatever arrived until ReceiveSome reports anything but Done.
std::string Exchange(uint16_t port, const std::string& request) {
  platform::SocketHandle connection = platform::kNoSocket;
  if (!platform::ConnectTcp(htonl(0x7F000001), port, connection)) return "";
  size_t offset = 0;
  while (offset < request.size()) {
    size_t sent = 0;
    if (platform::SendSome(connection, request.data() + offset, request.size() - offset, sent,
                           10000) != platform::IoStatus::Done)
      break;
    offset += sent;
  }
  std::string answer;
  char chunk[65536];
  for (;;) {
    size_t got = 0;
    if (platform::ReceiveSome(connection, chunk, sizeof chunk, got, 10000) !=
        platform::IoStatus::Done)
      break;
    answer.append(chunk, got);
  }
  platform::CloseSocket(connection);
  return answer;
}

// For "HTTP/1.0 200 OK\r\nA: b\r\n\r\nbody" the head is "A: b\r\n", keeping the last header's line
// end, and the body is "body"; without a line end all is status line, and without a blank line
// head and body stay empty.
HttpAnswer SplitAnswer(const std::string& answer) {
  HttpAnswer split;
  size_t lineEnd = answer.find("\r\n");
  split.statusLine = answer.substr(0, lineEnd);
  if (lineEnd == std::string::npos) return split;
  size_t headEnd = answer.find("\r\n\r\n", lineEnd);
  if (headEnd == std::string::npos) return split;
  split.head = answer.substr(lineEnd + 2, headEnd + 2 - (lineEnd + 2));
  split.body = answer.substr(headEnd + 4);
  return split;
}

// HTTP/1.0 with no keep-alive header asks for one answer per connection, which suits Exchange
// reading until the connection yields no more.
std::string ProgramRequest(const std::string& target) {
  return "GET " + target +
         " HTTP/1.0\r\nUser-Agent: Farnolix/1.00 [ca] [DOS]\r\nHost: 127.0.0.1\r\n\r\n";
}

}  // namespace server
