// The terminal on every way out and back: a terminating signal (Ctrl-C,
// SIGTERM, SIGHUP, SIGQUIT) puts the keyboard mode, the colours and the cursor
// back before the signal ends the program; Ctrl-Z gives the shell its normal
// terminal while the program is stopped; a resize has the picture drawn again.
// The handlers make only async-signal-safe calls.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "fatal.h"
#include "safepoint.h"
#include "screen.h"
#include "screen_internal.h"

namespace screen_internal {
namespace {

volatile sig_atomic_t repaint_requested = 0;

// What a terminating signal writes after the keyboard mode: plain colours, the
// cursor where the program has it, visible. The length is 0 while it is being
// rewritten; the handler then writes kPlainAndVisible alone.
char signal_epilogue[48];
volatile sig_atomic_t signal_epilogue_length = 0;
constexpr char kPlainAndVisible[] = "\x1b[0m\x1b[?25h";

void WriteFromHandler(const char* bytes, size_t length) {
  ssize_t ignored = write(STDOUT_FILENO, bytes, length);
  (void)ignored;
}

// The keyboard's normal mode, and on a terminal plain colours and a visible
// cursor (at the program's cursor when with_position).
void PutTerminalBackFromHandler(bool with_position) {
  KeyboardRestore();
  if (S().output != Output::kTerminal) return;
  const int length = signal_epilogue_length;
  if (with_position && length > 0) {
    WriteFromHandler(signal_epilogue, static_cast<size_t>(length));
  } else {
    WriteFromHandler(kPlainAndVisible, sizeof kPlainAndVisible - 1);
  }
}

// SIGINT, SIGTERM, SIGQUIT, SIGHUP: the terminal back, then the signal's own
// ending.
void OnTerminatingSignal(int sig) {
  if (SafePointDefer(sig)) return;  // a change to the database ends first
  PutTerminalBackFromHandler(true);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Ctrl-Z: the terminal goes back to its normal mode while the program is
// stopped, and to raw mode when it continues; the picture is drawn again, since
// the shell has written over it.
void OnStop(int sig) {
  int saved_errno = errno;
  PutTerminalBackFromHandler(false);
  signal(sig, SIG_DFL);
  raise(sig);  // stops here until SIGCONT
  signal(sig, OnStop);
  KeyboardRaw();
  repaint_requested = 1;
  errno = saved_errno;
}

void OnResize(int) { repaint_requested = 1; }

// Installs handler for sig, unless the caller had the signal ignored (a program
// started in the background): then it stays ignored.
void InstallUnlessIgnored(int sig, const struct sigaction& action) {
  struct sigaction before {};
  sigaction(sig, &action, &before);
  if (before.sa_handler == SIG_IGN) sigaction(sig, &before, nullptr);
}

}  // namespace

void InstallSignalHandlers() {
  Screen& s = S();
  if (s.handlers_installed) return;
  s.handlers_installed = true;
  std::atexit(ScreenEnd);
  SetBeforeFatalHook(ScreenEnd);
  struct sigaction resized {};
  resized.sa_handler = OnResize;
  resized.sa_flags = SA_RESTART;
  sigemptyset(&resized.sa_mask);
  sigaction(SIGWINCH, &resized, nullptr);
  struct sigaction stop {};
  stop.sa_handler = OnStop;
  sigemptyset(&stop.sa_mask);
  stop.sa_flags = SA_RESTART | SA_NODEFER;  // the raise inside must stop at once
  InstallUnlessIgnored(SIGTSTP, stop);
  struct sigaction terminating {};
  terminating.sa_handler = OnTerminatingSignal;
  sigemptyset(&terminating.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) InstallUnlessIgnored(sig, terminating);
}

void PrepareSignalEpilogue(int row, int col) {
  signal_epilogue_length = 0;
  int length = std::snprintf(signal_epilogue, sizeof signal_epilogue, "\x1b[0m\x1b[%d;%dH\x1b[?25h",
                             row, col);
  if (length > 0 && static_cast<size_t>(length) < sizeof signal_epilogue) {
    signal_epilogue_length = length;
  }
}

bool TakeRepaintRequest() {
  if (!repaint_requested) return false;
  repaint_requested = 0;
  return true;
}

}  // namespace screen_internal
