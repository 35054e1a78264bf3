// The builder's start-up: KIVO.CFG, the path list, and the archive search, run
// as a sysop runs the builder (standard output to a file or pipe).
#include <gtest/gtest.h>

#include <set>

#include "e2ekit.h"

namespace {

using e2e::Installation;
using testkit::Exists;
using testkit::WriteFile;

bool AnyDatabaseFile(const Installation& site) {
  return Exists(site.db() + "/KIVO.NDX") || Exists(site.db() + "/KIVO.DAT") ||
         Exists(site.db() + "/KIVO.PTH");
}

TEST(BuilderStartUp, DosStylePathListFindsArchivesIgnoringCase) {
  Installation site;
  std::string area = site.path("area/dl1");
  testkit::MakeDirs(area);
  testkit::MakeDirs(area + "/x.zip");  // a directory is never an archive
  e2e::MakeZip(area + "/a.zip", {{"ONE.TXT", "one"}});
  e2e::MakeZip(area + "/B.ZIP", {{"TWO.TXT", "two"}});
  WriteFile(area + "/notes.txt", "not an archive");
  // The path list as a DOS sysop writes it: drive, backslashes, upper case.
  std::string dos_area = "C:" + site.root() + "/AREA/DL1/";
  for (char& c : dos_area) c = c == '/' ? '\\' : c;
  WriteFile(site.path("paths.lst"), dos_area + "\r\n");
  site.WriteConfig({site.path("paths.lst"), site.db()}, /*lf_only=*/true);

  testkit::RunResult run = site.Run("KIVODB15");
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<e2e::Record> records = e2e::ReadRecords(site.db());
  ASSERT_EQ(records.size(), 2u);
  std::set<std::string> labels = {records[0].label, records[1].label};
  EXPECT_EQ(labels, (std::set<std::string>{dos_area + "a.zip", dos_area + "B.ZIP"}));
}

TEST(BuilderStartUp, MissingConfigurationEndsWithItsLine) {
  Installation site;
  testkit::RunResult run = site.Run("KIVODB15");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "KIVODB15: File not found: " + site.bin() + "/KIVO.CFG\n");
  EXPECT_NE(run.out.find(site.bin() + "/KIVO.CFG not found!!!"), std::string::npos) << run.out;
  EXPECT_FALSE(AnyDatabaseFile(site));
  // The final screen follows: the main window's title is on it.
  EXPECT_NE(run.out.find("ZIP Duplicate DB Build 1.51"), std::string::npos);
}

TEST(BuilderStartUp, ShortConfigurationIsAFatalError) {
  Installation site;
  site.WriteConfig({site.path("paths.lst")});
  testkit::RunResult run = site.Run("KIVODB15");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("KIVODB15: Input past end of file"), std::string::npos) << run.err;
  EXPECT_FALSE(AnyDatabaseFile(site));
}

TEST(BuilderStartUp, MissingPathListIsFileNotFound) {
  Installation site;
  site.WriteConfig({site.path("nowhere.lst"), site.db()});
  testkit::RunResult run = site.Run("KIVODB15");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("KIVODB15: File not found: " + site.path("nowhere.lst")),
            std::string::npos)
      << run.err;
}

// A file error names the file as the host has it: the database folder written
// DOS-style in KIVO.CFG, the record file found in its own case on disk.
TEST(BuilderStartUp, FileErrorNamesTheHostFileAsFound) {
  Installation site;
  WriteFile(site.path("paths.lst"), "");
  testkit::MakeDirs(site.db() + "/kivo.dat");  // a folder: the builder cannot open it
  std::string dos_db = "C:" + site.root() + "/DB";
  for (char& c : dos_db) c = c == '/' ? '\\' : c;
  site.WriteConfig({site.path("paths.lst"), dos_db});
  testkit::RunResult run = site.Run("KIVODB15");
  EXPECT_EQ(run.status, 1);
  // The host's own reason follows the name.
  EXPECT_EQ(run.err, "KIVODB15: Access denied: " + site.db() + "/kivo.dat (Is a directory)\n");
}

TEST(BuilderStartUp, EmptyPathListEndsNormallyWithZeroCounts) {
  Installation site;
  WriteFile(site.path("paths.lst"), "");
  site.WriteConfig({site.path("paths.lst"), site.db()});
  testkit::RunResult run = site.Run("KIVODB15");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("ZIPS: 0"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Members: 0"), std::string::npos);
  EXPECT_NE(run.out.find("PDupes: 0"), std::string::npos);
  EXPECT_NE(run.out.find("Finish:"), std::string::npos);
  EXPECT_NE(run.out.find("Initializing"), std::string::npos);
  EXPECT_EQ(testkit::FileSize(site.db() + "/KIVO.NDX"), 16);
  // Standard output is a file here: the final screen as 25 text lines.
  EXPECT_EQ(e2e::ScreenLinesOf(run.out).size(), 25u) << run.out;
}

TEST(BuilderStartUp, TooLongPathListFailsAndLeavesNoDatabaseFile) {
  Installation site;
  std::string lines;
  for (int i = 0; i < 1000; ++i) lines += site.path("area/") + "\r\n";
  WriteFile(site.path("paths.lst"), lines);
  site.WriteConfig({site.path("paths.lst"), site.db()});
  testkit::RunResult run = site.Run("KIVODB15");
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.err, "KIVODB15: More than 999 download paths: " + site.path("paths.lst") + "\n");
  EXPECT_NE(run.out.find("The maximum of 999 download paths has been exceeded"), std::string::npos)
      << run.out;
  EXPECT_FALSE(AnyDatabaseFile(site));
}

TEST(BuilderStartUp, IndexFailuresShowTheWindowThenTheStatusWindow) {
  struct Case {
    bool make_empty_index;
    std::string line2, line4, reason;
  } cases[] = {
      {false, "Cannot open or Create", "Please contact Halvek", " (No such file or directory)"},
      {true, "Invalid Btree file or work area", "Please contact Halvek", ""},
  };
  for (const Case& c : cases) {
    Installation site;
    WriteFile(site.path("paths.lst"), "");
    std::string db = c.make_empty_index ? site.db() : site.path("no/such/folder");
    if (c.make_empty_index) WriteFile(site.db() + "/KIVO.NDX", "");
    site.WriteConfig({site.path("paths.lst"), db});
    testkit::RunResult run = site.Run("KIVODB15", {}, "", "", 30);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, "KIVODB15: " + c.line2 + ": " + db + "/KIVO.NDX" + c.reason + "\n");
    EXPECT_NE(run.out.find("Critical Error in Btree Routines!!!"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(c.line2), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(c.line4), std::string::npos);
    EXPECT_NE(run.out.find("KVX Build Status"), std::string::npos);
    EXPECT_NE(run.out.find("Finish:"), std::string::npos);
  }
}

}  // namespace
