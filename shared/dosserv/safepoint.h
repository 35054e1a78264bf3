// Safe points: SIGTERM, SIGHUP, SIGINT and SIGQUIT that arrive while a program
// is in the middle of a change to its database (an index operation, a record
// append) take effect once the change is whole.
//
// The change runs between SafePointEnter and SafePointLeave (or inside a
// SafePointScope). The program's handler of those signals asks SafePointDefer
// first: while a change runs, the signal is kept and the handler returns; the
// last SafePointLeave raises it again, and the handler then ends the program as
// it always does. Everything here is async-signal-safe.
#pragma once

void SafePointEnter();
void SafePointLeave();

// For a signal handler: true when the signal is kept for the end of the change
// in progress (the handler must then return at once).
bool SafePointDefer(int signal_number);

// True when a signal is kept for the end of the change in progress: a long
// change made of steps (a tester recording its upload) may stop and undo its
// steps before it leaves.
bool SafePointStopPending();

class SafePointScope {
 public:
  SafePointScope() { SafePointEnter(); }
  ~SafePointScope() { SafePointLeave(); }
  SafePointScope(const SafePointScope&) = delete;
  SafePointScope& operator=(const SafePointScope&) = delete;
};
