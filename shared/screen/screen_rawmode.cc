// The keyboard's raw mode: keys one by one and unechoed while the program runs,
// the terminal's own mode put back on every way out.
#include <termios.h>
#include <unistd.h>

#include <csignal>

#include "screen_internal.h"

namespace screen_internal {
namespace {

struct RawMode {
  int fd = -1;  // the terminal put into raw mode
  termios saved{};
  volatile sig_atomic_t raw = 0;
};

RawMode& Mode() {
  static RawMode mode;
  return mode;
}

}  // namespace

void KeyboardRaw() {
  RawMode& mode = Mode();
  int fd = KeyboardFd();
  if (mode.raw || !isatty(fd) || tcgetattr(fd, &mode.saved) != 0) return;
  termios raw = mode.saved;
  // Keys come one by one and unechoed; Ctrl-C still interrupts, as Ctrl-Break
  // did, and the handler puts the terminal back.
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &raw) == 0) {
    mode.fd = fd;
    mode.raw = 1;
  }
}

void KeyboardRestore() {
  RawMode& mode = Mode();
  if (!mode.raw) return;
  tcsetattr(mode.fd, TCSANOW, &mode.saved);
  mode.raw = 0;
}

}  // namespace screen_internal
