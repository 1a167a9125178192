// Starting another program the way Windows finds and starts the first word of
// a command line: the words are split at blanks, the program is looked for in
// this program's own folder, the current directory and then the folders of PATH,
// and run directly with the other words as its arguments, on the same terminal.
#include "platform/process.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/system_calls.h"
#include "platform/waiting.h"

namespace platform {

namespace {

std::vector<std::string> SplitAtBlanks(const std::string& commandLine) {
  std::vector<std::string> words;
  size_t start = 0;
  while (start < commandLine.size()) {
    size_t end = commandLine.find(' ', start);
    if (end == std::string::npos) end = commandLine.size();
    if (end > start) words.push_back(commandLine.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

bool IsProgram(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string OwnFolder() {
  std::string path(4096, '\0');
  ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
  if (length <= 0 || static_cast<size_t>(length) >= path.size()) return "";
  path.resize(static_cast<size_t>(length));
  return path.substr(0, path.rfind('/') + 1);
}

// The folders searched for a bare program name, in order.
std::vector<std::string> SearchFolders() {
  std::vector<std::string> folders = {OwnFolder(), "./"};
  const char* path = std::getenv("PATH");
  std::string list = path != nullptr ? path : "";
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string folder = list.substr(start, end - start);
    if (!folder.empty()) folders.push_back(folder + "/");
    start = end + 1;
  }
  return folders;
}

// The program file for the first word; empty when none is found. A word that
// holds a folder separator names its file directly.
std::string FindProgram(std::string word) {
  for (char& c : word)
    if (c == '\\') c = '/';
  if (word.find('/') != std::string::npos) return IsProgram(word) ? word : "";
  for (const std::string& folder : SearchFolders())
    if (!folder.empty() && IsProgram(folder + word)) return folder + word;
  return "";
}

std::vector<char*> ArgumentVector(std::vector<std::string>& words) {
  std::vector<char*> vector;
  for (std::string& word : words) vector.push_back(word.data());
  vector.push_back(nullptr);
  return vector;
}

}  // namespace

bool native::RunAndWait(const std::string& commandLine) {
  std::vector<std::string> words = SplitAtBlanks(commandLine);
  if (words.empty()) return false;
  std::string program = FindProgram(words[0]);
  if (program.empty()) return false;
  // A script without an interpreter line runs through the shell, as a batch
  // file runs through the command interpreter on Windows.
  std::vector<std::string> shellWords = words;
  shellWords[0] = program;
  shellWords.insert(shellWords.begin(), "/bin/sh");
  std::vector<char*> arguments = ArgumentVector(words);
  std::vector<char*> shellArguments = ArgumentVector(shellWords);

  BeforeWaiting();
  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    execv(program.c_str(), arguments.data());
    if (errno == ENOEXEC) execv(shellArguments[0], shellArguments.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

}  // namespace platform
