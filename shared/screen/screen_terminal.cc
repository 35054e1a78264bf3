// How the virtual screen reaches standard output: live on a terminal (cursor
// addressing, DOS colours as SGR, code page 437 as UTF-8, only what changed),
// as the final picture for a window program off a terminal, or as lines of
// console text for a console program off a terminal.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "screen.h"
#include "screen_internal.h"

namespace screen_internal {
namespace {

void MoveTerminalCursor(int row, int col) {
  Screen& s = S();
  if (s.term_row == row && s.term_col == col) return;
  s.pending += "\x1b[" + std::to_string(row) + ";" + std::to_string(col) + "H";
  s.term_row = row;
  s.term_col = col;
}

// After the terminal changed its size, what now fits is shown again.
void RepaintIfResized() {
  if (!TakeRepaintRequest()) return;
  ReadTerminalSize();
  Screen& s = S();
  s.shown_attr = s.term_row = s.term_col = -1;
  ShowAllCells();
}

// Where the terminal's cursor stands for the program's: inside what fits.
int CursorRow() { return S().row < S().term_rows ? S().row : S().term_rows; }
int CursorColumn() { return S().col < S().term_cols ? S().col : S().term_cols; }

// Places and shows (or hides) the terminal's cursor as the program has it.
void QueueCursor() {
  Screen& s = S();
  if (s.cursor_visible) {
    MoveTerminalCursor(CursorRow(), CursorColumn());
    if (s.shown_cursor != 1) s.pending += "\x1b[?25h";
    s.shown_cursor = 1;
  } else if (s.shown_cursor != 0) {
    s.pending += "\x1b[?25l";
    s.shown_cursor = 0;
  }
}

}  // namespace

void WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // output gone (a closed pipe): nothing more to show
    done += static_cast<size_t>(n);
  }
}

std::string Utf8Of(const std::string& text) {
  std::string out;
  for (char c : text) out += Cp437ToUtf8(static_cast<uint8_t>(c));
  return out;
}

void ReadTerminalSize() {
  Screen& s = S();
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
    s.term_rows = size.ws_row;
    s.term_cols = size.ws_col;
  } else {
    s.term_rows = kScreenRows;
    s.term_cols = kScreenColumns;
  }
}

void ShowCell(int index) {
  Screen& s = S();
  if (s.output != Output::kTerminal) return;
  const int row = index / kScreenColumns + 1;
  const int col = index % kScreenColumns + 1;
  if (row > s.term_rows || col > s.term_cols) return;
  MoveTerminalCursor(row, col);
  if (s.shown_attr != s.attrs[index]) {
    s.pending += AttrSgr(s.attrs[index]);
    s.shown_attr = s.attrs[index];
  }
  s.pending += Cp437ToUtf8(s.chars[index]);
  // Past column 80 the terminal's cursor waits to wrap: where it is, is unsure.
  if (++s.term_col > s.term_cols) s.term_row = -1;
}

void ShowAllCells() {
  for (int i = 0; i < kCells; ++i) ShowCell(i);
}

void ShowScrollUp() {
  Screen& s = S();
  if (s.output != Output::kTerminal) return;
  if (s.term_rows < kScreenRows || s.term_cols < kScreenColumns) {
    ShowAllCells();  // a smaller terminal shows its part again
    return;
  }
  // The terminal scrolls rows 1..25 itself (a scroll region, then an index
  // at its last row), so a scroll costs one new row instead of a repaint.
  s.pending +=
      "\x1b[1;25r\x1b[25;1H\x1b"
      "D\x1b[r";
  s.term_row = s.term_col = -1;
  for (int i = kCells - kScreenColumns; i < kCells; ++i) ShowCell(i);
}

void Flush() {
  Screen& s = S();
  if (s.holds > 0 || s.output != Output::kTerminal) return;
  RepaintIfResized();
  QueueCursor();
  PrepareSignalEpilogue(CursorRow(), CursorColumn());
  if (s.pending.empty()) return;
  WriteAll(STDOUT_FILENO, s.pending);
  s.pending.clear();
}

void WriteConsoleText(const std::string& text, bool line_end) {
  Screen& s = S();
  if (s.output != Output::kLines || (text.empty() && !line_end)) return;
  WriteAll(STDOUT_FILENO, Utf8Of(text) + (line_end ? "\n" : ""));
  s.line_open = !line_end;
}

void PrintFinalScreen() {
  std::string out;
  for (const std::string& line : ScreenLines()) out += line + "\n";
  WriteAll(STDOUT_FILENO, out);
}

// Keyboard mode, a visible cursor where the program left it, colours reset for
// what comes after.
void ReleaseTerminal() {
  Screen& s = S();
  KeyboardRestore();
  if (s.output != Output::kTerminal) return;
  s.holds = 0;
  s.cursor_visible = true;
  s.shown_cursor = -1;
  s.term_row = -1;
  QueueCursor();
  s.pending += "\x1b[0m";
  s.shown_attr = -1;
  WriteAll(STDOUT_FILENO, s.pending);
  s.pending.clear();
}

}  // namespace screen_internal

void ScreenConsoleLine(const std::string& text) {
  screen_internal::Screen& s = screen_internal::S();
  if (s.output != screen_internal::Output::kLines) return;
  // A window's line never runs on from console text that has no line end yet.
  screen_internal::WriteAll(STDOUT_FILENO,
                            (s.line_open ? "\n" : "") + screen_internal::Utf8Of(text) + "\n");
  s.line_open = false;
}

int AnsiColorCode(int dos_color, bool background) {
  // DOS counts blue before red; ANSI counts red first.
  static const int kAnsiOrder[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  int base = kAnsiOrder[dos_color & 7];
  bool bright = (dos_color & 8) != 0;
  if (background) return (bright ? 100 : 40) + base;
  return (bright ? 90 : 30) + base;
}

std::string AttrSgr(uint8_t attr) {
  std::string sgr = "\x1b[0;";
  if (attr & 0x80) sgr += "5;";
  sgr += std::to_string(AnsiColorCode(attr & 15, false)) + ";" +
         std::to_string(AnsiColorCode((attr >> 4) & 7, true)) + "m";
  return sgr;
}

bool StandardOutputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }
