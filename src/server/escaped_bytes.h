// How the server spells bytes from outside (names, targets, paths, the
// system's words about them) in every line it writes: printable ASCII as it
// is, every other byte, the backslash and the double quote as \xNN. A line so
// written never holds a line end or a terminal control sequence, no text in it
// can pass for an escape that was not there, and a quoted field keeps its
// quotes; a name reads the same in the log, the reports and the messages.
#pragma once

#include <string>
#include <string_view>

namespace server {

std::string EscapeBytes(std::string_view bytes);

}  // namespace server
