// The process's raw command line and its end.
#pragma once

#include <string>

namespace platform {

// The command line as one byte string, program name first, as the system hands it over.
std::string RawCommandLine();

// Records argc/argv for systems that hand the program only an argument vector.
void RememberArguments(int argc, char** argv);

// Sets the numeric mode of the run: round to nearest (ties to even), every
// floating-point exception masked, the widest mantissa the processor offers.
void SetNumericMode();

// Ends the process with the status, without returning.
[[noreturn]] void EndProcess(int status);

}  // namespace platform
