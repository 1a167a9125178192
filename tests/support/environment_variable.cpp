/*
 * Sets a variable for the guard's lifetime, then restores its saved value or absence.
 */
#include "support/environment_variable.h"

#include <cstdlib>

ScopedVariable::ScopedVariable(const std::string& name, const std::string& value) : name_(name) {
  if (const char* old = std::getenv(name.c_str())) old_ = old;
  SetVariable(name, value);
}

ScopedVariable::~ScopedVariable() {
  SetVariable(name_, old_);
}
