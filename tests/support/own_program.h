// The test program's own file, for a test that starts the program again as a
// child process of its own.
#pragma once

#include <string>

// The full path of the running program's file; empty when the system cannot tell.
std::string OwnProgramPath();
