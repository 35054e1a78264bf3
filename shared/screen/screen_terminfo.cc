// The terminal's own function-key sequences, from its terminfo entry. Kept
// apart because the terminfo header defines macros with common names.
#include "screen.h"
#include "screen_internal.h"

// After the layer's own headers, which its macros would otherwise rewrite.
#include <curses.h>
#include <term.h>

namespace {

void LearnKey(const char* capability, int scan) {
  char* value = tigetstr(const_cast<char*>(capability));
  if (value == nullptr || value == reinterpret_cast<char*>(-1)) return;
  AddKeySequence(value, scan);
}

}  // namespace

namespace screen_internal {

void KeyboardLearnTerminfo() {
  int error = 0;
  if (setupterm(nullptr, 1, &error) != OK) return;  // no entry: the common sequences do
  LearnKey("kf1", kScanF1);
  LearnKey("kf10", kScanF10);
}

}  // namespace screen_internal
