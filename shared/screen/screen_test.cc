/*
 * Checks the 25 by 80 screen and its conversions to terminal output by writing through the public
 * calls and reading the result back. The ScreenTest cases share one process-wide screen, so the
 * fixture resets it before each of them, and a case that loops over samples resets it again per
 * sample. They write cells or console text, then compare characters, attributes and the cursor.
 * The Cp437Test and AnsiTest cases need no screen: they compare conversion results with tables, or
 * with the system's own converter.
 */
#include "screen.h"

#include <gtest/gtest.h>
#include <iconv.h>

namespace {

// Gives the raw code page 437 bytes, not UTF-8. It does not go on into the next row, so callers
// keep col + length - 1 within column 80.
std::string Text(int row, int col, int length) {
  std::string text;
  for (int c = col; c < col + length; ++c) text += static_cast<char>(ScreenCharAt(row, c));
  return text;
}

class ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override { ScreenResetForTest(-1); }
};

TEST_F(ScreenTest, FreshScreenIsBlankGreyOnBlack) {
  // The screen is dirtied first, so the blanks found later come from the second reset and not from
  // an untouched screen.
  ScreenPutCell(3, 3, 'x', 0x1E);
  ConsoleLocate(9, 9);
  ScreenResetForTest(-1);
  for (int row = 1; row <= kScreenRows; ++row) {
    for (int col = 1; col <= kScreenColumns; ++col) {
      ASSERT_EQ(ScreenCharAt(row, col), ' ');
      ASSERT_EQ(ScreenAttrAt(row, col), 7);
    }
  }
  EXPECT_EQ(ConsoleRow(), 1);
  EXPECT_EQ(ConsoleColumn(), 1);
  EXPECT_TRUE(ScreenCursorVisible());
}

TEST_F(ScreenTest, CellWritesOutsideTheScreenAreDropped) {
  struct Case {
    int row, col;
  } outside[] = {{0, 1}, {1, 0}, {26, 1}, {1, 81}, {-5, -5}};
  // Row and column have to be checked separately: (1, 81) worked out as a cell number alone is 80,
  // which is row 2, column 1, and the write would land there.
  for (const Case& c : outside) {
    ScreenPutCell(c.row, c.col, 'x', 0x4F);
    ScreenPutChar(c.row, c.col, 'y');
    ScreenPutAttr(c.row, c.col, 0x4F);
  }
  for (int row = 1; row <= kScreenRows; ++row) {
    for (int col = 1; col <= kScreenColumns; ++col) {
      ASSERT_EQ(ScreenCharAt(row, col), ' ');
      ASSERT_EQ(ScreenAttrAt(row, col), 7);
    }
  }
  // The last cell is still on the screen, and a later attribute write recolours it without
  // touching its character.
  ScreenPutCell(25, 80, 'z', 0x1E);
  ScreenPutAttr(25, 80, 0x4F);
  EXPECT_EQ(ScreenCharAt(25, 80), 'z');
  EXPECT_EQ(ScreenAttrAt(25, 80), 0x4F);
}

// A run of characters: a row runs on into the next, cells before the first
// row are dropped, the screen's end stops it, and the attributes stay.
TEST_F(ScreenTest, ARunOfCharactersGoesOnFromRowToRow) {
  struct Case {
    int row, col;
    std::string text;
    int first_row, first_col;  // where its first character that lands stands
    std::string landed;
  } cases[] = {
      {3, 5, "abc", 3, 5, "abc"},
      {3, 79, "wxyz", 3, 79, "wxyz"},  // 79, 80, then row 4 columns 1 and 2
      {1, 81, "n", 2, 1, "n"},
      {0, 79, "pqrs", 1, 1, "rs"},  // row 0 is the 80 cells before the first
      {25, 79, "tuvw", 25, 79, "tu"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ScreenResetForTest(-1);
    ScreenPutAttr(c.first_row, c.first_col, 0x4F);
    ScreenPutChars(c.row, c.col, c.text);
    // Cells count from 0 here: (3, 79) is 2 * 80 + 78 = 238, so the third character is at cell
    // 240, which is row 4, column 1.
    int cell = (c.first_row - 1) * kScreenColumns + (c.first_col - 1);
    std::string got;
    for (size_t i = 0; i < c.landed.size(); ++i, ++cell) {
      got += static_cast<char>(ScreenCharAt(cell / kScreenColumns + 1, cell % kScreenColumns + 1));
    }
    EXPECT_EQ(got, c.landed);
    EXPECT_EQ(ScreenAttrAt(c.first_row, c.first_col), 0x4F);
    // Counting the non-blank cells of the whole screen catches characters that landed elsewhere;
    // it works because no sample contains a blank.
    int written = 0;
    for (int row = 1; row <= kScreenRows; ++row) {
      for (int col = 1; col <= kScreenColumns; ++col) written += ScreenCharAt(row, col) != ' ';
    }
    EXPECT_EQ(written, static_cast<int>(c.landed.size()));
  }
}

TEST_F(ScreenTest, ConsoleTextAtTheCursorInTheCurrentColour) {
  ConsoleLocate(6, 33);
  // Background 15 is cut to 15 & 7 = 7, so the attribute is 7 * 16 + 4 = 0x74.
  ConsoleColor(4, 15);
  ConsolePrint("ZWZ", false);
  EXPECT_EQ(Text(6, 33, 3), "ZWZ");
  EXPECT_EQ(ScreenAttrAt(6, 33), 0x74);  // a text background is one of colours 0..7
  EXPECT_EQ(ConsoleRow(), 6);
  EXPECT_EQ(ConsoleColumn(), 36);
  ConsoleColor(14, 1);
  ConsolePrint("!", true);
  EXPECT_EQ(ScreenAttrAt(6, 36), 0x1E);
  EXPECT_EQ(ConsoleRow(), 7);
  EXPECT_EQ(ConsoleColumn(), 1);
  ConsoleColor(28, 1);  // 16..31 blink
  ConsolePrint("b", false);
  // 28 is 16 + 12: blink 0x80, background 1 as 0x10 and foreground 12 as 0x0C add up to 0x9C.
  EXPECT_EQ(ScreenAttrAt(7, 1), 0x9C);
}

TEST_F(ScreenTest, ConsoleTextWrapsAtColumn80) {
  ConsoleLocate(3, 75);
  ConsolePrint("0123456789", false);
  // Columns 75 to 80 take six characters; the other four start row 4.
  EXPECT_EQ(Text(3, 75, 6), "012345");
  EXPECT_EQ(Text(4, 1, 4), "6789");
  // A line that exactly fills the row ends there: its line end adds no blank row.
  ConsoleLocate(10, 1);
  ConsolePrint(std::string(80, 'f'), true);
  ConsolePrint("next", true);
  EXPECT_EQ(Text(11, 1, 4), "next");
}

TEST_F(ScreenTest, ConsoleScrollsTheWholeScreenPastRow25) {
  ScreenPutCell(1, 1, 'T', 0x1E);
  ConsoleLocate(24, 1);
  ConsolePrint("row 24", true);
  ConsolePrint("row 25", true);  // the line end past row 25 scrolls
  // Both lines stand one row higher than they were written, and the T of row 1 has left the
  // screen.
  EXPECT_EQ(Text(23, 1, 6), "row 24");
  EXPECT_EQ(Text(24, 1, 6), "row 25");
  EXPECT_EQ(Text(25, 1, 6), "      ");
  EXPECT_EQ(ScreenCharAt(1, 1), ' ');
  EXPECT_EQ(ConsoleRow(), 25);
  EXPECT_EQ(ConsoleColumn(), 1);

  ConsoleColor(15, 4);
  ConsoleLocate(25, 78);
  ConsolePrint("abcde", false);  // wrapping on the last row scrolls too
  EXPECT_EQ(Text(24, 78, 3), "abc");
  EXPECT_EQ(Text(25, 1, 2), "de");
  // A second scroll has moved this line from row 23 to row 22.
  EXPECT_EQ(Text(22, 1, 6), "row 24");
  EXPECT_EQ(ScreenAttrAt(25, 3), 0x4F);  // the new row is blank in the current colour
}

TEST_F(ScreenTest, ControlBytesAreCharactersOnTheScreen) {
  // The explicit length covers all six bytes, and each takes one cell: neither the line feed nor
  // the carriage return moves the cursor to another row.
  ConsolePrint(std::string("a\nb\rc\x1b", 6), false);
  EXPECT_EQ(Text(1, 1, 6), std::string("a\nb\rc\x1b", 6));
  EXPECT_EQ(ConsoleRow(), 1);
}

TEST_F(ScreenTest, ConsoleClearBlanksInTheCurrentColour) {
  ScreenPutCell(12, 12, 'x', 7);
  ConsoleLocate(5, 5);
  ConsoleColor(7, 1);
  ConsoleClear();
  EXPECT_EQ(ScreenCharAt(12, 12), ' ');
  EXPECT_EQ(ScreenAttrAt(25, 80), 0x17);
  EXPECT_EQ(ConsoleRow(), 1);
  EXPECT_EQ(ConsoleColumn(), 1);
}

TEST_F(ScreenTest, LinesAreUtf8WithTrailingBlanksRemoved) {
  ScreenPutCell(1, 1, 201, 0x1E);
  ScreenPutCell(1, 2, 205, 0x1E);
  ConsoleLocate(2, 3);
  ConsolePrint("hi  ", false);
  // A character in column 80 keeps the 79 blanks before it, since just the blanks at a line's end
  // are removed.
  ScreenPutCell(3, 80, 176, 7);
  std::vector<std::string> lines = ScreenLines();
  ASSERT_EQ(lines.size(), 25u);
  EXPECT_EQ(lines[0], "╔═");
  EXPECT_EQ(lines[1], "  hi");
  EXPECT_EQ(lines[2], std::string(79, ' ') + "░");
  EXPECT_EQ(lines[24], "");
}

TEST(Cp437Test, GlyphsOfTheControlRangeAndBeyond) {
  struct Case {
    uint8_t byte;
    const char* utf8;
  } cases[] = {{0, " "},   {1, "☺"},   {2, "☻"},       {7, "•"},   {10, "◙"},  {13, "♪"},
               {27, "←"},  {31, "▼"},  {'A', "A"},     {127, "⌂"}, {128, "Ç"}, {176, "░"},
               {179, "│"}, {196, "─"}, {201, "╔"},     {218, "┌"}, {219, "█"}, {225, "ß"},
               {227, "π"}, {254, "■"}, {255, "\u00a0"}};
  // The braces turn the byte into an int, so a failure prints its number instead of a raw
  // character.
  for (const Case& c : cases) EXPECT_EQ(Cp437ToUtf8(c.byte), c.utf8) << int{c.byte};
}

TEST(Cp437Test, NoByteReachesTheTerminalAsAControlCharacter) {
  for (int byte = 0; byte < 256; ++byte) {
    for (char c : Cp437ToUtf8(static_cast<uint8_t>(byte))) {
      // Where char is signed, UTF-8 bytes from 0x80 up would be negative and fail the comparison
      // without this cast.
      uint8_t u = static_cast<uint8_t>(c);
      ASSERT_TRUE(u >= 0x20 && u != 0x7F) << "byte " << byte;
    }
  }
}

TEST(Cp437Test, UpperHalfAgreesWithTheSystemsCodePage) {
  iconv_t cd = iconv_open("UTF-8", "IBM437");
  if (cd == reinterpret_cast<iconv_t>(-1)) GTEST_SKIP() << "no IBM437 converter";
  for (int byte = 128; byte < 256; ++byte) {
    char in = static_cast<char>(byte);
    // iconv writes no terminator; the zero fill ends the string for std::string(out).
    char out[8] = {};
    char* in_ptr = &in;
    char* out_ptr = out;
    size_t in_left = 1, out_left = sizeof out;
    ASSERT_NE(iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left), static_cast<size_t>(-1));
    EXPECT_EQ(Cp437ToUtf8(static_cast<uint8_t>(byte)), std::string(out)) << "byte " << byte;
  }
  iconv_close(cd);
}

TEST(AnsiTest, DosColoursMapToAnsiCodes) {
  // DOS: 0 black 1 blue 2 green 3 cyan 4 red 5 magenta 6 brown 7 grey, 8-15 bright.
  const int foreground[16] = {30, 34, 32, 36, 31, 35, 33, 37, 90, 94, 92, 96, 91, 95, 93, 97};
  const int background[16] = {40,  44,  42,  46,  41,  45,  43,  47,
                              100, 104, 102, 106, 101, 105, 103, 107};
  for (int color = 0; color < 16; ++color) {
    EXPECT_EQ(AnsiColorCode(color, false), foreground[color]) << color;
    EXPECT_EQ(AnsiColorCode(color, true), background[color]) << color;
  }
}

TEST(AnsiTest, AttributeSgr) {
  struct Case {
    uint8_t attr;
    const char* sgr;
  } cases[] = {{0x07, "\x1b[0;37;40m"},   {0x1E, "\x1b[0;93;44m"}, {0x4F, "\x1b[0;97;41m"},
               {0x9C, "\x1b[0;5;91;44m"}, {0x08, "\x1b[0;90;40m"}, {0xF4, "\x1b[0;5;31;47m"}};
  // For 0xF4, bit 7 gives the blink code 5, bits 4 to 6 give background 7 (47) and the low four
  // bits give red (31).
  for (const Case& c : cases) EXPECT_EQ(AttrSgr(c.attr), c.sgr) << int{c.attr};
}

}  // namespace
