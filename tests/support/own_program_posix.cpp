/*
 * Reads the /proc/self/exe link. A failed read, or one that fills the whole buffer, gives empty
 * text.
 */
#include <unistd.h>

#include "support/own_program.h"

std::string OwnProgramPath() {
  std::string path(4096, '\0');
  ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
  if (length <= 0 || static_cast<size_t>(length) >= path.size()) return "";
  path.resize(static_cast<size_t>(length));
  return path;
}
