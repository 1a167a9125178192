// How one of the server's operations went: done, or failed with the problem
// in the words the publisher reads after "farnolix-server: ".
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace server {

class [[nodiscard]] Outcome {
 public:
  static Outcome Done() { return Outcome(); }
  // The problem is never empty.
  static Outcome Failed(std::string problem) {
    Outcome outcome;
    outcome.problem_ = problem.empty() ? "failed" : std::move(problem);
    return outcome;
  }

  bool Succeeded() const { return problem_.empty(); }
  // The empty text when it succeeded.
  const std::string& Problem() const { return problem_; }

 private:
  Outcome() = default;
  std::string problem_;
};

// What failed with which path, and the system's reason (errno): "cannot
// create PATH: Permission denied".
inline Outcome SystemProblem(const std::string& what, const std::string& path) {
  return Outcome::Failed(what + " " + path + ": " + std::strerror(errno));
}

}  // namespace server
