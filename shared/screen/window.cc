/*
 * Draws framed windows and runs of cells on the 80 by 25 screen, and waits for keys. WINDOW
 * corrects the style, then has DrawRectangle paint the final rectangle once, or a growing one step
 * by step until GrowStep reaches the final edges. DrawRectangle builds its rows as strings and
 * sends them through VidPrint, with DrawShadow adding the shadow through VidPrint or FillAttr.
 * Both of these rely on ForEachCell to turn a run into screen positions and to drop what falls
 * outside.
 */
#include "window.h"

#include <algorithm>

#include "screen.h"

namespace {

// The light shade character, drawn for positive shadows; the negative kinds change attributes
// alone.
constexpr uint8_t kShadeChar = 176;

// The rows of kFrames are filled in by position, so the order of these fields must match them.
struct FrameChars {
  uint8_t top_left, horizontal_top, top_right, side, bottom_left, horizontal_bottom, bottom_right;
};

// By style 0..4: blank, single, double, double sides, double top and bottom.
constexpr FrameChars kFrames[5] = {
    {' ', ' ', ' ', ' ', ' ', ' ', ' '}, {218, 196, 191, 179, 192, 196, 217},
    {201, 205, 187, 186, 200, 205, 188}, {214, 196, 183, 186, 211, 196, 189},
    {213, 205, 184, 179, 212, 205, 190},
};

WindowFrameObserver frame_observer = nullptr;

// Interior edges, counted from 1 and inclusive; the frame lies one cell outside. A rectangle may
// be upside down or partly off the screen.
struct Rect {
  int16_t top, left, bottom, right;
};

bool operator==(const Rect& a, const Rect& b) {
  return a.top == b.top && a.left == b.left && a.bottom == b.bottom && a.right == b.right;
}

// Calls put(row, col, i) for the i-th character of a run of length cells from
// (row, col), for the cells that lie on the screen.
template <typename Put>
void ForEachCell(int row, int col, size_t length, Put put) {
  // May be negative: (0, 79) gives -80 + 78 = -2, so two characters are dropped and the third
  // lands at row 1, column 1.
  int first = (row - 1) * kScreenColumns + (col - 1);
  for (size_t i = 0; i < length; ++i) {
    // Signed arithmetic is needed here: adding the unsigned i directly would turn a negative first
    // into a huge number.
    long cell = first + static_cast<long>(i);
    // A run that begins before the screen can still enter it, so it goes on; one past the last
    // cell cannot come back, so the loop ends below.
    if (cell < 0) continue;
    if (cell >= kScreenRows * kScreenColumns) break;
    put(static_cast<int>(cell / kScreenColumns) + 1, static_cast<int>(cell % kScreenColumns) + 1,
        i);
  }
}

// Width is the interior's and must not be negative; the two extra cells hold the corners or sides.
std::string FrameLine(uint8_t left, uint8_t fill, uint8_t right, int width) {
  std::string line(static_cast<size_t>(width) + 2, static_cast<char>(fill));
  line.front() = static_cast<char>(left);
  line.back() = static_cast<char>(right);
  return line;
}

// A positive shadow is the attribute of shade characters drawn left and below; -1 and -2 recolour
// the same cells with 0 or 8; lower values recolour the right and below with 8. For interior rows
// 6..8, columns 10..20, the left strip is columns 7..8 on rows 6..9, and the bottom strip is row
// 10, columns 7..19.
void DrawShadow(const Rect& r, int16_t shadow) {
  const int width = r.right - r.left + 1;
  if (shadow > 0) {
    std::string shade(2, static_cast<char>(kShadeChar));
    for (int row = r.top; row <= r.bottom + 1; ++row) {
      VidPrint(shade, static_cast<int16_t>(row), r.left - 3, shadow, 0, 1);
    }
    // For an upside-down rectangle width + 2 can be negative, and the cast would make it an
    // enormous length; max stops that.
    VidPrint(
        std::string(static_cast<size_t>(std::max(width + 2, 0)), static_cast<char>(kShadeChar)),
        r.bottom + 2, r.left - 3, shadow, 0, 1);
  } else if (shadow >= -2) {
    int16_t attr = shadow == -1 ? 0 : 8;
    FillAttr(r.top, r.left - 3, r.bottom + 1, r.left - 2, attr, 0, 1);
    FillAttr(r.bottom + 2, r.left - 3, r.bottom + 2, r.right - 1, attr, 0, 1);
  } else {
    FillAttr(r.top, r.right + 2, r.bottom + 2, r.right + 3, 8, 0, 1);
    FillAttr(r.bottom + 2, r.left + 1, r.bottom + 2, r.right + 2, 8, 0, 1);
  }
}

// Style indexes kFrames, so it must already be 0..4, which WINDOW sees to. The hold spans the
// whole rectangle while VidPrint and FillAttr take their own inside it, so each hold needs its
// release.
void DrawRectangle(const Rect& r, int16_t style, int16_t fg, int16_t bg, int16_t shadow,
                   int16_t title_color, const std::string& title) {
  if (frame_observer != nullptr) frame_observer(r.top, r.left, r.bottom, r.right);
  ScreenHold();
  int16_t attr;
  ColorAttr(fg, bg, attr);
  const FrameChars& f = kFrames[style];
  const int width = std::max(r.right - r.left + 1, 0);
  std::string top = FrameLine(f.top_left, f.horizontal_top, f.top_right, width);
  std::string middle = FrameLine(f.side, ' ', f.side, width);
  std::string bottom = FrameLine(f.bottom_left, f.horizontal_bottom, f.bottom_right, width);
  // The brackets and one frame character before the corner need three cells, so width 74 takes up
  // to 71 characters. The size is compared as int because width - 3 can be negative.
  const bool title_shown = !title.empty() && static_cast<int>(title.size()) <= width - 3;
  if (title_shown) top.replace(1, title.size() + 2, "[" + title + "]");
  VidPrint(top, r.top - 1, r.left - 1, attr, 0, 1);
  if (title_shown && title_color != -1) {
    // A colour below 32 is a foreground on the window's background: 12 on 1 gives 28. From 32 up
    // it is a finished attribute, so 79 stays 79.
    int16_t title_attr = title_color;
    if (title_color < 32) ColorAttr(title_color, bg, title_attr);
    VidPrint(title, r.top - 1, r.left + 1, title_attr, 0, 1);
  }
  for (int row = r.top; row <= r.bottom; ++row) {
    VidPrint(middle, static_cast<int16_t>(row), r.left - 1, attr, 0, 1);
  }
  VidPrint(bottom, r.bottom + 1, r.left - 1, attr, 0, 1);
  if (shadow != 0) DrawShadow(r, shadow);
  ScreenRelease();
}

// One step of the explode: each edge moves toward the final one, columns by
// three, rows by one. False when no edge could move.
bool GrowStep(Rect& current, const Rect& final_rect) {
  Rect before = current;
  if (final_rect.left < current.left) {
    // Clamped so that a step of three cannot pass the final edge: from 3 toward 2 it stops at 2,
    // not 0.
    current.left = static_cast<int16_t>(std::max(current.left - 3, int{final_rect.left}));
  }
  if (final_rect.right > current.right) {
    current.right = static_cast<int16_t>(std::min(current.right + 3, int{final_rect.right}));
  }
  if (final_rect.top < current.top) --current.top;
  if (final_rect.bottom > current.bottom) ++current.bottom;
  return !(before == current);
}

}  // namespace

void WINDOW(int16_t top, int16_t left, int16_t bottom, int16_t right, int16_t& style, int16_t fg,
            int16_t bg, int16_t& explode, int16_t& shadow, int16_t titleColor, std::string& title,
            int16_t /*page*/, int16_t /*direct*/) {
  ScreenShowCursor(false);
  if (style < 0 || style > 4) style = 0;
  const Rect final_rect{top, left, bottom, right};
  if (explode == 0) {
    DrawRectangle(final_rect, style, fg, bg, shadow, titleColor, title);
  } else {
    const int32_t delay = explode > 0 ? explode : 0;
    // For rows 2..10 and columns 2..75 the halves are 4 and 37, so growth starts from row 6 with
    // left 39 and right 38, an empty interior.
    const int16_t half_width = static_cast<int16_t>((right - left + 1) / 2);
    const int16_t half_height = static_cast<int16_t>((bottom - top + 1) / 2);
    Rect current{static_cast<int16_t>(top + half_height), static_cast<int16_t>(left + half_width),
                 static_cast<int16_t>(bottom - half_height),
                 static_cast<int16_t>(right - half_width)};
    // A rectangle given upside down cannot grow into its final edges; the
    // growth then stops where it stands instead of looping for ever.
    for (;;) {
      // The step comes before the drawing, so the first frame is already one step out, and a
      // rectangle that cannot grow is still drawn once.
      const bool grew = GrowStep(current, final_rect);
      DrawRectangle(current, style, fg, bg, shadow, titleColor, title);
      RetraceDelay(delay);
      if (current == final_rect || !grew) break;
    }
  }
  // Cleared after the last drawing, because each step reads title and shadow from these same
  // references.
  title.clear();
  shadow = 0;
  explode = 0;
}

void VidPrint(const std::string& text, int16_t row, int16_t col, int16_t attr, int16_t /*page*/,
              int16_t /*direct*/) {
  ScreenHold();
  ForEachCell(row, col, text.size(), [&](int r, int c, size_t i) {
    ScreenPutCell(r, c, static_cast<uint8_t>(text[i]), static_cast<uint8_t>(attr));
  });
  ScreenRelease();
}

void VidPrintText(const std::string& text, int16_t row, int16_t col, int16_t /*page*/,
                  int16_t /*direct*/) {
  ScreenPutChars(row, col, text);  // the cells ForEachCell would visit, in one go
}

void ColorAttr(int16_t fg, int16_t bg, int16_t& attr) {
  // For 28 on 1: 16 + 12 + 128 = 156.
  attr = static_cast<int16_t>((bg & 15) * 16 + (fg & 15) + ((fg & 16) != 0 ? 128 : 0));
}

void FillAttr(int16_t top, int16_t left, int16_t bottom, int16_t right, int16_t attr,
              int16_t /*page*/, int16_t /*direct*/) {
  // Without this the negative width would become a huge unsigned length in the cast below.
  if (right < left) return;
  ScreenHold();
  for (int row = top; row <= bottom; ++row) {
    ForEachCell(row, left, static_cast<size_t>(right - left + 1),
                [&](int r, int c, size_t) { ScreenPutAttr(r, c, static_cast<uint8_t>(attr)); });
  }
  ScreenRelease();
}

void DosPrint(const std::string& text) { ConsolePrint(text, false); }

void WaitKeyOrClick(int16_t /*mouseOn*/, int16_t& ascii, int16_t& scan, int16_t& left,
                    int16_t& right) {
  KeyPress key;
  // At the end of input the key is emptied, so the caller gets zeros.
  if (!KeyWait(key)) key = KeyPress{};
  ascii = static_cast<int16_t>(key.ascii);
  scan = static_cast<int16_t>(key.scan);
  left = 0;
  right = 0;
}

void WaitKeyFrom(const std::string& allowed, std::string& key) {
  KeyPress press;
  while (KeyWait(press)) {
    // Keys without a character are passed over.
    if (press.ascii == 0) continue;
    char upper = static_cast<char>(press.ascii);
    if (upper >= 'a' && upper <= 'z') upper = static_cast<char>(upper - 'a' + 'A');
    // The upper-case form is what is looked up, so lower-case letters in allowed never match.
    if (allowed.empty() || allowed.find(upper) != std::string::npos) {
      key = std::string(1, upper);
      return;
    }
  }
  key.clear();
}

void RetraceDelay(int32_t /*count*/) {}

void SetWindowFrameObserver(WindowFrameObserver observer) { frame_observer = observer; }
