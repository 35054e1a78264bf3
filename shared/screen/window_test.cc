/*
 * Checks the windows and the direct cell routines by drawing on the reset screen and reading
 * characters and attributes back. An observer stores the interior rectangle of each frame drawn,
 * which lets the explode tests count and inspect the steps that later frames paint over. Most
 * window cases use one main window, interior rows 2..10 and columns 2..75, whose frame therefore
 * covers rows 1..11 and columns 1..76. Its colours, 14 on 1, make attribute 30, the value many
 * checks expect.
 */
#include "window.h"

#include <gtest/gtest.h>

#include <vector>

#include "screen.h"

namespace {

struct Frame {
  int16_t top, left, bottom, right;
};
// Global because the observer is a plain function pointer and cannot carry a test's own data;
// SetUp empties it.
std::vector<Frame> frames;
void RecordFrame(int16_t top, int16_t left, int16_t bottom, int16_t right) {
  frames.push_back({top, left, bottom, right});
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ScreenResetForTest(-1);
    frames.clear();
    SetWindowFrameObserver(RecordFrame);
  }
  // Takes the observer away so that windows drawn after the test are not recorded.
  void TearDown() override { SetWindowFrameObserver(nullptr); }

  // The builder's main window: interior rows 2..10, columns 2..75.
  void DrawMain(int16_t explode, int16_t shadow, std::string title = "", int16_t style = 1,
                int16_t title_color = 15) {
    // WINDOW writes to its reference arguments; here they are DrawMain's own copies, so the
    // caller's values stay.
    WINDOW(2, 2, 10, 75, style, 14, 1, explode, shadow, title_color, title, 0, 0);
  }

  // Characters of row from col for length cells.
  static std::string Text(int row, int col, int length) {
    std::string text;
    for (int c = col; c < col + length; ++c) text += static_cast<char>(ScreenCharAt(row, c));
    return text;
  }
};

TEST_F(WindowTest, ColorAttrCombinesColoursAndBlink) {
  struct Case {
    int16_t fg, bg, attr;
  } cases[] = {{14, 1, 30}, {28, 1, 156}, {15, 4, 79}, {12, 1, 28}, {8, 0, 8}, {7, 0, 7}};
  for (const Case& c : cases) {
    // Starts at a value no case expects, so a result that was never written is noticed.
    int16_t attr = -1;
    ColorAttr(c.fg, c.bg, attr);
    EXPECT_EQ(attr, c.attr) << "fg " << c.fg << " bg " << c.bg;
  }
}

// The left edge has 37 columns to go, from 39 to 2: twelve steps of three and one of a single
// column make thirteen.
TEST_F(WindowTest, ExplodeGrowsFromTheCentreInThirteenFrames) {
  DrawMain(-1, 0);
  ASSERT_EQ(frames.size(), 13u);
  // One step out from the centre (left 39, right 38, top 6, bottom 6).
  EXPECT_EQ(frames[0].left, 36);
  EXPECT_EQ(frames[0].right, 41);
  EXPECT_EQ(frames[0].top, 5);
  EXPECT_EQ(frames[0].bottom, 7);
  // Rows move by one, so they arrive after four steps (6 to 2 and 6 to 10) while the columns go
  // on.
  EXPECT_EQ(frames[3].top, 2);
  EXPECT_EQ(frames[3].bottom, 10);
  // After twelve steps left is 39 - 36 = 3 and right is 38 + 36 = 74, one column short on both
  // sides.
  EXPECT_EQ(frames[11].left, 3);
  EXPECT_EQ(frames[11].right, 74);
  const Frame& last = frames.back();
  EXPECT_EQ(std::vector<int>({last.top, last.left, last.bottom, last.right}),
            std::vector<int>({2, 2, 10, 75}));
}

TEST_F(WindowTest, NoExplodeDrawsOnceAndArgumentsAreWrittenBack) {
  // Style 7 is outside 0..4 and has to come back as 0.
  int16_t style = 7, explode = 0, shadow = -3;
  std::string title = "Title";
  WINDOW(2, 2, 10, 75, style, 14, 1, explode, shadow, 15, title, 0, 0);
  EXPECT_EQ(frames.size(), 1u);
  EXPECT_EQ(style, 0);
  EXPECT_EQ(explode, 0);
  EXPECT_EQ(shadow, 0);
  EXPECT_TRUE(title.empty());
  // Style 0: the frame cells are blanks in the window's colours.
  EXPECT_EQ(Text(1, 1, 4), " [Ti");
  // The bottom right corner of the frame, a blank that still carries the window's attribute.
  EXPECT_EQ(ScreenCharAt(11, 76), ' ');
  EXPECT_EQ(ScreenAttrAt(11, 76), 30);
  EXPECT_FALSE(ScreenCursorVisible());

  style = 2;
  explode = -1;
  shadow = 112;
  // The interior is two columns wide, so the limit is 2 - 3 = -1 and even one character does not
  // fit; the title is emptied all the same.
  title = "x";
  WINDOW(5, 5, 6, 6, style, 15, 4, explode, shadow, -1, title, 0, 0);
  EXPECT_EQ(style, 2);
  EXPECT_EQ(explode, 0);
  EXPECT_EQ(shadow, 0);
  EXPECT_TRUE(title.empty());
}

TEST_F(WindowTest, FrameCharactersOfEachStyle) {
  struct Case {
    int16_t style;
    uint8_t top_left, top, top_right, side, bottom_left, bottom_right;
  } cases[] = {{1, 218, 196, 191, 179, 192, 217},
               {2, 201, 205, 187, 186, 200, 188},
               {3, 214, 196, 183, 186, 211, 189},
               {4, 213, 205, 184, 179, 212, 190}};
  // Each style starts on a fresh screen, so no frame character of the one before can satisfy a
  // check.
  for (const Case& c : cases) {
    ScreenResetForTest(-1);
    DrawMain(0, 0, "", c.style);
    SCOPED_TRACE(c.style);
    EXPECT_EQ(ScreenCharAt(1, 1), c.top_left);
    EXPECT_EQ(ScreenCharAt(1, 40), c.top);
    EXPECT_EQ(ScreenCharAt(1, 76), c.top_right);
    EXPECT_EQ(ScreenCharAt(6, 1), c.side);
    EXPECT_EQ(ScreenCharAt(6, 76), c.side);
    EXPECT_EQ(ScreenCharAt(11, 1), c.bottom_left);
    // In these four styles the bottom line uses the same character as the top line.
    EXPECT_EQ(ScreenCharAt(11, 40), c.top);
    EXPECT_EQ(ScreenCharAt(11, 76), c.bottom_right);
    EXPECT_EQ(ScreenCharAt(6, 40), ' ');
    EXPECT_EQ(ScreenAttrAt(6, 40), 30);
    EXPECT_EQ(ScreenAttrAt(12, 40), 7);  // nothing below the frame without a shadow
  }
}

TEST_F(WindowTest, TitleShownOnlyWhenItFits) {
  // Interior width W = 74: a title of W - 3 = 71 characters fits.
  std::string fits(71, 'T');
  DrawMain(0, 0, fits);
  EXPECT_EQ(ScreenCharAt(1, 2), '[');
  EXPECT_EQ(Text(1, 3, 71), fits);
  // The brackets stand in columns 2 and 74 with the title in 3..73 between them.
  EXPECT_EQ(ScreenCharAt(1, 74), ']');
  EXPECT_EQ(ScreenCharAt(1, 75), 196);  // one frame character before the corner
  EXPECT_EQ(ScreenCharAt(1, 76), 191);
  EXPECT_EQ(ScreenAttrAt(1, 3), 31);  // title colour 15 on the frame's blue
  EXPECT_EQ(ScreenAttrAt(1, 2), 30);  // brackets keep the frame colours

  ScreenResetForTest(-1);
  DrawMain(0, 0, std::string(72, 'T'));
  // One character too many and the title is left out whole, not shortened: the top line is corner,
  // 74 line characters, corner.
  EXPECT_EQ(Text(1, 1, 76), "\xDA" + std::string(74, '\xC4') + "\xBF");
}

TEST_F(WindowTest, TitleColour) {
  struct Case {
    int16_t title_color;
    uint8_t attr;
  } cases[] = {{-1, 30}, {12, 28}, {79, 79}, {28, 156}};
  // -1 keeps the frame's 30, 12 becomes 16 + 12 = 28, 79 is used as it stands, and 28 adds blink:
  // 16 + 12 + 128 = 156.
  for (const Case& c : cases) {
    ScreenResetForTest(-1);
    DrawMain(0, 0, "Status", 1, c.title_color);
    EXPECT_EQ(ScreenAttrAt(1, 3), c.attr) << "title colour " << c.title_color;
    EXPECT_EQ(Text(1, 2, 8), "[Status]");
  }
}

// The first frame is six columns wide, too narrow for these 27 characters; they appear once the
// interior reaches 30 columns, in the fifth frame.
TEST_F(WindowTest, ExplodeEndsWithTheTitleShown) {
  DrawMain(-1, -3, "ZIP Duplicate DB Build 1.51");
  EXPECT_EQ(Text(1, 1, 31), "\xDA[ZIP Duplicate DB Build 1.51]\xC4");
  // The corner cell where the right and bottom shadow strips meet.
  EXPECT_EQ(ScreenAttrAt(12, 77), 8);
}

TEST_F(WindowTest, ShadowMinusThreeDarkensRightAndBelow) {
  DrawMain(0, -3);
  for (int row = 1; row <= 25; ++row) {
    for (int col = 1; col <= 80; ++col) {
      // The window is tested first and includes its frame. Beyond it the shadow covers columns
      // right + 2 and right + 3 on rows 2..12, and row 12 from left + 1 to right + 2.
      bool in_window = row <= 11 && col <= 76;
      bool right_strip = row >= 2 && row <= 12 && (col == 77 || col == 78);
      bool bottom_strip = row == 12 && col >= 3 && col <= 77;
      uint8_t expected = in_window ? 30 : (right_strip || bottom_strip) ? 8 : 7;
      ASSERT_EQ(ScreenAttrAt(row, col), expected) << "row " << row << " col " << col;
      if (!in_window) {
        // This kind of shadow changes colours alone, so the characters outside stay blank.
        ASSERT_EQ(ScreenCharAt(row, col), ' ');
      }
    }
  }
}

TEST_F(WindowTest, ShadowAttributeOnlyKindsLeaveCharacters) {
  struct Case {
    int16_t shadow;
    uint8_t attr;
  } cases[] = {{-1, 0}, {-2, 8}};
  for (const Case& c : cases) {
    ScreenResetForTest(-1);
    // Written before the window, in the row its bottom shadow will cover, to show that the
    // characters survive.
    VidPrint("ABCDEFGHIJ", 12, 1, 7, 0, 0);
    int16_t style = 1, explode = 0, shadow = c.shadow;
    std::string title;
    WINDOW(6, 5, 10, 20, style, 14, 1, explode, shadow, 15, title, 0, 0);
    SCOPED_TRACE(c.shadow);
    // Left strip: columns L-3, L-2 (2, 3) on rows T..B+1 (6..11); bottom strip:
    // row B+2 (12), columns L-3..R-1 (2..19).
    EXPECT_EQ(ScreenAttrAt(6, 2), c.attr);
    EXPECT_EQ(ScreenAttrAt(11, 3), c.attr);
    // This and the next check look just above and just left of the strip, where the colour must be
    // unchanged.
    EXPECT_EQ(ScreenAttrAt(5, 2), 7);
    EXPECT_EQ(ScreenAttrAt(6, 1), 7);
    EXPECT_EQ(ScreenAttrAt(12, 2), c.attr);
    EXPECT_EQ(ScreenAttrAt(12, 19), c.attr);
    EXPECT_EQ(ScreenAttrAt(12, 1), 7);
    EXPECT_EQ(ScreenAttrAt(12, 20), 7);
    EXPECT_EQ(Text(12, 1, 10), "ABCDEFGHIJ");
  }
}

TEST_F(WindowTest, PositiveShadowDrawsShadeLeftAndBelow) {
  DrawMain(0, 112);
  // Left strip: columns -1 and 0 fall before the screen's edge on rows 2..11
  // (the cells before column 1 are the end of the row above).
  EXPECT_EQ(ScreenCharAt(12, 1), 176);
  EXPECT_EQ(ScreenAttrAt(12, 1), 112);
  // The bottom row has 74 + 2 = 76 cells starting at column -1, so it ends at column 74, and
  // column 75 stays blank.
  EXPECT_EQ(ScreenCharAt(12, 74), 176);
  EXPECT_EQ(ScreenCharAt(12, 75), ' ');
  EXPECT_EQ(ScreenAttrAt(12, 75), 7);

  ScreenResetForTest(-1);
  int16_t style = 1, explode = 0, shadow = 112;
  std::string title;
  // Far enough from the left edge for the whole shadow to show: columns 7..8 on rows 6..9, then 11
  // + 2 = 13 cells on row 10, columns 7..19.
  WINDOW(6, 10, 8, 20, style, 14, 1, explode, shadow, 15, title, 0, 0);
  for (int row = 6; row <= 9; ++row) {
    EXPECT_EQ(Text(row, 7, 2), "\xB0\xB0") << row;
    EXPECT_EQ(ScreenAttrAt(row, 7), 112);
    EXPECT_EQ(ScreenCharAt(row, 6), ' ');
  }
  EXPECT_EQ(ScreenCharAt(5, 7), ' ');
  EXPECT_EQ(Text(10, 7, 13), std::string(13, '\xB0'));
  EXPECT_EQ(ScreenCharAt(10, 20), ' ');
}

TEST_F(WindowTest, UpsideDownRectangleEndsTheExplode) {
  int16_t style = 1, explode = -1, shadow = 0;
  std::string title;
  // The halves are negative (-4 columns, -2 rows), so growth starts at top 8, left 36, bottom 7,
  // right 34. No edge can move outward from there, and the loop ends after one frame.
  WINDOW(10, 40, 5, 30, style, 14, 1, explode, shadow, 15, title, 0, 0);
  EXPECT_GE(frames.size(), 1u);
  EXPECT_LE(frames.size(), 10u);
}

TEST_F(WindowTest, VidPrintWrapsAndDropsPastTheLastCell) {
  ScreenPutCell(25, 69, 'k', 0x21);
  // Eleven of the 40 characters fit in columns 70..80; the other 29 are dropped and do not
  // reappear at the top, as the sweep of rows 1..24 shows.
  VidPrint(std::string(40, 'x'), 25, 70, 0x1E, 0, 0);
  for (int col = 70; col <= 80; ++col) {
    EXPECT_EQ(ScreenCharAt(25, col), 'x');
    EXPECT_EQ(ScreenAttrAt(25, col), 0x1E);
  }
  EXPECT_EQ(ScreenCharAt(25, 69), 'k');
  EXPECT_EQ(ScreenAttrAt(25, 69), 0x21);
  for (int row = 1; row <= 24; ++row) {
    for (int col = 1; col <= 80; ++col) ASSERT_EQ(ScreenCharAt(row, col), ' ');
  }

  VidPrint("abcd", 3, 79, 0x1E, 0, 0);
  EXPECT_EQ(Text(3, 79, 2), "ab");
  EXPECT_EQ(Text(4, 1, 2), "cd");
  // Empty text touches no cell, not even the attribute at its start.
  VidPrint("", 5, 5, 0x4F, 0, 0);
  EXPECT_EQ(ScreenAttrAt(5, 5), 7);
}

TEST_F(WindowTest, VidPrintTextAndFillAttrWriteOnlyTheirOwnBytes) {
  VidPrint("hello", 4, 10, 0x1E, 0, 0);
  // Only the first two characters change, and they keep the colour that VidPrint gave them.
  VidPrintText("HE", 4, 10, 0, 0);
  EXPECT_EQ(Text(4, 10, 5), "HEllo");
  EXPECT_EQ(ScreenAttrAt(4, 10), 0x1E);
  FillAttr(4, 11, 5, 12, 0x4F, 0, 0);
  EXPECT_EQ(Text(4, 10, 5), "HEllo");
  EXPECT_EQ(ScreenAttrAt(4, 10), 0x1E);
  EXPECT_EQ(ScreenAttrAt(4, 11), 0x4F);
  EXPECT_EQ(ScreenAttrAt(5, 12), 0x4F);
  // The cells just right of and just below the filled rectangle keep the attribute of a fresh
  // screen.
  EXPECT_EQ(ScreenAttrAt(5, 13), 7);
  EXPECT_EQ(ScreenAttrAt(6, 11), 7);
}

}  // namespace
