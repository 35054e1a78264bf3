/*
 * Sizes a window to its longest line, centres it, prints the lines into it and, if asked, waits
 * for a key. The geometry comes first, because WINDOW and VidPrint both use it. VidPrint writes
 * into the interior that WINDOW has drawn, so these calls must keep their order.
 */
#include "errwind.h"

#include <algorithm>

#include "screen.h"
#include "window.h"

namespace {

// Division rounding down, as INT does for a negative quotient too.
int FloorDiv(int a, int b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

}  // namespace

void ERRWIND(const std::vector<std::string>& lines, std::string& title, int16_t wait,
             std::string& keys, int16_t page, int16_t direct) {
  const int n = lines.empty() ? 0 : static_cast<int>(lines.size()) - 1;
  size_t longest = 0;
  for (size_t i = 1; i < lines.size(); ++i) longest = std::max(longest, lines[i].size());
  const int width = static_cast<int>(std::min<size_t>(longest, kScreenColumns)) + 2;
  // For the single line OK, n is 1 and width 4, so top is 11 and left 37; the frame lies outside
  // these.
  const int top = FloorDiv(24 - n, 2);
  const int left = FloorDiv(78 - width, 2);
  int16_t style = 2;
  int16_t explode = -1;
  int16_t shadow = 0;
  WINDOW(static_cast<int16_t>(top), static_cast<int16_t>(left), static_cast<int16_t>(top + n - 1),
         static_cast<int16_t>(left + width - 1), style, 15, 4, explode, shadow, 15, title, page,
         direct);
  int16_t attr;
  ColorAttr(15, 4, attr);
  for (int i = 1; i <= n; ++i) {
    const std::string& line = lines[static_cast<size_t>(i)];
    const int length = static_cast<int>(line.size());
    VidPrint(line, static_cast<int16_t>(top + i - 1),
             static_cast<int16_t>(left + FloorDiv(width - length, 2)), attr, page, direct);
    if (!line.empty()) ScreenConsoleLine(line);
  }
  if (wait == 0) return;
  if (keys.empty()) {
    int16_t ascii, scan, left_presses, right_presses;
    WaitKeyOrClick(0, ascii, scan, left_presses, right_presses);
  } else {
    std::string key;
    WaitKeyFrom(keys, key);
    // The caller's set is replaced by the answer, so it must be filled again before another call.
    keys = key;
  }
}
