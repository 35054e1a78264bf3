/*
 * Draws the build status, processing, phase and hot-key output, then reads characters and
 * attributes back from the screen layer to check position, blanking and colour. The fixture resets
 * the screen and fills the same counters before each test. The hot-key test replaces the keyboard
 * with a pipe holding prepared key bytes.
 */
#include "buildscreen.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "screen.h"

namespace {

// Blanks are returned like other characters, so an expectation can also prove that cells are
// empty.
std::string TextAt(int row, int col, int length) {
  std::string text;
  for (int c = col; c < col + length; ++c) text += static_cast<char>(ScreenCharAt(row, c));
  return text;
}

class BuildScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ScreenStart(ScreenUse::kWindows);
    ScreenResetForTest(-1);
    counters_.start = "09:15:02";
    counters_.zips = 12;
    // A negative count shows the sign taking the place of the leading blank: "Members:-3" beside
    // "ZIPS: 12".
    counters_.members = -3;
    counters_.sharing = true;
  }
  BuildCounters counters_;
};

TEST_F(BuildScreenTest, StatusWindowLinesSitAtTheirColumns) {
  ShowBuildStatus(counters_);
  EXPECT_EQ(TextAt(19, 1, 20), "\xDA[KVX Build Status]\xC4");
  EXPECT_EQ(TextAt(21, 3, 5), "Share");
  EXPECT_EQ(TextAt(21, 12, 8), "ZIPS: 12");
  EXPECT_EQ(TextAt(21, 26, 14), "Start:09:15:02");
  EXPECT_EQ(TextAt(21, 44, 10), "Members:-3");
  EXPECT_EQ(TextAt(21, 63, 9), "PDupes: 0");
  EXPECT_EQ(TextAt(22, 25, 7), "       ") << "no Finish line before the end";
  EXPECT_EQ(TextAt(20, 3, 10), "          ") << "no Unindexed line while it is 0";
}

TEST_F(BuildScreenTest, FinishAndUnindexedAppearWhenThereIsSomethingToSay) {
  counters_.finish = "10:00:00";
  counters_.unindexed = 3;
  counters_.sharing = false;
  ShowBuildStatus(counters_);
  EXPECT_EQ(TextAt(22, 25, 15), "Finish:10:00:00");
  EXPECT_EQ(TextAt(20, 3, 12), "Unindexed: 3");
  EXPECT_EQ(TextAt(21, 3, 7), "NoShare");
}

TEST_F(BuildScreenTest, ProcessingRowsBlankWhatWasThere) {
  // The longer name and count go first, so whatever the second call failed to blank would show.
  ShowProcessing("/bbs/files/dl1/A-VERY-LONG-ARCHIVE-NAME.ZIP", 801);
  ShowProcessing("/bbs/dl2/B.ZIP", 0);
  EXPECT_EQ(TextAt(8, 5, 30), "Processing: /bbs/dl2/B.ZIP    ");
  EXPECT_EQ(TextAt(9, 5, 20), " 0  Files in ZIP    ");
}

TEST_F(BuildScreenTest, PhaseWordsAreRedOnWhiteAndLeaveTheCursorOnTheNextRow) {
  ShowPhase("Indexing", 6, 34);
  EXPECT_EQ(TextAt(6, 34, 8), "Indexing");
  EXPECT_EQ(ScreenAttrAt(6, 34), 0x74);
  EXPECT_EQ(ConsoleRow(), 7);
  EXPECT_EQ(ConsoleColumn(), 1);
  ErasePhase(9, 6, 34);
  EXPECT_EQ(TextAt(6, 34, 9), "         ");
  EXPECT_EQ(ScreenAttrAt(6, 34), 0x1E);
}

int aborts = 0;
void CountAbort() { ++aborts; }

TEST_F(BuildScreenTest, ArmedKeysShowTheCountersAndAbort) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string keys = "x\x1bOP\x1b[21~";  // a letter, F1, F10
  ASSERT_EQ(write(fds[1], keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  // With the write end closed, the drained pipe reads as end of input, so the second CheckHotKeys
  // cannot wait for more bytes.
  close(fds[1]);
  ScreenResetForTest(fds[0]);
  ArmHotKeys(counters_, CountAbort);
  aborts = 0;
  CheckHotKeys();
  EXPECT_EQ(TextAt(21, 12, 8), "ZIPS: 12") << "F1 showed the armed counters";
  EXPECT_EQ(aborts, 1) << "F10 ran the abort once";
  CheckHotKeys();  // no key left
  EXPECT_EQ(aborts, 1);
  close(fds[0]);
}

}  // namespace
