// Pieces of the terminal layer shared between its own files (screen.cc, the
// keyboard in screen_keys.cc): nothing outside the layer includes this.
#pragma once

namespace screen_internal {

// Reads keys from fd from now on, forgetting any bytes not yet decoded.
void KeyboardAttach(int fd);
// Puts a terminal on standard input into raw mode (no echo, no line editing),
// remembering its mode for KeyboardRestore; nothing when it is not a terminal.
void KeyboardRaw();
// Puts the remembered mode back. Safe to call again and from a signal handler.
void KeyboardRestore();
// Adds the terminal's own F1 and F10 sequences (terminfo kf1, kf10).
void KeyboardLearnTerminfo();

}  // namespace screen_internal
