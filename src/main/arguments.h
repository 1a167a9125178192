// The command line: the argument text cut once from the raw command line, and
// its split into the argument table.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace updater {

constexpr int kArgumentSlots = 9;

// Entries 1 to 9; entry 0 is never used. Filled by SplitArguments.
extern std::array<std::string, kArgumentSlots + 1> Arguments;
extern int16_t ArgumentCount;

// The raw command line without the program name and the blanks after it.
std::string CutArgumentText(std::string_view rawCommandLine);
// The argument text of this process, cut from its raw command line on the first call.
const std::string& ArgumentText();
// Fills Arguments and ArgumentCount from the argument text.
void SplitArguments();
// The split itself: fills table entries 1.. from the text and returns the count.
int16_t SplitArgumentText(std::string_view text,
                          std::array<std::string, kArgumentSlots + 1>& table);

}  // namespace updater
