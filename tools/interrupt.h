// Ctrl-C as the terminal takes it: it stops what runs (a query waiting for
// its answer, a block arriving, a script), not the program; a second one
// within a second asks to leave, cleanly, with the leak check. SIGINT only
// sets flags that what runs looks at; the line editor, which reads ^C as a
// key, reports it through NoteInterrupt.
#pragma once

#include <atomic>

namespace tools {

// Installs the SIGINT handler (reads and waits are not restarted after it).
void CatchInterrupts();

// Set by each Ctrl-C until ClearInterrupt; what runs stops when it sees it.
const std::atomic<bool>& Interrupted();
void ClearInterrupt();

// A Ctrl-C seen as a key. Both count for the second-within-a-second rule.
void NoteInterrupt();
// Whether two Ctrl-C came within a second of each other.
bool LeaveRequested();

inline constexpr long kSecondInterruptNs = 1000000000;

}  // namespace tools
