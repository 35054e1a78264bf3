/*
 * Pins down the exact text that the layout rules produce: word splitting, zone padding, number
 * format, percentage rounding and allowed-list matching. Most tests run a table of cases through
 * one function and print the failing input, so a new edge case needs just another row. Blanks are
 * spelled out as counted strings, because a column shifted by one is a failure here.
 */
#include "layout.h"

#include <gtest/gtest.h>

namespace {

TEST(CommandTail, SplitsAtSingleBlanksAfterUpperCasing) {
  struct Case {
    std::string tail;
    std::vector<std::string> words;
  };
  // A trailing blank meets the one SplitCommandTail adds, so "A.ZIP UPLOAD " ends in an empty
  // third word. The empty tail gives one empty word, not none, and of thirteen words the last two
  // are lost.
  const Case cases[] = {
      {"file.zip upload", {"FILE.ZIP", "UPLOAD"}},
      {"   A.ZIP TEST", {"A.ZIP", "TEST"}},
      {"A.ZIP  UPLOAD", {"A.ZIP", "", "UPLOAD"}},  // two blanks: an empty 2nd word
      {"A.ZIP UPLOAD ", {"A.ZIP", "UPLOAD", ""}},
      {"", {""}},
      {"1 2 3 4 5 6 7 8 9 10 11 12 13", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitCommandTail(c.tail), c.words) << c.tail;
}

TEST(CommandTail, TwoArgumentsAreTakenAsTheyStand) {
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> words;
  };
  // With two arguments neither inner nor outer blanks are touched. The empty middle argument of
  // three survives because joining leaves two blanks in a row, and no arguments at all join to an
  // empty tail, hence one empty word.
  const Case cases[] = {
      {{"/bbs/up loads/new.zip", "upload"}, {"/BBS/UP LOADS/NEW.ZIP", "UPLOAD"}},
      {{" A.ZIP", "TEST "}, {" A.ZIP", "TEST "}},
      {{"UPLOAD", "A.ZIP"}, {"UPLOAD", "A.ZIP"}},  // the mode first stays wrong
      // Any other count is a DOS command tail, split at blanks.
      {{"/bbs/up loads/new.zip upload"}, {"/BBS/UP", "LOADS/NEW.ZIP", "UPLOAD"}},
      {{"A.ZIP", "", "UPLOAD"}, {"A.ZIP", "", "UPLOAD"}},
      {{}, {""}},
  };
  for (const Case& c : cases) EXPECT_EQ(CommandWords(c.arguments), c.words) << c.arguments.size();
}

TEST(PrintZones, ItemsStartAtTheNextZoneWithAtLeastOneBlank) {
  std::string line(13, 'x');
  PadToNextZone(line);
  EXPECT_EQ(line.size(), 14u);
  PadToNextZone(line);  // already at a zone start: a whole zone more
  EXPECT_EQ(line.size(), 28u);
}

TEST(PrintZones, NumbersCarrySignPositionAndTrailingBlank) {
  EXPECT_EQ(NumberText(0), " 0 ");
  EXPECT_EQ(NumberText(25), " 25 ");
  EXPECT_EQ(NumberText(-7), "-7 ");
  // The lowest int32_t, whose digits cannot be had by negating it in 32 bits.
  EXPECT_EQ(NumberText(INT32_MIN), "-2147483648 ");
}

TEST(PrintZones, LinesOfTheReportAndHostFiles) {
  const std::string z1(14, ' ');
  EXPECT_EQ(MemberLine("", "FILE.TXT"), z1 + "FILE.TXT");
  EXPECT_EQ(MemberLine("Dup", "A.TXT", "C:\\DL\\X.ZIP"), z1 + "DupA.TXTC:\\DL\\X.ZIP");
  // 3 duplicates of 12, 25 %: the worked example, columns counted from 1.
  std::string count = CountLine(3, 12);
  // The 12 blanks are the trailing one of NumberText and 11 of padding. The 24-character text then
  // ends at 38, so 4 blanks reach the zone at 42, and " 12" with its 11 blanks ends at 56.
  EXPECT_EQ(count, " 3" + std::string(12, ' ') + "Duplicate file(s) out of" + std::string(4, ' ') +
                       " 12" + std::string(11, ' ') + "Total Files");
  EXPECT_EQ(count.find("Total Files"), 56u);
  EXPECT_EQ(PercentageLine(25),
            " 25" + std::string(11, ' ') + "% Duplication of existing BBS files");
  // One of the 5 blanks belongs to the " Deleting " text itself, which is 10 long; the other 4 are
  // padding up to 14.
  EXPECT_EQ(DeletionLine("AD.TXT"), " Deleting" + std::string(5, ' ') + "AD.TXT");
  // The widest counts still leave the text in the second zone.
  EXPECT_EQ(CountLine(-2147483647, 1).find("Duplicate"), 14u);
}

TEST(Percentage, RoundsHalvesToEven) {
  struct Case {
    int32_t duplicates, members;
    int16_t percentage;
  };
  // The halves show the rule: 12.5 goes down to 12, 37.5 up to 38 and 62.5 down to 62. One
  // duplicate in 800 is 0.125 %, so a percentage of 0 does not mean that there were no duplicates.
  const Case cases[] = {{1, 8, 12}, {3, 8, 38}, {5, 8, 62},  {1, 2, 50},
                        {1, 3, 33}, {2, 3, 67}, {8, 8, 100}, {1, 800, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(DuplicationPercentage(c.duplicates, c.members), c.percentage)
        << c.duplicates << " of " << c.members;
  }
}

TEST(AllowedList, MarkerCharacterSelectsTheComparedColumn) {
  struct Case {
    std::string entry;
    bool matches;
  };
  const std::string crc = "1A2B3C4D";
  const std::string name = "FILE_ID.DIZ";
  // In "FILE_ID.DIZ" the F is taken as the marker, which leaves "ILE_ID.DIZ" to compare.
  // "#FILE_ID.DIZ" and " 1A2B3C4D" hold right values under the wrong marker, so each is compared
  // with the other column and fails.
  const Case cases[] = {
      {"#1A2B3C4D", true},
      {" FILE_ID.DIZ", true},
      {"*FILE_ID.DIZ", true},
      {"FILE_ID.DIZ", false},  // the first character is always the marker
      {"#1A2B3C4E", false},
      {"#FILE_ID.DIZ", false},
      {" 1A2B3C4D", false},
      {"", false},
      {"#", false},
      {" ", false},
      {" FILE_ID.DIZ  ", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AllowedEntryMatches(c.entry, crc, name), c.matches) << '"' << c.entry << '"';
  }
  // The member's name is trimmed as well as the entry, but its case counts: upper-casing is left
  // to the caller.
  EXPECT_TRUE(AllowedEntryMatches(" NAME.TXT", crc, "NAME.TXT  "));
  EXPECT_FALSE(AllowedEntryMatches(" NAME.TXT", crc, "name.txt"));
}

}  // namespace
