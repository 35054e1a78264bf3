// The screen windows: WINDOW, a framed window with an optional title, shadow
// and an explode animation that grows it from its centre, and the direct cell
// routines every program draws with (VidPrint, VidPrintText, ColorAttr,
// FillAttr, DosPrint), plus the keyboard waits of the message window.
//
// Rows and columns count from 1; cell (row, col) is cell number
// (row - 1) * 80 + (col - 1), so a string that runs past column 80 goes on in
// the next row, and whatever would land past row 25, column 80 (or before row
// 1, column 1) is dropped. Nothing here reports an error. Arguments that a
// routine writes back are references: WINDOW resets explode, shadow and title
// and puts a style outside 0..4 to 0. The page number and the direct flag are
// accepted and ignored: the terminal has one page and no snow.
#pragma once

#include <cstdint>
#include <string>

// Draws the frame one cell outside the interior rows top..bottom, columns
// left..right, clearing the interior to blanks in the window's colours.
void WINDOW(int16_t top, int16_t left, int16_t bottom, int16_t right, int16_t& style, int16_t fg,
            int16_t bg, int16_t& explode, int16_t& shadow, int16_t titleColor, std::string& title,
            int16_t page, int16_t direct);

// Writes text with attribute attr into consecutive cells from (row, col).
void VidPrint(const std::string& text, int16_t row, int16_t col, int16_t attr, int16_t page,
              int16_t direct);
// Writes the characters of text from (row, col), keeping the attributes there.
void VidPrintText(const std::string& text, int16_t row, int16_t col, int16_t page, int16_t direct);
// attr = (bg AND 15) * 16 + (fg AND 15), plus 128 (blink) when fg AND 16.
void ColorAttr(int16_t fg, int16_t bg, int16_t& attr);
// Sets the attribute of every cell of the rectangle; the characters stay.
void FillAttr(int16_t top, int16_t left, int16_t bottom, int16_t right, int16_t attr, int16_t page,
              int16_t direct);
// Writes text to the process's standard output at the cursor, no line end.
void DosPrint(const std::string& text);

// Waits for a keystroke (no mouse here: left and right are always 0). At the
// end of input it returns at once with ascii and scan 0.
void WaitKeyOrClick(int16_t mouseOn, int16_t& ascii, int16_t& scan, int16_t& left, int16_t& right);
// Reads keys until one has a character whose upper-case form (a-z only) is in
// allowed (any character when allowed is empty); key becomes that upper-case
// character. At the end of input key becomes empty.
void WaitKeyFrom(const std::string& allowed, std::string& key);
// The explode delay: count retrace intervals. The terminal has no snow and
// no retrace to wait for, so it returns at once.
void RetraceDelay(int32_t count);

// Test seam: called with the current rectangle of every frame WINDOW draws
// (one per explode step); nullptr removes it.
using WindowFrameObserver = void (*)(int16_t top, int16_t left, int16_t bottom, int16_t right);
void SetWindowFrameObserver(WindowFrameObserver observer);
