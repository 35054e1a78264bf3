/*
 * Checks both text rules at their edges: bytes above 7Fh and a trailing tab stay, and blanks alone
 * give an empty string.
 */
#include "dostext.h"

#include <gtest/gtest.h>

namespace {

TEST(UpperCase, ChangesOnlyAsciiLetters) {
  EXPECT_EQ(UpperCase("c:\\bbs\\dl1\\abc-xyz_09 \x84\xE9"), "C:\\BBS\\DL1\\ABC-XYZ_09 \x84\xE9");
}

TEST(TrimTrailingBlanks, RemovesOnlyTrailingBlanks) {
  EXPECT_EQ(TrimTrailingBlanks("A B  "), "A B");
  EXPECT_EQ(TrimTrailingBlanks("   "), "");
  EXPECT_EQ(TrimTrailingBlanks("  A\t"), "  A\t");
}

}  // namespace
