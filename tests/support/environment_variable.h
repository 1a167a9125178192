// An environment variable of the test program set for a while.
#pragma once

#include <optional>
#include <string>

// Sets the variable for the lifetime of the guard and gives back its old value,
// or its absence, afterwards.
class ScopedVariable {
 public:
  ScopedVariable(const std::string& name, const std::string& value);
  ~ScopedVariable();
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Sets or removes a variable of this process (the entry is copied).
void SetVariable(const std::string& name, const std::optional<std::string>& value);
