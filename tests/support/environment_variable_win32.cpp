#include <cstdlib>

#include "support/environment_variable.h"

// "NAME=" removes the variable; the runtime keeps the process's own
// environment block in step.
void SetVariable(const std::string& name, const std::optional<std::string>& value) {
  _putenv_s(name.c_str(), value ? value->c_str() : "");
}
