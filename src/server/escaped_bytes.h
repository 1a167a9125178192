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

// Raw: bytes from outside. Composed: a message made of the server's own
// words and names already escaped, whose backslashes are escapes and stay
// as they are; any byte from outside that reached it unescaped is escaped.
enum class Spelled { Raw, Composed };

std::string EscapeBytes(std::string_view bytes, Spelled spelled = Spelled::Raw);

}  // namespace server
