// The built farnolix-server as the tests meet it: a process of its own on a
// free loopback port, and plain connections that send any bytes to it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace server {

class ServerProcess {
 public:
  // Starts the server on a free loopback port (unless the arguments hold a
  // --listen of their own) with these further arguments (the folder last) and
  // environment variables, and waits for its address line. Unless the
  // arguments hold a --settle of their own, a changed file is listed again at
  // once: the tests' fixtures are all files written a moment ago. A run that does not serve
  // (listens false) is started as it is. The server's standard error goes to
  // errorOutput when one is given (then Log() holds nothing).
  explicit ServerProcess(const std::vector<std::string>& arguments,
                         const std::vector<std::pair<std::string, std::string>>& environment = {},
                         bool listens = true, int errorOutput = -1);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // False when the server did not start or printed no address.
  bool Started() const { return port_ != 0; }
  // The address line, such as http://127.0.0.1:41234/llista.
  const std::string& Address() const { return address_; }
  uint16_t Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  // Waits for the end of a run that does not serve: its exit status.
  int Wait();
  // Sends SIGTERM and goes on at once.
  void AskToStop();
  // SIGTERM, then the exit status once the process has ended (-1: not a normal end).
  int Stop();
  // What the server wrote on its standard error so far.
  std::string Log() const;

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string address_;
  std::string logPath_;
};

// A run of the server that ends by itself (a mistake, --help, --version).
struct ServerRun {
  int status = -1;  // the exit status; -1: not a normal end
  std::string out;  // the standard output
  std::string err;  // the standard error
};
ServerRun RunServer(const std::vector<std::string>& arguments);

// Sends the bytes on a new connection to the port and returns everything that
// comes back until the server closes (or nothing comes for 10 seconds).
std::string Exchange(uint16_t port, const std::string& request);

struct HttpAnswer {
  std::string statusLine;  // without its line end
  std::string head;        // header lines, each ended by CR LF
  std::string body;
};

// Splits a whole answer at its first empty line.
HttpAnswer SplitAnswer(const std::string& answer);
// The request the program sends for the target.
std::string ProgramRequest(const std::string& target);

}  // namespace server
