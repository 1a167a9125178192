// Debian's nginx serving an export of farnolix-server, started by a test on
// the loopback interface with a prefix and configuration of its own (no
// system service), in the foreground, ended with the test.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace server {

class NginxProcess {
 public:
  // Starts nginx on a free loopback port with the export's configuration.
  explicit NginxProcess(const std::string& exportFolder, int workers = 1);
  ~NginxProcess();
  NginxProcess(const NginxProcess&) = delete;
  NginxProcess& operator=(const NginxProcess&) = delete;

  // The empty text once nginx answers; otherwise why it does not.
  const std::string& Problem() const { return problem_; }
  uint16_t Port() const { return port_; }
  // Serves another export from now on: the configuration is reloaded and the
  // call returns once the new list is answered.
  bool Switch(const std::string& exportFolder);
  // The request targets that nginx logged, in order, as they were received.
  std::vector<std::string> LoggedTargets() const;

 private:
  void WriteConfiguration(const std::string& exportFolder);

  std::string prefix_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  int workers_ = 1;
  std::string problem_;
};

// Whether Debian's nginx is installed (scripts/setup installs it).
bool NginxInstalled();

}  // namespace server
