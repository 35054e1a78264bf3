#include <csignal>

#include "safepoint.h"

namespace {

// Changes in progress (they may nest), and the first signal kept meanwhile.
volatile sig_atomic_t depth = 0;
volatile sig_atomic_t pending = 0;

}  // namespace

void SafePointEnter() { depth = depth + 1; }

void SafePointLeave() {
  if (depth > 0) depth = depth - 1;
  if (depth != 0 || pending == 0) return;
  int signal_number = pending;
  pending = 0;
  std::raise(signal_number);
}

bool SafePointStopPending() { return pending != 0; }

bool SafePointDefer(int signal_number) {
  if (depth == 0) return false;
  if (pending == 0) pending = signal_number;
  return true;
}
