#include "nested.h"

#include <gtest/gtest.h>

namespace {

TEST(NestedNames, ZipInAnyCaseIsExpanded) {
  EXPECT_TRUE(EndsWithZip("INNER.ZIP"));
  EXPECT_TRUE(EndsWithZip("SUB/DIR/INNER.ZIP"));
  EXPECT_TRUE(EndsWithZip("inner.zip"));
  EXPECT_TRUE(EndsWithZip("Inner.Zip"));
  EXPECT_FALSE(EndsWithZip("ZIP"));
  EXPECT_FALSE(EndsWithZip("INNER_ZIP"));
  EXPECT_FALSE(EndsWithZip("INNER.ZIPX"));
  EXPECT_TRUE(EndsWithZip(".ZIP"));
}

TEST(NestedNames, DirectoryPartIsStripped) {
  EXPECT_EQ(StripDirectoryPart("SUB/DIR/INNER.ZIP"), "INNER.ZIP");
  EXPECT_EQ(StripDirectoryPart("INNER.ZIP"), "INNER.ZIP");
  EXPECT_EQ(StripDirectoryPart("DIR/"), "");
  EXPECT_EQ(StripDirectoryPart("A\\B.ZIP"), "A\\B.ZIP");
}

TEST(NestedNames, NamesThatCouldLeaveTheTemporaryDirectoryAreRefused) {
  struct Case {
    std::string name;
    bool safe;
  } cases[] = {
      {"INNER.ZIP", true},
      {"A;touch PWNED;.ZIP", true},
      {"$(rm -rf x).ZIP", true},
      {"..", false},
      {".", false},
      {"", false},
      {"..\\..\\EVIL.ZIP", false},
      {"C:EVIL.ZIP", false},
      {"A\rB.ZIP", false},
      {"A\nB.ZIP", false},
      {std::string("A\0B.ZIP", 7), false},
  };
  for (const Case& c : cases) EXPECT_EQ(MemberNameIsSafe(c.name), c.safe) << c.name;
}

}  // namespace
