// Pieces of the terminal layer shared between its own files: nothing outside
// the layer includes this.
//   screen.cc           the cell buffer, console output into it, the public calls
//   screen_terminal.cc  how the cells reach standard output (live, at the end, as lines)
//   screen_signals.cc   putting the terminal back on a signal, Ctrl-Z, resizes
//   screen_rawmode.cc   the keyboard's raw mode
//   screen_keys.cc      reading and decoding keys
//   screen_terminfo.cc  the terminal's own key sequences
#pragma once

#include <cstdint>
#include <string>

#include "screen.h"

namespace screen_internal {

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

// The one screen of the process.
Screen& S();

inline int CellIndex(int row, int col) { return (row - 1) * kScreenColumns + (col - 1); }

// ---------------------------------------------------------------------------
// The terminal output (screen_terminal.cc).

// Writes all of bytes to fd; a closed output drops the rest.
void WriteAll(int fd, const std::string& bytes);
// Code page 437 text as UTF-8.
std::string Utf8Of(const std::string& text);
// Asks the terminal its size (80x25 when it cannot tell).
void ReadTerminalSize();
// Queues the terminal output that shows one cell as it now is (on a terminal).
void ShowCell(int index);
void ShowAllCells();
// Shows the scroll of the cells up one row that has just been made.
void ShowScrollUp();
// Sends the queued output once no hold is left (on a terminal).
void Flush();
// Console text as a line of standard output, for a console program off a terminal.
void WriteConsoleText(const std::string& text, bool line_end);
// The final screen as 25 lines, for a window program off a terminal.
void PrintFinalScreen();
// Leaves the terminal usable for the shell; the picture itself stays.
void ReleaseTerminal();

// ---------------------------------------------------------------------------
// Signals (screen_signals.cc).

// Installs the exit hooks and the signal handlers that put the terminal back.
void InstallSignalHandlers();
// What a terminating signal writes after the keyboard mode: plain colours and
// a visible cursor at row, col. Prepared ahead, since a handler may not format.
void PrepareSignalEpilogue(int row, int col);
// True once after the terminal changed its size or the program came back from
// Ctrl-Z: what the terminal shows must be drawn again.
bool TakeRepaintRequest();

// ---------------------------------------------------------------------------
// The keyboard (screen_keys.cc, screen_rawmode.cc, screen_terminfo.cc).

// Reads keys from fd from now on, forgetting any bytes not yet decoded.
void KeyboardAttach(int fd);
// The descriptor keys are read from.
int KeyboardFd();
// Puts a terminal on the keyboard's descriptor into raw mode (no echo, no line
// editing), remembering its mode for KeyboardRestore; nothing when it is not a
// terminal.
void KeyboardRaw();
// Puts the remembered mode back. Safe to call again and from a signal handler.
void KeyboardRestore();
// Adds the terminal's own F1 and F10 sequences (terminfo kf1, kf10).
void KeyboardLearnTerminfo();

}  // namespace screen_internal
