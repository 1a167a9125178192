// What the program does before it waits. The platform layer waits in several
// places (for a connection, a receive, a send, another program's end) and
// knows nothing of what the program shows meanwhile; the program registers one
// routine here, such as bringing the terminal up to date, and every wait runs
// it first.
#pragma once

namespace platform {

using BeforeWaitingHook = void (*)();

// Registers the routine that runs before every wait; nullptr for none.
void SetBeforeWaiting(BeforeWaitingHook hook);

// Runs the registered routine, if any. Called by the platform's waits.
void BeforeWaiting();

}  // namespace platform
