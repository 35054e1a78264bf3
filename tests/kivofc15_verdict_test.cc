// The upload tester run as a BBS host runs it (no terminal, no keyboard) on a
// database the real builder made: the three verdicts, the host files, the
// report, test mode and the recording of the upload.
#include <gtest/gtest.h>

#include "kivofc15_kit.h"

namespace {

using e2e::CrLfLines;
using fc::Count;
using fc::Member;
using fc::Percent;
using fc::Site;
using testkit::Exists;

// Tests offer this content again as COPY.TXT, while the database knows it as OLD.TXT, so a hit
// must come from the content and not from the name.
const char kOldContent[] = "the old copy, already offered";

// A site whose database holds OLD.TXT of OLD.ZIP.
void MakeSite(Site& site, const std::string& threshold, const std::string& dups = "N",
              const std::string& ads = "N") {
  site.Configure(threshold, dups, ads);
  site.BuildDatabase({{"OLD.ZIP", {{"OLD.TXT", kOldContent}}}});
}

fc::Members EightWithOneCopy() {
  fc::Members members;
  for (int i = 1; i <= 7; ++i) {
    members.push_back({"NEW" + std::to_string(i) + ".TXT", "fresh " + std::to_string(i)});
  }
  // Inserting at index 3 puts the copy between NEW3.TXT and NEW4.TXT, so the expected listings
  // also check that a duplicate keeps its place among fresh members.
  members.insert(members.begin() + 3, {"COPY.TXT", kOldContent});
  return members;
}

// One copy in eight is 12.5 percent, which the files show as 12. That is below the threshold of
// 13, so the upload is accepted with status 2.
TEST(UploadVerdict, OneCopyInEightIsAcceptedWithItsHostFileAndReport) {
  Site site;
  MakeSite(site, "13");
  site.Upload("UP.ZIP", EightWithOneCopy());
  // The comparison of the whole file further down fails if any of this old text survives, so the
  // run must replace the file and not append to it.
  testkit::WriteFile(site.work() + "/PCBPASS.TXT", "left from an earlier run\r\n");

  testkit::RunResult run = site.Test("UP.ZIP");
  ASSERT_EQ(run.status, 2) << run.err << run.out;

  std::vector<std::string> members;
  std::vector<std::string> with_paths;
  // Builds both expected listings from the same members. They differ only for the copy: the report
  // names the archive that already holds it, the host file does not.
  for (const auto& [name, content] : EightWithOneCopy()) {
    bool copy = name == "COPY.TXT";
    members.push_back(Member((copy ? "Dup" : "") + name));
    with_paths.push_back(Member((copy ? "Dup" : "") + name, copy ? site.Label("OLD.ZIP") : ""));
  }
  std::vector<std::string> pass = {""};
  pass.insert(pass.end(), members.begin(), members.end());
  pass.insert(pass.end(), {std::string(47, '-'), Count(1, 8), Percent(12), "",
                           " Upload Accepted,  Thanks @FIRST@!"});
  EXPECT_EQ(site.WorkFile("PCBPASS.TXT"), CrLfLines(pass));
  EXPECT_FALSE(Exists(site.work() + "/PCBFAIL.TXT"));

  std::vector<std::string> report = {fc::kRule75, "UP.ZIP"};
  report.insert(report.end(), with_paths.begin(), with_paths.end());
  report.insert(report.end(), {Count(1, 8), Percent(12), " Upload Accepted"});
  EXPECT_EQ(site.Report(), CrLfLines(report));
  EXPECT_FALSE(Exists(site.work() + "/KIVO-DEL.LST"));
  EXPECT_FALSE(Exists(site.work() + "/KIVO.TMP"));
}

// One copy in two is exactly 50 percent, so this pins the boundary: reaching the threshold already
// declines, with status 3.
TEST(UploadVerdict, HalfCopiedAtThresholdFiftyIsDeclined) {
  Site site;
  MakeSite(site, "50");
  site.Upload("UP.ZIP", {{"COPY.TXT", kOldContent}, {"NEW.TXT", "new"}});
  testkit::WriteFile(site.work() + "/PCBPASS.TXT", "left from an earlier run\r\n");

  testkit::RunResult run = site.Test("UP.ZIP");
  ASSERT_EQ(run.status, 3) << run.err << run.out;
  EXPECT_EQ(site.WorkFile("PCBFAIL.TXT"),
            CrLfLines({"", Member("DupCOPY.TXT"), Member("NEW.TXT"), std::string(47, '-'),
                       Count(1, 2), Percent(50), "", " Sorry @FIRST@,  Upload Declined. "}));
  // A declined upload must also remove the PCBPASS.TXT of an earlier run, or the host would find
  // both verdicts side by side.
  EXPECT_FALSE(Exists(site.work() + "/PCBPASS.TXT"));
  EXPECT_EQ(site.Report(),
            CrLfLines({fc::kRule75, "UP.ZIP", Member("DupCOPY.TXT", site.Label("OLD.ZIP")),
                       Member("NEW.TXT"), Count(1, 2), Percent(50), " Upload Declined."}));
}

TEST(UploadVerdict, NoDuplicatesLeavesTheHostFilesAlone) {
  Site site;
  MakeSite(site, "13");
  site.Upload("UP.ZIP", {{"A.TXT", "a"}, {"B.TXT", "b"}});
  testkit::WriteFile(site.work() + "/PCBPASS.TXT", "pass before\r\n");
  testkit::WriteFile(site.work() + "/PCBFAIL.TXT", "fail before\r\n");

  testkit::RunResult run = site.Test("UP.ZIP");
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  EXPECT_EQ(site.Report(), CrLfLines({fc::kRule75, "UP.ZIP", Member("A.TXT"), Member("B.TXT"),
                                      " NO DUPLICATES - Upload Accepted"}));
  EXPECT_EQ(site.WorkFile("PCBPASS.TXT"), "pass before\r\n");
  EXPECT_EQ(site.WorkFile("PCBFAIL.TXT"), "fail before\r\n");

  // The members were recorded: a second run finds both and appends its own block.
  ASSERT_EQ(site.Test("UP.ZIP").status, 3);
  // The first block must still open the report unchanged, and the next rule line must start
  // exactly where that block ends, with nothing lost or added between the two runs.
  std::string first = CrLfLines({fc::kRule75, "UP.ZIP", Member("A.TXT"), Member("B.TXT"),
                                 " NO DUPLICATES - Upload Accepted"});
  std::string report = site.Report();
  EXPECT_EQ(report.substr(0, first.size()), first);
  EXPECT_EQ(report.find(fc::kRule75, first.size()), first.size());
}

// One copy among three members is 33 percent, under the threshold of 50, hence status 2. The empty
// member counts here although it is not recorded: one in two would be 50 percent and declined.
TEST(UploadVerdict, UploadModeRecordsEveryMemberWithTodayAndTheUploadName) {
  Site site;
  MakeSite(site, "50");
  testkit::MakeDirs(site.work() + "/up");
  e2e::MakeZip(site.work() + "/up/new.zip",
               {{"COPY.TXT", kOldContent}, {"DIR/LONGFILENAME.TXT", "long"}, {"EMPTY.TXT", ""}});
  // Lower case on the command line: the tail is upper-cased, the name found anyway.
  testkit::RunResult run = site.Run("KIVOFC15", {"up/new.zip", "upload"});
  ASSERT_EQ(run.status, 2) << run.err << run.out;

  std::vector<e2e::Record> records = e2e::ReadRecords(site.db());
  ASSERT_EQ(records.size(), 3u);  // OLD.TXT, then the two members with a CRC
  EXPECT_EQ(records[1].name, "COPY.TXT    ");
  // The name field is 12 characters wide: COPY.TXT is padded with blanks, while
  // DIR/LONGFILENAME.TXT keeps its folder and is cut after LONGFILE.
  EXPECT_EQ(records[2].name, "DIR/LONGFILE");
  // Starts at 1 because record 0 is the builder's OLD.TXT, which carries the label of its own
  // archive.
  for (size_t r = 1; r < 3; ++r) {
    EXPECT_EQ(records[r].label, "UP/NEW.ZIP");
    EXPECT_EQ(records[r].archive_date, fc::TodayMmDdYy());
    EXPECT_EQ(records[r].member_date.size(), 6u);
  }
  EXPECT_EQ(records[1].crc, fc::CrcText(kOldContent));
  auto keys = e2e::ListIndex(site, site.db() + "/KIVO.NDX");
  ASSERT_EQ(keys.size(), 3u);
  // A key begins with the eight CRC characters, and its data is a record number counted from 1, so
  // data 1 means records[0]. OLD.TXT and COPY.TXT share a CRC, yet each needs its own entry.
  for (const auto& [key, data] : keys) {
    EXPECT_EQ(key.substr(0, 8), records[static_cast<size_t>(data - 1)].crc) << key;
  }
}

TEST(UploadVerdict, TestModeWritesOnlyItsOwnReportAndTheDeletionList) {
  Site site;
  MakeSite(site, "50", /*dups=*/"Y");
  site.Upload("UP.ZIP", {{"COPY.TXT", kOldContent}, {"NEW.TXT", "new"}});
  testkit::WriteFile(site.work() + "/PCBPASS.TXT", "pass before\r\n");
  // Taken after the build and just before the run, so the byte comparisons at the end catch any
  // write to the database in test mode.
  std::string ndx = testkit::ReadFile(site.db() + "/KIVO.NDX");
  std::string dat = testkit::ReadFile(site.db() + "/KIVO.DAT");
  std::string pth = testkit::ReadFile(site.db() + "/KIVO.PTH");

  testkit::RunResult run = site.Test("UP.ZIP", "TEST");
  ASSERT_EQ(run.status, 3) << run.err << run.out;
  EXPECT_FALSE(Exists(site.path("report.txt")));
  // The deletion lines stand before the upload's name because members are deleted, or listed for
  // it, ahead of the report's listing.
  EXPECT_EQ(site.WorkFile("KIVO-TST.OUT"),
            CrLfLines({fc::kRule75, " Delete Duplicate Members ACTIVE.", fc::Deleting("COPY.TXT"),
                       "UP.ZIP", Member("DupCOPY.TXT", site.Label("OLD.ZIP")), Member("NEW.TXT"),
                       Count(1, 2), Percent(50), " Upload Declined."}));
  EXPECT_EQ(site.WorkFile("KIVO-DEL.LST"), "COPY.TXT\r\n");
  EXPECT_EQ(site.WorkFile("PCBPASS.TXT"), "pass before\r\n");
  EXPECT_FALSE(Exists(site.work() + "/PCBFAIL.TXT"));
  EXPECT_EQ(testkit::ReadFile(site.db() + "/KIVO.NDX"), ndx);
  EXPECT_EQ(testkit::ReadFile(site.db() + "/KIVO.DAT"), dat);
  EXPECT_EQ(testkit::ReadFile(site.db() + "/KIVO.PTH"), pth);
}

TEST(UploadVerdict, ResultFileThatCannotBeOpenedStopsWithAFileError) {
  struct Case {
    const char* in_the_way;  // a folder of this name stands in the working folder
    const char* threshold;
  };
  // One copy in two gives 50 percent: threshold 50 declines and leads to PCBFAIL.TXT, threshold 90
  // accepts and leads to PCBPASS.TXT. KIVO-DEL.LST comes into play because duplicate deletion is
  // switched on.
  const Case cases[] = {{"KIVO-DEL.LST", "50"}, {"PCBFAIL.TXT", "50"}, {"PCBPASS.TXT", "90"}};
  for (const Case& c : cases) {
    Site site;
    MakeSite(site, c.threshold, /*dups=*/"Y");
    site.Upload("UP.ZIP", {{"COPY.TXT", kOldContent}, {"NEW.TXT", "new"}});
    // The inner folder x keeps the obstacle from being empty, so a plain remove cannot clear it
    // away before the file is opened.
    testkit::MakeDirs(site.work() + "/" + c.in_the_way + "/x");
    testkit::RunResult run = site.Test("UP.ZIP");
    EXPECT_EQ(run.status, 1) << c.in_the_way;
    EXPECT_NE(run.err.find(std::string("KIVOFC15: ")), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.in_the_way), std::string::npos) << run.err;
    // Both verdict lines contain "Upload", whereas the listed name UP.ZIP does not match it, so
    // this shows that the run stopped before reporting a verdict.
    EXPECT_EQ(site.Report().find("Upload"), std::string::npos) << c.in_the_way;
  }
}

}  // namespace
