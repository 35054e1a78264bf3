// How the upload tester marks members: adverts before duplicates, both
// deletion switches, the allowed-duplicates list, nested archives, and member
// names holding control bytes.
#include <gtest/gtest.h>

#include <filesystem>

#include "kivofc15_kit.h"

namespace {

using e2e::CrLfLines;
using fc::Count;
using fc::Deleting;
using fc::Member;
using fc::Percent;
using fc::Site;
using testkit::Exists;

// Members are matched by content, not name: the tests upload these same bytes under other names,
// such as COPY.TXT for what OLD.ZIP holds as OLD.TXT, and still expect the duplicate mark.
const char kOld[] = "the old copy, already offered";
const char kOther[] = "another old file";
const char kKeep[] = "a third old file";
const char kAdvert[] = "Call our board at 555-0100!";

// Names come back in record order, so whatever an upload adds stands after the builder's records.
// A shorter name is padded with blanks to 12 characters, which comparisons must include.
std::vector<std::string> RecordNames(const Site& site) {
  std::vector<std::string> names;
  for (const e2e::Record& r : e2e::ReadRecords(site.db())) names.push_back(r.name);
  return names;
}

// Two runs of one upload against a threshold of 26. The first falls just below it and is recorded;
// that recording is what pushes the second run over it.
TEST(UploadMarks, BothSwitchesListTheAdvertThenTheDuplicateAndRecordTheRest) {
  Site site;
  site.Configure("26", "Y", "Y");
  // The advert is in the database too: the advert index wins.
  site.BuildDatabase({{"OLD.ZIP", {{"OLD.TXT", kOld}}}, {"ADS.ZIP", {{"BBS.AD", kAdvert}}}});
  // Were BBS.AD taken as a duplicate instead, the count would be 2 of 4, or 50 percent, and the
  // upload would be declined. As an advert it counts only towards the total.
  site.AddAdvert(fc::CrcText(kAdvert));
  site.Upload("UP.ZIP",
              {{"NEW1.TXT", "one"}, {"COPY.TXT", kOld}, {"BBS.AD", kAdvert}, {"NEW2.TXT", "two"}});
  size_t before = e2e::ReadRecords(site.db()).size();

  testkit::RunResult run = site.Test("UP.ZIP");
  ASSERT_EQ(run.status, 2) << run.err << run.out;  // 1 of 4 counted: 25 %
  // Adverts are listed before duplicates although COPY.TXT precedes BBS.AD in the archive; the
  // report's Deleting lines keep the same order.
  EXPECT_EQ(site.WorkFile("KIVO-DEL.LST"), "BBS.AD\r\nCOPY.TXT\r\n");
  // Kept in a variable because the report is appended to: its length later marks where the second
  // run's text begins.
  std::string first = CrLfLines({fc::kRule75, " Delete BBS Ads ACTIVE.", Deleting("BBS.AD"),
                                 " Delete Duplicate Members ACTIVE.", Deleting("COPY.TXT"),
                                 "UP.ZIP", Member("NEW1.TXT"),
                                 Member("DupCOPY.TXT", site.Label("OLD.ZIP")), Member("AdBBS.AD"),
                                 Member("NEW2.TXT"), Count(1, 4), Percent(25), " Upload Accepted"});
  EXPECT_EQ(site.Report(), first);
  std::vector<std::string> names = RecordNames(site);
  // Only the two unlisted members gain records; those listed for deletion are left out.
  ASSERT_EQ(names.size(), before + 2);
  EXPECT_EQ(names[before], "NEW1.TXT    ");
  EXPECT_EQ(names[before + 1], "NEW2.TXT    ");

  // The same upload again: the advert is "Ad" again, every other member "Dup".
  run = site.Test("UP.ZIP");
  // NEW1.TXT and NEW2.TXT now match the records of the first run, so 3 of 4 members, 75 percent,
  // are duplicates.
  ASSERT_EQ(run.status, 3) << run.err << run.out;
  EXPECT_EQ(
      site.Report().substr(first.size()),
      CrLfLines({fc::kRule75, " Delete BBS Ads ACTIVE.", Deleting("BBS.AD"),
                 " Delete Duplicate Members ACTIVE.", Deleting("NEW1.TXT"), Deleting("COPY.TXT"),
                 Deleting("NEW2.TXT"), "UP.ZIP", Member("DupNEW1.TXT", "UP.ZIP"),
                 Member("DupCOPY.TXT", site.Label("OLD.ZIP")), Member("AdBBS.AD"),
                 Member("DupNEW2.TXT", "UP.ZIP"), Count(3, 4), Percent(75), " Upload Declined."}));
  // The deletion list is appended to as well: two lines from the first run, then four from the
  // second.
  EXPECT_EQ(site.WorkFile("KIVO-DEL.LST"),
            "BBS.AD\r\nCOPY.TXT\r\nBBS.AD\r\nNEW1.TXT\r\nCOPY.TXT\r\nNEW2.TXT\r\n");
  // Declined: nothing more is recorded.
  EXPECT_EQ(RecordNames(site).size(), before + 2);
}

// OLD.ZIP supplies three known contents, so each test can clear some marks through KIVO.ADN and
// leave others. Advert deletion stays off by default.
void MakeAllowedSite(Site& site, const std::string& delete_dups) {
  site.Configure("13", delete_dups);
  site.BuildDatabase(
      {{"OLD.ZIP", {{"OLD.TXT", kOld}, {"OTHER.TXT", kOther}, {"KEEP.TXT", kKeep}}}});
}

TEST(UploadMarks, AllowedEntriesClearEveryMarkYetTheDeletionHeadingStays) {
  Site site;
  MakeAllowedSite(site, "Y");
  // The CRC entry clears COPY.TXT, whose name is not in the list. The name entry matches OTHER.TXT
  // despite its lower case and surrounding blanks. The bare # and the empty line must match
  // nothing.
  testkit::WriteFile(site.db() + "/KIVO.ADN",
                     e2e::CrLfLines({"#" + fc::CrcText(kOld), " other.txt   ", "#", ""}));
  site.Upload("UP.ZIP", {{"COPY.TXT", kOld}, {"OTHER.TXT", kOther}, {"FRESH.TXT", "fresh"}});

  testkit::RunResult run = site.Test("UP.ZIP");
  ASSERT_EQ(run.status, 2) << run.err << run.out;
  // With every mark cleared, a single closing line replaces the count and percentage lines.
  EXPECT_EQ(site.Report(), CrLfLines({fc::kRule75, " Delete Duplicate Members ACTIVE.", "UP.ZIP",
                                      Member("COPY.TXT"), Member("OTHER.TXT"), Member("FRESH.TXT"),
                                      " NO DUPLICATES - Upload Accepted"}));
  EXPECT_EQ(site.WorkFile("KIVO-DEL.LST"), "");
  EXPECT_EQ(RecordNames(site).size(), 3u + 3u);  // nothing was listed for deletion
}

TEST(UploadMarks, OnlyTheFirst256AllowedLinesCountAndMoreAreWarnedAbout) {
  Site site;
  MakeAllowedSite(site, "N");
  // Two real entries and the fillers FILLER2.TXT to FILLER255.TXT make exactly 256 lines.
  std::vector<std::string> lines = {" OTHER.TXT", " KEEP.TXT"};
  while (lines.size() < 256) lines.push_back(" FILLER" + std::to_string(lines.size()) + ".TXT");
  // If this entry were read, COPY.TXT would lose its Dup mark and the expected count of 2 would
  // drop to 1.
  lines.push_back("#" + fc::CrcText(kOld));  // line 257: never read
  testkit::WriteFile(site.db() + "/KIVO.ADN", e2e::CrLfLines(lines));
  // keep.txt is stored in lower case: the upper-case entry never matches it.
  site.Upload("UP.ZIP", {{"COPY.TXT", kOld}, {"OTHER.TXT", kOther}, {"keep.txt", kKeep}});

  testkit::RunResult run = site.Test("UP.ZIP");
  ASSERT_EQ(run.status, 3) << run.err << run.out;
  std::string old_zip = site.Label("OLD.ZIP");
  // OTHER.TXT loses its mark but still shows the archive holding the copy. 2 of 3 is 66.7 percent,
  // reported as 67, so the figure is rounded, not cut off.
  EXPECT_EQ(
      site.Report(),
      CrLfLines({fc::kRule75, " ****  WARNING - 256 MAXIMUM ALLOWED DUPLICATE FILENAMES SPECIFIED!",
                 " ****            YOU HAVE DEFINED MORE!  >256 NOT PROCESSED!", "UP.ZIP",
                 Member("DupCOPY.TXT", old_zip), Member("OTHER.TXT", old_zip),
                 Member("Dupkeep.txt", old_zip), Count(2, 3), Percent(67), " Upload Declined."}));

  // Exactly 256 lines: no warning.
  lines.pop_back();
  testkit::WriteFile(site.db() + "/KIVO.ADN", e2e::CrLfLines(lines));
  // The declined run recorded nothing, so the same two members are still duplicates. TEST mode
  // writes to KIVO-TST.OUT, which keeps the warning already in report.txt out of this check.
  ASSERT_EQ(site.Test("UP.ZIP", "TEST").status, 3);
  EXPECT_EQ(site.WorkFile("KIVO-TST.OUT").find("WARNING"), std::string::npos);
}

// Built outside the work folder and returned as bytes, so that it can serve as the content of an
// outer member. One inner member is known to the database, the other is new.
std::string InnerZip(const Site& site) {
  e2e::MakeZip(site.path("INNER.ZIP"), {{"INNER1.TXT", kOld}, {"INNER2.TXT", "inner two"}});
  return testkit::ReadFile(site.path("INNER.ZIP"));
}

TEST(UploadMarks, NestedArchivesAreExpandedUnderTheirBareNamesInAnyCase) {
  Site site;
  site.Configure("50");
  site.BuildDatabase({{"OLD.ZIP", {{"OLD.TXT", kOld}}}});
  std::string inner = InnerZip(site);
  site.Upload("UP.ZIP", {{"README.TXT", "read me"}, {"DIR/INNER.ZIP", inner}, {"low.zip", inner}});

  testkit::RunResult run = site.Test("UP.ZIP");
  ASSERT_EQ(run.status, 2) << run.err << run.out;
  // All outer members come first, then the contents of each nested archive in turn. The second
  // INNER2.TXT is unmarked although the same upload holds it twice. 2 of 7 is 28.6 percent, shown
  // as 29.
  EXPECT_EQ(site.Report(),
            CrLfLines({fc::kRule75, "UP.ZIP", Member("README.TXT"), Member("INNER.ZIP"),
                       Member("low.zip"), Member("DupINNER1.TXT", site.Label("OLD.ZIP")),
                       Member("INNER2.TXT"), Member("DupINNER1.TXT", site.Label("OLD.ZIP")),
                       Member("INNER2.TXT"), Count(2, 7), Percent(29), " Upload Accepted"}));
  EXPECT_FALSE(Exists(site.work() + "/KIVO.TMP"));
  std::vector<e2e::Record> records = e2e::ReadRecords(site.db());
  // One record from the builder plus all seven members: with duplicate deletion off, duplicates
  // are recorded too. Records 4 and 5 come from INNER.ZIP, 6 and 7 from low.zip.
  ASSERT_EQ(records.size(), 8u);
  EXPECT_EQ(records[2].name, "INNER.ZIP   ");
  EXPECT_EQ(records[2].label, "UP.ZIP");
  EXPECT_EQ(records[4].label, "(INNER.ZIP) UP.ZIP");
  EXPECT_EQ(records[5].label, "(INNER.ZIP) UP.ZIP");
  // The label keeps the name as stored.
  EXPECT_EQ(records[7].label, "(low.zip) UP.ZIP");
}

TEST(UploadMarks, NestedArchiveIsCheckedBesideAFileNamedLikeTheTemporaryFolder) {
  Site site;
  site.Configure("50");
  site.BuildDatabase({{"OLD.ZIP", {{"OLD.TXT", kOld}}}});
  site.Upload("UP.ZIP", {{"README.TXT", "read me"}, {"DIR/INNER.ZIP", InnerZip(site)}});
  testkit::WriteFile(site.work() + "/KIVO.TMP", "a file in the way");

  testkit::RunResult run = site.Test("UP.ZIP");
  ASSERT_EQ(run.status, 2) << run.err << run.out;
  EXPECT_EQ(site.Report(),
            CrLfLines({fc::kRule75, "UP.ZIP", Member("README.TXT"), Member("INNER.ZIP"),
                       Member("DupINNER1.TXT", site.Label("OLD.ZIP")), Member("INNER2.TXT"),
                       Count(1, 4), Percent(25), " Upload Accepted"}));
  EXPECT_EQ(site.WorkFile("KIVO.TMP"), "a file in the way");
  // The private folder made beside it is gone again.
  for (const auto& entry : std::filesystem::directory_iterator(site.work())) {
    // Searching backwards from position 0 can match only there, which makes this a prefix test.
    // The trailing dot keeps the plain file KIVO.TMP from matching.
    EXPECT_EQ(entry.path().filename().string().rfind("KIVO.TMP.", 0), std::string::npos)
        << entry.path();
  }
}

TEST(UploadMarks, ControlBytesInNamesNeverSplitALine) {
  Site site;
  site.Configure("51", "Y");
  site.BuildDatabase({{"OLD.ZIP", {{"OLD.TXT", kOld}}}});
  // The hex escape ends at the dot, which is no hex digit. Each of the three control bytes must
  // become one underscore, so CR LF gives two.
  const std::string evil = "EVIL\r\nNAME\x1a.TXT";
  const std::string odd = "NEW\rLINE.TXT";
  testkit::WriteFile(site.work() + "/UP.ZIP", fc::StoredZip({{evil, kOld}, {odd, "new"}}));

  testkit::RunResult run = site.Test("UP.ZIP");
  ASSERT_EQ(run.status, 2) << run.err << run.out;
  EXPECT_EQ(site.WorkFile("KIVO-DEL.LST"), "EVIL__NAME_.TXT\r\n");
  EXPECT_EQ(
      site.Report(),
      CrLfLines({fc::kRule75, " Delete Duplicate Members ACTIVE.", Deleting("EVIL__NAME_.TXT"),
                 "UP.ZIP", Member("DupEVIL__NAME_.TXT", site.Label("OLD.ZIP")),
                 Member("NEW_LINE.TXT"), Count(1, 2), Percent(50), " Upload Accepted"}));
  // This file shows the duplicate without the archive that holds its copy, unlike the report.
  EXPECT_EQ(
      site.WorkFile("PCBPASS.TXT"),
      CrLfLines({"", Member("DupEVIL__NAME_.TXT"), Member("NEW_LINE.TXT"), std::string(47, '-'),
                 Count(1, 2), Percent(50), "", " Upload Accepted,  Thanks @FIRST@!"}));
  EXPECT_EQ(run.out.find("EVIL\r"), std::string::npos);
  EXPECT_NE(run.out.find("EVIL__NAME_.TXT"), std::string::npos) << run.out;
  // The database keeps the name's own bytes.
  std::vector<std::string> names = RecordNames(site);
  // The builder's OLD.TXT and the new member only, as the duplicate was listed for deletion. The
  // odd name is exactly 12 bytes long, so it compares equal without padding.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[1], odd);
}

}  // namespace
