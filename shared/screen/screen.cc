// The virtual screen: the cells, the cursor and the current colour, console
// output into them as DOS text output behaves, and the layer's public calls.
// How the cells reach standard output is screen_terminal.cc; the signals that
// put the terminal back are screen_signals.cc.
#include "screen.h"

#include <unistd.h>

#include <cstring>

#include "screen_internal.h"

using screen_internal::CellIndex;
using screen_internal::kBlank;
using screen_internal::kCells;
using screen_internal::kDefaultAttr;
using screen_internal::Output;
using screen_internal::S;
using screen_internal::Screen;
using screen_internal::ShowAllCells;
using screen_internal::ShowCell;

namespace screen_internal {

// The one state shared with the terminal and signal code; as a local static it is built at the
// first call.
Screen& S() {
  static Screen screen;
  return screen;
}

}  // namespace screen_internal

namespace {

bool OnScreen(int row, int col) {
  return row >= 1 && row <= kScreenRows && col >= 1 && col <= kScreenColumns;
}

// Changes the cells alone; ConsoleClear has to call ShowAllCells afterwards to make the change
// visible.
void Blank(uint8_t attr) {
  Screen& s = S();
  std::memset(s.chars, kBlank, sizeof s.chars);
  std::memset(s.attrs, attr, sizeof s.attrs);
}

void ScrollUp() {
  Screen& s = S();
  // Source and target overlap, hence memmove. The freed bottom row takes the current colour, not
  // the default one.
  std::memmove(s.chars, s.chars + kScreenColumns, kCells - kScreenColumns);
  std::memmove(s.attrs, s.attrs + kScreenColumns, kCells - kScreenColumns);
  std::memset(s.chars + kCells - kScreenColumns, kBlank, kScreenColumns);
  std::memset(s.attrs + kCells - kScreenColumns, s.color, kScreenColumns);
  screen_internal::ShowScrollUp();
}

void NextLine() {
  Screen& s = S();
  s.col = 1;
  s.wrap_pending = false;
  if (s.row < kScreenRows) {
    ++s.row;
  } else {
    ScrollUp();
  }
}

void ConsolePutByte(uint8_t ch) {
  Screen& s = S();
  // A byte in the last column leaves the wrap waiting, and the next byte carries it out. So a text
  // that just fills a row, printed with a line end, moves down one row and not two, and filling
  // the bottom right cell does not scroll by itself.
  if (s.wrap_pending) NextLine();
  int index = CellIndex(s.row, s.col);
  s.chars[index] = ch;
  s.attrs[index] = s.color;
  ShowCell(index);
  if (s.col < kScreenColumns) {
    ++s.col;
  } else {
    s.wrap_pending = true;
  }
}

// Every public change runs inside one hold, so it leaves in one write.
struct Operation {
  Operation() { ScreenHold(); }
  ~Operation() { ScreenRelease(); }
};

}  // namespace

void ScreenStart(ScreenUse use) {
  Screen& s = S();
  Blank(kDefaultAttr);
  s.row = s.col = 1;
  s.wrap_pending = false;
  s.color = kDefaultAttr;
  s.cursor_visible = true;
  s.ended = false;
  s.pending.clear();
  s.holds = 0;
  // -1 matches no colour, position or cursor state, so nothing counts as already shown.
  s.shown_attr = s.term_row = s.term_col = s.shown_cursor = -1;
  if (use == ScreenUse::kConsole) {
    // A console program (the upload tester) draws no window of its own: its text
    // runs on from wherever the shell left the cursor and scrolls with the
    // terminal, as DOS text output did, on a terminal as in a log.
    s.output = Output::kLines;
  } else if (isatty(STDOUT_FILENO)) {
    s.output = Output::kTerminal;
    screen_internal::ReadTerminalSize();
  } else {
    s.output = Output::kAtEnd;
  }
  screen_internal::KeyboardAttach(STDIN_FILENO);
  if (isatty(STDIN_FILENO)) screen_internal::KeyboardLearnTerminfo();
  // The handlers go in before raw mode, so a signal that comes once the terminal is raw finds them
  // in place to put it back.
  screen_internal::InstallSignalHandlers();
  screen_internal::KeyboardRaw();
}

void ScreenEnd() {
  Screen& s = S();
  // A second call must not print the final screen or the closing newline again.
  if (s.ended) {
    screen_internal::KeyboardRestore();
    return;
  }
  s.ended = true;
  if (s.output == Output::kAtEnd) screen_internal::PrintFinalScreen();
  // Ends a line left open, so that what follows starts on a line of its own.
  if (s.output == Output::kLines && s.line_open) screen_internal::WriteAll(STDOUT_FILENO, "\n");
  screen_internal::ReleaseTerminal();
}

void ScreenRestoreTerminal() { screen_internal::ReleaseTerminal(); }

void ScreenResetForTest(int input_fd) {
  Screen& s = S();
  // Done first, while the keyboard is still attached to the old input.
  screen_internal::KeyboardRestore();
  s.output = Output::kNone;
  Blank(kDefaultAttr);
  s.row = s.col = 1;
  s.wrap_pending = false;
  s.color = kDefaultAttr;
  s.cursor_visible = true;
  s.ended = false;
  s.pending.clear();
  s.holds = 0;
  screen_internal::KeyboardAttach(input_fd);
}

void ScreenHold() { ++S().holds; }

void ScreenRelease() {
  Screen& s = S();
  // Holds nest; a release without a hold leaves the count at 0.
  if (s.holds > 0) --s.holds;
  screen_internal::Flush();
}

void ScreenPutCell(int row, int col, uint8_t ch, uint8_t attr) {
  if (!OnScreen(row, col)) return;
  Operation op;
  int index = CellIndex(row, col);
  S().chars[index] = ch;
  S().attrs[index] = attr;
  ShowCell(index);
}

void ScreenPutChar(int row, int col, uint8_t ch) {
  if (!OnScreen(row, col)) return;
  Operation op;
  int index = CellIndex(row, col);
  S().chars[index] = ch;
  ShowCell(index);
}

void ScreenPutChars(int row, int col, const std::string& text) {
  Operation op;
  Screen& s = S();
  bool live = s.output == Output::kTerminal;  // else nothing is shown until the end
  // Cells are counted through the whole screen, so text runs on into the next row. Row 1, column
  // -1 gives first -2: two characters are dropped and the third lands in column 1. Colours stay as
  // they are.
  long first = static_cast<long>(row - 1) * kScreenColumns + (col - 1);
  for (size_t i = 0; i < text.size(); ++i) {
    long cell = first + static_cast<long>(i);
    if (cell < 0) continue;
    if (cell >= kCells) break;
    s.chars[cell] = static_cast<uint8_t>(text[i]);
    if (live) ShowCell(static_cast<int>(cell));
  }
}

void ScreenPutAttr(int row, int col, uint8_t attr) {
  if (!OnScreen(row, col)) return;
  Operation op;
  int index = CellIndex(row, col);
  S().attrs[index] = attr;
  ShowCell(index);
}

uint8_t ScreenCharAt(int row, int col) {
  return OnScreen(row, col) ? S().chars[CellIndex(row, col)] : kBlank;
}

uint8_t ScreenAttrAt(int row, int col) {
  return OnScreen(row, col) ? S().attrs[CellIndex(row, col)] : 0;
}

void ScreenShowCursor(bool visible) {
  Operation op;
  S().cursor_visible = visible;
}

bool ScreenCursorVisible() { return S().cursor_visible; }

void ConsoleLocate(int row, int col) {
  Operation op;
  Screen& s = S();
  // Positions out of range are moved to the nearest edge, unlike in ScreenPutCell, which ignores
  // them.
  s.row = row < 1 ? 1 : (row > kScreenRows ? kScreenRows : row);
  s.col = col < 1 ? 1 : (col > kScreenColumns ? kScreenColumns : col);
  s.wrap_pending = false;
}

void ConsoleColor(int fg, int bg) {
  uint8_t attr = static_cast<uint8_t>(((bg & 7) << 4) | (fg & 15));
  // Foregrounds 16 to 31 blink: bit 4 moves to the attribute's top bit. 15 on 4 gives 0x4F, 31 on
  // 4 gives 0xCF.
  if (fg & 16) attr |= 0x80;
  S().color = attr;
}

void ConsolePrint(const std::string& text, bool line_end) {
  Operation op;
  for (char c : text) ConsolePutByte(static_cast<uint8_t>(c));
  if (line_end) NextLine();
  screen_internal::WriteConsoleText(text, line_end);
}

void ConsoleClear() {
  Operation op;
  Screen& s = S();
  Blank(s.color);
  s.row = s.col = 1;
  s.wrap_pending = false;
  ShowAllCells();
}

int ConsoleRow() {
  const Screen& s = S();
  // With a wrap waiting, reports where the next byte will go; on the bottom row the number stays,
  // as the screen will scroll.
  return s.wrap_pending && s.row < kScreenRows ? s.row + 1 : s.row;
}

int ConsoleColumn() { return S().wrap_pending ? 1 : S().col; }

std::vector<std::string> ScreenLines() {
  std::vector<std::string> lines;
  for (int row = 1; row <= kScreenRows; ++row) {
    int last = kScreenColumns;
    // Blank and zero cells at the end are dropped. An empty row brings last to 0 and gives an
    // empty string, so the result has kScreenRows entries in any case.
    while (last >= 1 && (ScreenCharAt(row, last) == kBlank || ScreenCharAt(row, last) == 0)) {
      --last;
    }
    std::string line;
    for (int col = 1; col <= last; ++col) line += Cp437ToUtf8(ScreenCharAt(row, col));
    lines.push_back(line);
  }
  return lines;
}
