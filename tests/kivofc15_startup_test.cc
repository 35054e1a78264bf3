// The upload tester's start-up and its early ends: command lines it does not
// act on, a missing or short KIVO.CFG, indexes that cannot be opened, a
// database that the builder is writing, and another writer holding the
// database while an upload is to be recorded.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "dosserv.h"
#include "kivofc15_kit.h"

namespace {

using fc::Site;
using testkit::Exists;

bool FolderIsEmpty(const std::string& folder) {
  return std::filesystem::is_empty(std::filesystem::path(folder));
}

// A call the tester cannot act on is never a clean upload: status 1 and one
// line on standard error, nothing opened, nothing written.
TEST(TesterStartUp, CommandLinesItDoesNotActOnFailTheUpload) {
  Site site;
  site.Configure();
  site.Upload("UP.ZIP", {{"A.TXT", "a"}});
  testkit::WriteFile(site.work() + "/FILE.ARC", testkit::ReadFile(site.work() + "/UP.ZIP"));
  testkit::WriteFile(site.work() + "/TEXT.ZIP", "not an archive at all\n");
  ASSERT_EQ(mkfifo((site.work() + "/PIPE.ZIP").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((site.work() + "/FOLDER.ZIP").c_str(), 0700), 0);
  ASSERT_EQ(symlink("/dev/zero", (site.work() + "/ZERO.ZIP").c_str()), 0);
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"UPLOAD", "UP.ZIP"}, "The mode must be UPLOAD or TEST"},      // the mode first
      {{"UP.ZIP", "", "UPLOAD"}, "The mode must be UPLOAD or TEST"},  // two blanks
      {{"UP.ZIP", "CHECK"}, "The mode must be UPLOAD or TEST"},
      {{"UP.ZIP"}, "The mode must be UPLOAD or TEST"},
      {{}, "The mode must be UPLOAD or TEST"},
      {{"FILE.ARC", "UPLOAD"}, "The archive name must end in .ZIP"},
      {{"MISSING.ZIP", "UPLOAD"}, "File not found"},
      {{"PIPE.ZIP", "UPLOAD"}, "Not an ordinary file"},
      {{"FOLDER.ZIP", "UPLOAD"}, "Not an ordinary file"},
      {{"ZERO.ZIP", "UPLOAD"}, "Not an ordinary file"},
      {{"--label", "X.ZIP", "UP.ZIP"}, "Command line not understood"},
      {{"--label"}, "Command line not understood"},
      {{"--places", "UP.ZIP", "UPLOAD", "EXTRA"}, "Command line not understood"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    testkit::RunResult run = site.Run("KIVOFC15", c.args);
    EXPECT_EQ(run.status, 1) << shown << run.err;
    EXPECT_EQ(run.err.rfind(std::string("KIVOFC15: ") + c.says, 0), 0u) << shown << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << shown << run.err;
    EXPECT_NE(run.out.find("Upload test module 1.51"), std::string::npos) << shown << run.out;
    EXPECT_FALSE(Exists(site.path("report.txt"))) << shown;
    EXPECT_TRUE(FolderIsEmpty(site.db())) << shown;
  }
}

// Content that is no ZIP archive is found once the database is open: the
// report says so, and the upload is not tested.
TEST(TesterStartUp, AnUploadThatIsNoZipArchiveIsNotTested) {
  Site site;
  site.Configure();
  testkit::WriteFile(site.work() + "/TEXT.ZIP", "not an archive at all\n");
  testkit::RunResult run = site.Test("TEXT.ZIP");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.rfind("KIVOFC15: Not a ZIP archive: ", 0), 0u) << run.err;
  EXPECT_NE(site.Report().find("ZIP TEXT.ZIP NOT Processed!"), std::string::npos);
  EXPECT_FALSE(Exists(site.work() + "/PCBPASS.TXT"));
  EXPECT_TRUE(e2e::ReadRecords(site.db()).empty());
}

TEST(TesterStartUp, MissingConfigurationFailsTheUpload) {
  Site site;
  site.Upload("UP.ZIP", {{"A.TXT", "a"}});
  testkit::RunResult run = site.Test("UP.ZIP");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find(site.bin() + "/KIVO.CFG not found!!!"), std::string::npos) << run.out;
  EXPECT_TRUE(FolderIsEmpty(site.db()));
  EXPECT_FALSE(Exists(site.work() + "/PCBPASS.TXT"));
}

TEST(TesterStartUp, ShortConfigurationIsAFatalError) {
  Site site;
  site.WriteConfig({site.path("paths.lst"), site.db(), "N", "13", site.path("report.txt")});
  site.Upload("UP.ZIP", {{"A.TXT", "a"}});
  testkit::RunResult run = site.Test("UP.ZIP");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("KIVOFC15: Input past end of file"), std::string::npos) << run.err;
  EXPECT_FALSE(Exists(site.path("report.txt")));
}

TEST(TesterStartUp, EmptyDatabaseFolderIsCreatedAndNothingIsFound) {
  Site site;
  site.Configure();
  site.Upload("UP.ZIP", {{"A.TXT", "a"}, {"B.TXT", "b"}});
  testkit::RunResult run = site.Test("UP.ZIP");
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  for (const char* name : {"KIVO.NDX", "KIVO-BBA.NDX", "KIVO.DAT", "KIVO.PTH"}) {
    EXPECT_TRUE(Exists(site.db() + "/" + name)) << name;
  }
  EXPECT_EQ(e2e::ReadRecords(site.db()).size(), 2u);
}

// The index failure window waits for a key; a host gives none, and the tester
// ends at once with status 1 instead of passing the upload.
TEST(TesterStartUp, IndexThatCannotBeOpenedFailsTheUploadWithoutHanging) {
  struct Case {
    const char* what;
    std::string broken_file;  // made empty in the database folder
    bool missing_folder;
    const char* line;
  };
  const Case cases[] = {
      {"empty KIVO.NDX", "KIVO.NDX", false, "Invalid Btree file or work area"},
      {"empty KIVO-BBA.NDX", "KIVO-BBA.NDX", false, "Invalid Btree file or work area"},
      {"no database folder", "", true, "Cannot open or Create"},
  };
  for (const Case& c : cases) {
    Site site;
    site.Configure();
    if (c.missing_folder) {
      site.WriteConfig(
          {site.path("paths.lst"), site.path("nowhere"), "N", "13", site.path("report.txt"), "N"});
    } else {
      testkit::WriteFile(site.db() + "/" + c.broken_file, "");
    }
    site.Upload("UP.ZIP", {{"A.TXT", "a"}});
    testkit::RunResult run = site.Run("KIVOFC15", {"UP.ZIP", "UPLOAD"}, "", "", 30);
    EXPECT_EQ(run.status, 1) << c.what << run.err;
    EXPECT_NE(run.out.find("Critical Error in Btree Routines!!!"), std::string::npos) << c.what;
    EXPECT_NE(run.out.find(c.line), std::string::npos) << c.what << run.out;
    EXPECT_FALSE(Exists(site.path("report.txt"))) << c.what;
    EXPECT_FALSE(Exists(site.work() + "/PCBPASS.TXT")) << c.what;
  }
}

TEST(TesterStartUp, DatabaseBeingBuiltStopsTheTester) {
  Site site;
  site.Configure();
  site.BuildDatabase({{"OLD.ZIP", {{"OLD.TXT", "old"}}}});
  site.Upload("UP.ZIP", {{"COPY.TXT", "old"}});
  // The builder holds KIVO.DAT for read and write, denying both to others.
  DosHandle held = kNoHandle;
  ASSERT_EQ(DosOpen(site.db() + "/KIVO.DAT", DosAccess::kReadWrite, DosShare::kDenyBoth, held), 0);
  testkit::RunResult run = site.Test("UP.ZIP");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("KIVOFC15: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("KIVO.DAT"), std::string::npos) << run.err;
  EXPECT_FALSE(Exists(site.path("report.txt")));
  DosClose(held);

  run = site.Test("UP.ZIP");
  EXPECT_EQ(run.status, 3) << run.err << run.out;
}

TEST(TesterStartUp, RecordingWaitsForAnotherWriterToFinish) {
  Site site;
  site.Configure("50");
  site.BuildDatabase({{"OLD.ZIP", {{"OLD.TXT", "old"}}}});
  site.Upload("UP.ZIP", {{"NEW.TXT", "new"}});
  DosHandle writer = kNoHandle;
  ASSERT_EQ(DosOpen(site.db() + "/KIVO.NDX", DosAccess::kReadWrite, DosShare::kDenyNone, writer),
            0);
  ASSERT_EQ(DosLockWriter(writer, 1), 0);
  std::thread release([writer] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    DosUnlockWriter(writer);
  });
  testkit::RunResult run = site.Test("UP.ZIP");
  release.join();
  DosClose(writer);
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  std::vector<e2e::Record> records = e2e::ReadRecords(site.db());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].name, "NEW.TXT     ");
  EXPECT_EQ(e2e::ListIndex(site, site.db() + "/KIVO.NDX").size(), 2u);
}

// The index is damaged while the tester waits for the writer lock: reopening it
// fails, the window is shown, nothing is recorded and the verdict's status stays.
// Here a reader holds the database (as another tester's look-ups do): the
// tester's own look-ups share it, its recording waits for it.
TEST(TesterStartUp, IndexFailureWhileRecordingKeepsTheVerdictStatus) {
  Site site;
  site.Configure("51");
  site.BuildDatabase({{"OLD.ZIP", {{"OLD.TXT", "old"}}}});
  site.Upload("UP.ZIP", {{"COPY.TXT", "old"}, {"NEW.TXT", "new"}});
  DosHandle writer = kNoHandle;
  ASSERT_EQ(DosOpen(site.db() + "/KIVO.NDX", DosAccess::kReadWrite, DosShare::kDenyNone, writer),
            0);
  ASSERT_EQ(DosLockAgainstWriters(writer, 1), 0);
  testkit::RunResult run;
  std::thread tester([&] { run = site.Test("UP.ZIP"); });
  // The verdict is written before the recording asks for the lock.
  bool verdict_written = false;
  for (int i = 0; i < 600 && !verdict_written; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    verdict_written = Exists(site.path("report.txt")) &&
                      site.Report().find(" Upload Accepted") != std::string::npos;
  }
  EXPECT_TRUE(verdict_written);
  testkit::WriteFile(site.db() + "/KIVO.NDX", "");
  DosUnlockAgainstWriters(writer);
  tester.join();
  DosClose(writer);
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_NE(run.out.find("Invalid Btree file or work area"), std::string::npos) << run.out;
  EXPECT_EQ(e2e::ReadRecords(site.db()).size(), 1u);
  EXPECT_TRUE(Exists(site.work() + "/PCBPASS.TXT"));
}

}  // namespace
