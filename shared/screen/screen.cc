// The virtual screen, console output, and the way the screen reaches standard
// output (live on a terminal, as a final picture or as lines elsewhere).
#include "screen.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fatal.h"
#include "safepoint.h"
#include "screen_internal.h"

namespace {

constexpr uint8_t kBlank = ' ';
constexpr uint8_t kDefaultAttr = 7;  // light grey on black
constexpr int kCells = kScreenRows * kScreenColumns;

// Where the picture goes while the program runs.
enum class Output {
  kNone,      // not started, or a test: nothing is written
  kTerminal,  // every change shown at once
  kAtEnd,     // a window program on a non-terminal: the final screen at the end
  kLines,     // a console program on a non-terminal: console text as lines
};

struct Screen {
  uint8_t chars[kCells];
  uint8_t attrs[kCells];
  int row = 1;
  int col = 1;
  bool wrap_pending = false;  // the last character filled column 80
  uint8_t color = kDefaultAttr;
  bool cursor_visible = true;

  Output output = Output::kNone;
  bool line_open = false;  // console text went out without its line end yet
  bool ended = false;
  bool handlers_installed = false;

  // Terminal output of the operation in progress, and what the terminal shows.
  std::string pending;
  int holds = 0;
  int shown_attr = -1;  // -1: unknown
  int term_row = -1;    // where the terminal's cursor is; -1: unknown
  int term_col = -1;
  int shown_cursor = -1;  // 1 visible, 0 hidden, -1 unknown
  // The terminal's size: a smaller terminal shows the rows and columns that fit.
  int term_rows = kScreenRows;
  int term_cols = kScreenColumns;
};

volatile sig_atomic_t terminal_resized = 0;

// What a signal handler writes before the program dies: plain colours, the
// cursor where the program has it, visible. Prepared ahead, since the handler
// may not format. The length is 0 while it is being rewritten.
char signal_epilogue[48];
volatile sig_atomic_t signal_epilogue_length = 0;

Screen& S() {
  static Screen screen;
  return screen;
}

int CellIndex(int row, int col) { return (row - 1) * kScreenColumns + (col - 1); }
bool OnScreen(int row, int col) {
  return row >= 1 && row <= kScreenRows && col >= 1 && col <= kScreenColumns;
}

void WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // output gone (a closed pipe): nothing more to show
    done += static_cast<size_t>(n);
  }
}

void MoveTerminalCursor(int row, int col) {
  Screen& s = S();
  if (s.term_row == row && s.term_col == col) return;
  s.pending += "\x1b[" + std::to_string(row) + ";" + std::to_string(col) + "H";
  s.term_row = row;
  s.term_col = col;
}

// Queues the terminal output that shows one cell as it now is.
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

// After the terminal changed its size, what now fits is shown again.
void RepaintIfResized() {
  if (!terminal_resized) return;
  terminal_resized = 0;
  ReadTerminalSize();
  Screen& s = S();
  s.shown_attr = s.term_row = s.term_col = -1;
  ShowAllCells();
}

// Places and shows (or hides) the terminal's cursor as the program has it.
void QueueCursor() {
  Screen& s = S();
  if (s.cursor_visible) {
    MoveTerminalCursor(s.row < s.term_rows ? s.row : s.term_rows,
                       s.col < s.term_cols ? s.col : s.term_cols);
    if (s.shown_cursor != 1) s.pending += "\x1b[?25h";
    s.shown_cursor = 1;
  } else if (s.shown_cursor != 0) {
    s.pending += "\x1b[?25l";
    s.shown_cursor = 0;
  }
}

void PrepareSignalEpilogue() {
  Screen& s = S();
  signal_epilogue_length = 0;
  int length = std::snprintf(signal_epilogue, sizeof signal_epilogue, "\x1b[0m\x1b[%d;%dH\x1b[?25h",
                             s.row < s.term_rows ? s.row : s.term_rows,
                             s.col < s.term_cols ? s.col : s.term_cols);
  if (length > 0 && static_cast<size_t>(length) < sizeof signal_epilogue) {
    signal_epilogue_length = length;
  }
}

void Flush() {
  Screen& s = S();
  if (s.holds > 0 || s.output != Output::kTerminal) return;
  RepaintIfResized();
  QueueCursor();
  PrepareSignalEpilogue();
  if (s.pending.empty()) return;
  WriteAll(STDOUT_FILENO, s.pending);
  s.pending.clear();
}

void Blank(uint8_t attr) {
  Screen& s = S();
  std::memset(s.chars, kBlank, sizeof s.chars);
  std::memset(s.attrs, attr, sizeof s.attrs);
}

void ScrollUp() {
  Screen& s = S();
  std::memmove(s.chars, s.chars + kScreenColumns, kCells - kScreenColumns);
  std::memmove(s.attrs, s.attrs + kScreenColumns, kCells - kScreenColumns);
  std::memset(s.chars + kCells - kScreenColumns, kBlank, kScreenColumns);
  std::memset(s.attrs + kCells - kScreenColumns, s.color, kScreenColumns);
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

std::string Utf8Of(const std::string& text) {
  std::string out;
  for (char c : text) out += Cp437ToUtf8(static_cast<uint8_t>(c));
  return out;
}

void PrintFinalScreen() {
  std::string out;
  for (const std::string& line : ScreenLines()) out += line + "\n";
  WriteAll(STDOUT_FILENO, out);
}

// Leaves the terminal usable for the shell: keyboard mode, a visible cursor
// where the program left it, colours reset for what comes after. The picture
// itself stays.
void ReleaseTerminal() {
  Screen& s = S();
  screen_internal::KeyboardRestore();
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

void OnSignal(int sig) {
  if (SafePointDefer(sig)) return;  // a change to the database ends first
  // Only async-signal-safe calls: the keyboard mode, then a visible cursor and
  // plain colours, then the signal's own ending.
  screen_internal::KeyboardRestore();
  if (S().output == Output::kTerminal) {
    static const char kShow[] = "\x1b[0m\x1b[?25h";
    const int length = signal_epilogue_length;
    ssize_t ignored = length > 0
                          ? write(STDOUT_FILENO, signal_epilogue, static_cast<size_t>(length))
                          : write(STDOUT_FILENO, kShow, sizeof kShow - 1);
    (void)ignored;
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

// Ctrl-Z: the terminal goes back to its normal mode while the program is
// stopped, and to raw mode when it continues; the picture is drawn again, since
// the shell has written over it.
void OnStop(int sig) {
  int saved_errno = errno;
  screen_internal::KeyboardRestore();
  if (S().output == Output::kTerminal) {
    static const char kShow[] = "\x1b[0m\x1b[?25h";
    ssize_t ignored = write(STDOUT_FILENO, kShow, sizeof kShow - 1);
    (void)ignored;
  }
  signal(sig, SIG_DFL);
  raise(sig);  // stops here until SIGCONT
  signal(sig, OnStop);
  screen_internal::KeyboardRaw();
  terminal_resized = 1;
  errno = saved_errno;
}

void InstallHandlers() {
  Screen& s = S();
  if (s.handlers_installed) return;
  s.handlers_installed = true;
  std::atexit(ScreenEnd);
  SetBeforeFatalHook(ScreenEnd);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  struct sigaction resized {};
  resized.sa_handler = [](int) { terminal_resized = 1; };
  resized.sa_flags = SA_RESTART;
  sigemptyset(&resized.sa_mask);
  sigaction(SIGWINCH, &resized, nullptr);
  struct sigaction stop {};
  stop.sa_handler = OnStop;
  sigemptyset(&stop.sa_mask);
  stop.sa_flags = SA_RESTART | SA_NODEFER;  // the raise inside must stop at once
  struct sigaction stop_before {};
  sigaction(SIGTSTP, &stop, &stop_before);
  if (stop_before.sa_handler == SIG_IGN) sigaction(SIGTSTP, &stop_before, nullptr);
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) {
    struct sigaction before {};
    sigaction(sig, &action, &before);
    // A signal the caller had ignored (a program started in the background)
    // stays ignored.
    if (before.sa_handler == SIG_IGN) sigaction(sig, &before, nullptr);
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
  s.shown_attr = s.term_row = s.term_col = s.shown_cursor = -1;
  if (use == ScreenUse::kConsole) {
    // A console program (the upload tester) draws no window of its own: its text
    // runs on from wherever the shell left the cursor and scrolls with the
    // terminal, as DOS text output did, on a terminal as in a log.
    s.output = Output::kLines;
  } else if (isatty(STDOUT_FILENO)) {
    s.output = Output::kTerminal;
    ReadTerminalSize();
  } else {
    s.output = Output::kAtEnd;
  }
  screen_internal::KeyboardAttach(STDIN_FILENO);
  if (isatty(STDIN_FILENO)) screen_internal::KeyboardLearnTerminfo();
  InstallHandlers();
  screen_internal::KeyboardRaw();
}

void ScreenEnd() {
  Screen& s = S();
  if (s.ended) {
    screen_internal::KeyboardRestore();
    return;
  }
  s.ended = true;
  if (s.output == Output::kAtEnd) PrintFinalScreen();
  if (s.output == Output::kLines && s.line_open) WriteAll(STDOUT_FILENO, "\n");
  ReleaseTerminal();
}

void ScreenRestoreTerminal() { ReleaseTerminal(); }

void ScreenResetForTest(int input_fd) {
  Screen& s = S();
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
  if (s.holds > 0) --s.holds;
  Flush();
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
  s.row = row < 1 ? 1 : (row > kScreenRows ? kScreenRows : row);
  s.col = col < 1 ? 1 : (col > kScreenColumns ? kScreenColumns : col);
  s.wrap_pending = false;
}

void ConsoleColor(int fg, int bg) {
  uint8_t attr = static_cast<uint8_t>(((bg & 7) << 4) | (fg & 15));
  if (fg & 16) attr |= 0x80;
  S().color = attr;
}

void ConsolePrint(const std::string& text, bool line_end) {
  Operation op;
  Screen& s = S();
  for (char c : text) ConsolePutByte(static_cast<uint8_t>(c));
  if (line_end) NextLine();
  if (s.output == Output::kLines && (!text.empty() || line_end)) {
    WriteAll(STDOUT_FILENO, Utf8Of(text) + (line_end ? "\n" : ""));
    s.line_open = !line_end;
  }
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
  return s.wrap_pending && s.row < kScreenRows ? s.row + 1 : s.row;
}

int ConsoleColumn() { return S().wrap_pending ? 1 : S().col; }

std::vector<std::string> ScreenLines() {
  std::vector<std::string> lines;
  for (int row = 1; row <= kScreenRows; ++row) {
    int last = kScreenColumns;
    while (last >= 1 && (ScreenCharAt(row, last) == kBlank || ScreenCharAt(row, last) == 0)) {
      --last;
    }
    std::string line;
    for (int col = 1; col <= last; ++col) line += Cp437ToUtf8(ScreenCharAt(row, col));
    lines.push_back(line);
  }
  return lines;
}

void ScreenConsoleLine(const std::string& text) {
  Screen& s = S();
  if (s.output != Output::kLines) return;
  // A window's line never runs on from console text that has no line end yet.
  WriteAll(STDOUT_FILENO, (s.line_open ? "\n" : "") + Utf8Of(text) + "\n");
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
