// The terminal layer: every program's virtual 80x25 text screen and keyboard.
//
// The screen is cells of a code page 437 character byte and an attribute byte
// (bits 0-3 foreground, 4-6 background, 7 blink), a cursor, a current colour
// and a visible-cursor flag. All drawing goes into it; tests read it back.
// When standard output is a terminal, each change is shown at once (ANSI cursor
// addressing, DOS colours mapped to SGR, CP437 shown as UTF-8); the terminal is
// never cleared at start nor restored at exit, so the last picture stays. When
// it is not a terminal, a window program writes nothing while it runs and
// prints its final screen (25 UTF-8 lines, trailing blanks removed) at its end;
// a console program writes its console text as lines.
//
// The keyboard: on a terminal, raw mode for the run, put back on every way out
// (normal end, fatal error, SIGINT, SIGTERM). F1 and F10 come from terminfo and
// the common xterm, VT and Linux-console sequences; from a pipe, bytes are
// decoded the same way, and at the end of input a key wait returns at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int kScreenRows = 25;
constexpr int kScreenColumns = 80;

// How a program uses the screen when standard output is not a terminal.
enum class ScreenUse {
  kWindows,  // the builders and the reporter: final screen printed at the end
  kConsole,  // the upload tester: console text as lines, windows as text lines
};

// Starts the layer once, first thing in main. Installs the exit and signal
// handling that puts the terminal back.
void ScreenStart(ScreenUse use);

// Ends the run's screen: prints the final screen on a non-terminal output (for
// kWindows) and puts the keyboard back. Safe to call more than once.
void ScreenEnd();

// Puts the keyboard back into its normal mode (idempotent; used by fatal
// reports before they print).
void ScreenRestoreTerminal();

// Cells, rows 1..25 and columns 1..80. Writes outside the screen are dropped.
void ScreenPutCell(int row, int col, uint8_t ch, uint8_t attr);
void ScreenPutChar(int row, int col, uint8_t ch);
// The characters of text into the cells from (row, col) on, a row running on
// into the next, as far as the screen goes; a cell before the first row is
// dropped. The attributes stay. One change: the builders write a line for
// every archive.
void ScreenPutChars(int row, int col, const std::string& text);
void ScreenPutAttr(int row, int col, uint8_t attr);
uint8_t ScreenCharAt(int row, int col);
uint8_t ScreenAttrAt(int row, int col);
void ScreenShowCursor(bool visible);
bool ScreenCursorVisible();

// Console output at the cursor in the current colour, as DOS text output: text
// runs on along the row and wraps; a line end goes to column 1 of the next row;
// passing row 25 scrolls the screen up one row.
void ConsoleLocate(int row, int col);
void ConsoleColor(int fg, int bg);  // fg 16..31 blinks; bg is taken as 0..7 (bg AND 7)
void ConsolePrint(const std::string& text, bool line_end);
void ConsoleClear();  // blanks every cell in the current colour, cursor to 1,1
int ConsoleRow();
int ConsoleColumn();

// The screen as 25 UTF-8 lines, trailing blanks removed.
std::vector<std::string> ScreenLines();

// Code page 437 byte to its Unicode character in UTF-8.
std::string Cp437ToUtf8(uint8_t ch);

// Keys. Extended keys carry ascii 0 and their PC scan code.
constexpr int kScanF1 = 0x3B;
constexpr int kScanF10 = 0x44;

struct KeyPress {
  int ascii = 0;
  int scan = 0;
};

// A key if one is waiting, without blocking.
bool KeyPoll(KeyPress& key);
// Waits for a key; false at the end of input (no key will ever come).
bool KeyWait(KeyPress& key);

// Test seam: a fresh screen and keyboard reading from fd (no terminal).
void ScreenResetForTest(int input_fd);

// Groups the changes of one drawing operation (a window frame, a string), so
// that a terminal receives them in one write. Holds nest; the changes are shown
// when the outermost hold is released.
void ScreenHold();
void ScreenRelease();

// In a console program on a non-terminal output: text as one line of standard
// output (a message window shown as its text lines). Nothing otherwise.
void ScreenConsoleLine(const std::string& text);

// Whether standard output is a terminal: a report written there may show its
// headings in bold, and one written anywhere else carries no escape code.
bool StandardOutputIsTerminal();

// The ANSI colour number (30-37 and 90-97 for a foreground, 40-47 and 100-107
// for a background) of DOS colour 0..15.
int AnsiColorCode(int dos_color, bool background);
// The SGR sequence that shows attribute attr: reset, blink for bit 7, the
// foreground (bits 0-3) and the background (bits 4-6).
std::string AttrSgr(uint8_t attr);

// Key decoding: bytes typed (or piped) to keys. Sequences of the terminal's
// function and cursor keys map to extended keys; other bytes are characters
// (a line feed or carriage return is Enter, 13; DEL is Backspace, 8).
enum class KeyDecode {
  kKey,      // key holds a key made of the first `used` bytes
  kPartial,  // the bytes begin a longer sequence: wait a little for the rest
  kDropped,  // the first `used` bytes were an unknown sequence, ignored
};
// bytes must not be empty. When more_may_come is false, a partial sequence is
// decoded as what it is so far (a lone ESC is the Esc key).
KeyDecode DecodeKey(const std::string& bytes, bool more_may_come, size_t& used, KeyPress& key);
// Adds a sequence to the table (the terminal's own, from terminfo).
void AddKeySequence(const std::string& sequence, int scan);
