/*
 * Draws message windows on the in-memory screen and checks cells, colours and key handling.
 * ScreenResetForTest gives each case a blank screen, either with no input or, through Typed, with
 * a pipe that holds the keys. ERRWIND then runs, and the tests read the cells back or poll for
 * keys left over. The expected positions follow from ERRWIND's centring, so a change there moves
 * them.
 */
#include "errwind.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "screen.h"

namespace {

std::string Text(int row, int col, int length) {
  std::string text;
  for (int c = col; c < col + length; ++c) text += static_cast<char>(ScreenCharAt(row, c));
  return text;
}

// Keys typed into a pipe that the screen reads; the writing end is closed, so
// the input ends after them.
class Typed {
 public:
  // The whole text is written before anything reads it, which works because a few bytes fit in the
  // pipe's buffer. The reset comes last, so the screen starts with its input complete.
  explicit Typed(const std::string& keys) {
    if (pipe(fds_) != 0) std::abort();
    if (write(fds_[1], keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) std::abort();
    close(fds_[1]);
    ScreenResetForTest(fds_[0]);
  }
  ~Typed() { close(fds_[0]); }

 private:
  int fds_[2];
};

TEST(ErrwindTest, OneShortLineSitsInTheMiddle) {
  ScreenResetForTest(-1);
  std::string title, keys;
  ERRWIND({"", "OK"}, title, 0, keys, 0, 0);
  // width 4: interior row 11, columns 37..40; frame rows 10 and 12, columns 36 and 41.
  EXPECT_EQ(Text(10, 36, 6), "\xC9\xCD\xCD\xCD\xCD\xBB");
  EXPECT_EQ(Text(11, 36, 6), "\xBA OK \xBA");
  EXPECT_EQ(Text(12, 36, 6), "\xC8\xCD\xCD\xCD\xCD\xBC");
  // 0x4F is background 4 in the high half and foreground 15 in the low half.
  for (int col = 36; col <= 41; ++col) EXPECT_EQ(ScreenAttrAt(11, col), 0x4F) << col;
  EXPECT_EQ(ScreenAttrAt(11, 35), 7);  // no shadow
  EXPECT_EQ(ScreenAttrAt(13, 37), 7);
}

TEST(ErrwindTest, ThreeLinesCentredAndAnEmptyLineStaysBlank) {
  ScreenResetForTest(-1);
  std::string title = "Index", keys;
  std::string longest(20, 'L');
  ERRWIND({"element 0 is not shown", "123456789", longest, ""}, title, 0, keys, 0, 0);
  EXPECT_TRUE(title.empty());
  // width 22: interior rows 10..12, columns 28..49; frame rows 9, 13, columns 27, 50.
  EXPECT_EQ(ScreenCharAt(9, 27), 201);
  EXPECT_EQ(ScreenCharAt(9, 50), 187);
  EXPECT_EQ(ScreenCharAt(13, 27), 200);
  EXPECT_EQ(ScreenCharAt(13, 50), 188);
  EXPECT_EQ(Text(9, 28, 7), "[Index]");
  // Of the 13 spare columns 6 go left and 7 right, so the text starts at 28 + 6.
  EXPECT_EQ(Text(10, 34, 9), "123456789");
  EXPECT_EQ(ScreenCharAt(10, 33), ' ');
  EXPECT_EQ(Text(11, 29, 20), longest);
  EXPECT_EQ(ScreenCharAt(11, 28), ' ');
  EXPECT_EQ(ScreenCharAt(11, 49), ' ');
  EXPECT_EQ(Text(12, 28, 22), std::string(22, ' '));
  EXPECT_EQ(ScreenAttrAt(12, 28), 0x4F);
  EXPECT_EQ(ScreenCharAt(8, 28), ' ');
}

TEST(ErrwindTest, WaitForOneOfAGivenSetOfKeys) {
  struct Case {
    std::string typed, allowed, result;
  } cases[] = {
      {"xq\x1b[21~y", "YN", "Y"},  // other characters and extended keys ignored
      {"n", "YN", "N"},            // lower case taken as upper case
      {"zz", "YN", ""},            // input ends without an allowed key
  };
  for (const Case& c : cases) {
    Typed typed(c.typed);
    std::string title, keys = c.allowed;
    // Any nonzero wait counts, -1 as well as 1.
    ERRWIND({"", "Continue?"}, title, -1, keys, 0, 0);
    EXPECT_EQ(keys, c.result) << "typed " << c.typed;
  }
}

TEST(ErrwindTest, WaitForAnyKeyConsumesOne) {
  Typed typed("ab");
  std::string title, keys;
  ERRWIND({"", "Press a key"}, title, 1, keys, 0, 0);
  EXPECT_TRUE(keys.empty());
  KeyPress next;
  // The a ended the wait; the b must still be there.
  ASSERT_TRUE(KeyPoll(next));
  EXPECT_EQ(next.ascii, 'b');
}

TEST(ErrwindTest, WaitZeroReturnsWithoutReadingKeys) {
  Typed typed("a");
  std::string title, keys = "A";
  ERRWIND({"", "x"}, title, 0, keys, 0, 0);
  // Unchanged, though the typed a would have matched.
  EXPECT_EQ(keys, "A");
  KeyPress next;
  EXPECT_TRUE(KeyPoll(next));
}

}  // namespace
