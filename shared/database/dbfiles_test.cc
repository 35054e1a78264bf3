/*
 * Runs the database functions against real files in temporary folders and checks returned values,
 * handles and what is left on disk. Name forming, the fatal report and the presence check are
 * tested on their own. The other tests share a fixture whose Database starts with nothing open:
 * each test opens the files it needs, and the teardown closes whatever is still held. Together
 * they follow a program's path from opening, through the writer's turn and adding members, to a
 * close that may be repeated.
 */
#include "dbfiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "fatal.h"
#include "testkit.h"
#include "writerlock.h"

namespace {

// The names are expected under the directory exactly as given, which is what DatabaseNamesIn falls
// back on when DosHoldFolder returns nothing. A bare drive gets its backslash too, so "D:" gives
// "D:\KIVO.NDX".
TEST(DatabaseNames, EachFileOfTheDirectory) {
  DatabaseNames names = DatabaseNamesIn("C:\\BBS\\DB");
  EXPECT_EQ(names.index, "C:\\BBS\\DB\\KIVO.NDX");
  EXPECT_EQ(names.records, "C:\\BBS\\DB\\KIVO.DAT");
  EXPECT_EQ(names.paths, "C:\\BBS\\DB\\KIVO.PTH");
  EXPECT_EQ(names.allowed, "C:\\BBS\\DB\\KIVO.ADN");
  EXPECT_EQ(names.adverts, "C:\\BBS\\DB\\KIVO-BBA.NDX");
  EXPECT_EQ(DatabaseIn("D:").index.name, "D:\\KIVO.NDX");
}

TEST(FatalFileFailureDeathTest, NamesTheFailureAndTheFile) {
  SetProgramName("KIVODB15");
  struct Case {
    int16_t error;
    const char* report;
  };
  // The lock timeout is reported by a branch of its own in FatalFileFailure, while the other two
  // get their text from RecordErrorName. The ^ and $ make each pattern cover the whole report.
  const Case cases[] = {
      {kRecordsDatabaseFull, "^KIVODB15: Database full: DB.PTH\n$"},
      {kWriterLockTimedOut, "^KIVODB15: Database in use by another writer: DB.PTH\n$"},
      {kDosDiskFull, "^KIVODB15: Disk full: DB.PTH\n$"},
  };
  for (const Case& c : cases) {
    // FatalFileFailure never returns, so each call runs in a child process, whose exit code and
    // error output are checked.
    EXPECT_EXIT(FatalFileFailure(FileFailure{c.error, "DB.PTH"}), ::testing::ExitedWithCode(1),
                c.report);
  }
  EXPECT_EXIT(FatalFileFailure(FileFailure{kDosFileNotFound, "DB.PTH"}),
              ::testing::ExitedWithCode(1),
              "^KIVODB15: " + DosErrorName(kDosFileNotFound) + ": DB.PTH\n$");
}

// What decides which database files a run created: a file is there in any
// case and whatever modes others hold it in, where FileExists (a file this
// program may read now) says no to one held deny-read.
TEST(DatabaseFilePresent, AnyFileUnderTheNameWhateverItsSharing) {
  testkit::TempDir dir;
  DosHandle held = kNoHandle;
  ASSERT_EQ(DosOpenOrCreate(dir / "KIVO.DAT", DosAccess::kReadWrite, DosShare::kDenyBoth, held), 0);
  EXPECT_EQ(FileExists(dir / "KIVO.DAT"), kDosNo) << "held deny-read";
  EXPECT_TRUE(DatabaseFilePresent(dir / "KIVO.DAT"));
  DosClose(held);
  testkit::WriteFile(dir / "kivo.pth", "");
  EXPECT_TRUE(DatabaseFilePresent(dir / "KIVO.PTH")) << "in another case";
  // Opening a named pipe for reading would wait for a writer. DatabaseFilePresent must answer from
  // DosIsSpecialFile before it tries any open, or this test would hang.
  ASSERT_EQ(mkfifo((dir / "KIVO.NDX").c_str(), 0600), 0);
  EXPECT_TRUE(DatabaseFilePresent(dir / "KIVO.NDX")) << "a named pipe, never opened";
  EXPECT_FALSE(DatabaseFilePresent(dir / "KIVO-BBA.NDX"));
  // Here the folder is missing, not just the file: "path not found" counts as absent as well.
  EXPECT_FALSE(DatabaseFilePresent(dir / "NO\\KIVO.NDX"));
}

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override { database_ = DatabaseIn(dir_.path()); }
  // Runs while dir_ still exists, and does no harm after a test that closed the database itself,
  // because closing leaves nothing marked as held.
  void TearDown() override { CloseDatabase(database_); }

  // A key put into the index by another writer, through a work area of its own.
  void OtherWriterInserts(const std::string& key) {
    // A separate work area leaves the one in database_ with the header it read earlier, as if
    // another program had done the insert.
    IndexWorkArea work;
    // A failed ASSERT ends only this helper, and the calling test goes on, though it is marked as
    // failed.
    ASSERT_EQ(OpenSystemIndex(database_.names.index, work), 0);
    int32_t data = 7;
    // Starts at a value other than 0, so a call that never set the status would fail the check.
    int16_t status = -9;
    IndexInsert(key, work, data, status);
    ASSERT_EQ(status, 0);
    IndexClose(work, status);
  }

  testkit::TempDir dir_;
  Database database_;
};

TEST_F(DatabaseTest, TheWritersTurnSeesWhatTheLastWriterLeft) {
  ASSERT_EQ(OpenIndexFile(database_.index), 0);
  EXPECT_TRUE(database_.index.open);
  OtherWriterInserts("1234ABCD0001");

  // The index was opened before the other writer's insert, so its work area is out of date.
  // TakeWriterTurn takes the lock first and only then reopens the index, which is how the new key
  // comes into view.
  WriterTurn turn = TakeWriterTurn(database_.index, DosShare::kDenyNone, database_.writer_lock);
  EXPECT_EQ(turn.lock.error, 0);
  EXPECT_EQ(turn.index_status, 0);
  EXPECT_TRUE(database_.index.open);
  EXPECT_NE(database_.writer_lock, kNoHandle);
  int32_t data = 0;
  int16_t status = -9;
  IndexFind("1234ABCD0001", database_.index.work, data, status);
  EXPECT_EQ(status, 0) << "the key the other writer inserted after our open";
  EXPECT_EQ(data, 7);
}

TEST_F(DatabaseTest, AnIndexThatCannotBeLockedStaysAsItWas) {
  SystemIndex index;
  index.name = dir_ / "MISSING.NDX";  // the lock opens, it does not create
  // The lock fails before the index is touched: TakeWriterTurn returns early with the error and
  // the name, and open keeps the value it had.
  WriterTurn turn = TakeWriterTurn(index, DosShare::kDenyNone, database_.writer_lock);
  EXPECT_EQ(turn.lock.error, kDosFileNotFound);
  EXPECT_EQ(turn.lock.name, index.name);
  EXPECT_EQ(database_.writer_lock, kNoHandle);
  EXPECT_FALSE(index.open);
  EXPECT_FALSE(testkit::Exists(dir_ / "MISSING.NDX"));
}

TEST_F(DatabaseTest, RecordFilesAreCreatedAndAFailureNamesItsFile) {
  FileFailure opened = OpenRecordFiles(database_, DosShare::kDenyBoth);
  EXPECT_EQ(opened.error, 0);
  EXPECT_EQ(testkit::FileSize(dir_ / "KIVO.DAT"), 0);
  EXPECT_EQ(testkit::FileSize(dir_ / "KIVO.PTH"), 0);
  CloseDatabase(database_);
  EXPECT_EQ(database_.files.records, kNoHandle);
  EXPECT_EQ(database_.files.paths, kNoHandle);

  testkit::TempDir other;
  testkit::MakeDirs(other / "KIVO.PTH");  // a folder stands where the path file goes
  Database blocked = DatabaseIn(other.path());
  // The record file is opened first, so it stays open when the path file fails. OpenRecordFiles
  // does not undo that; the caller has to close the database even after a failure.
  FileFailure failed = OpenRecordFiles(blocked, DosShare::kCompat);
  EXPECT_NE(failed.error, 0);
  EXPECT_EQ(failed.name, blocked.names.paths);
  EXPECT_NE(blocked.files.records, kNoHandle) << "the record file opened before it";
  CloseDatabase(blocked);
  EXPECT_EQ(blocked.files.records, kNoHandle);
}

TEST_F(DatabaseTest, AMemberIsOneRecordOneLabelAndOneKey) {
  ASSERT_EQ(OpenIndexFile(database_.index), 0);
  ASSERT_EQ(OpenRecordFiles(database_, DosShare::kCompat).error, 0);
  // The label ends in two spaces, which are not stored: the path file below holds the 11
  // characters of "C:\DL\A.ZIP" twice, with nothing between them.
  MemberEntry entry{"README.TXT", "1A2B3C4D", "031524", "C:\\DL\\A.ZIP  "};
  // Adding the same entry twice must give records 1 and 2, each with a key of its own. The lookup
  // uses the key that the insertion reports.
  for (int32_t number = 1; number <= 2; ++number) {
    MemberAddition added = AddMember(database_, entry, "122526");
    EXPECT_EQ(added.record.error, 0);
    ASSERT_EQ(added.key.result, KeyResult::kInserted);
    int32_t data = 0;
    int16_t status = -9;
    IndexFind(added.key.key, database_.index.work, data, status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(data, number) << "the key carries its record's number";
  }
  EXPECT_EQ(testkit::FileSize(dir_ / "KIVO.DAT"), 2 * kRecordSize);
  EXPECT_EQ(testkit::ReadFile(dir_ / "KIVO.PTH"), "C:\\DL\\A.ZIPC:\\DL\\A.ZIP");
}

TEST_F(DatabaseTest, AFullDatabaseNamesThePathFileAndAddsNothing) {
  ASSERT_EQ(OpenIndexFile(database_.index), 0);
  ASSERT_EQ(OpenRecordFiles(database_, DosShare::kCompat).error, 0);
  // A path file as long as a signed 32-bit position can reach (sparse: no disk).
  ASSERT_EQ(truncate((dir_ / "KIVO.PTH").c_str(), INT32_MAX), 0);
  // The path file is already 2147483647 bytes long, so the 5 bytes of "A.ZIP" would run past what
  // a signed 32-bit position can reach.
  MemberAddition added = AddMember(database_, {"A.TXT", "1A2B3C4D", "031524", "A.ZIP"}, "122526");
  EXPECT_EQ(added.record.error, kRecordsDatabaseFull);
  EXPECT_EQ(added.record.name, database_.names.paths);
  EXPECT_EQ(testkit::FileSize(dir_ / "KIVO.DAT"), 0);
  EXPECT_EQ(testkit::FileSize(dir_ / "KIVO.PTH"), INT32_MAX);
  int32_t data = 0;
  int16_t status = -9;
  std::string key = "1A2B3C4D    ";
  // Compares only the first 8 characters, the CRC, so a key inserted for this member would be
  // found whatever followed them.
  IndexFindPrefix(8, key, database_.index.work, data, status);
  EXPECT_EQ(status, kIndexAbsent) << "no key without its record";
}

// The open flag and the kNoHandle values record what is still held. The first close resets them,
// so the second skips every step, as does the one in TearDown.
TEST_F(DatabaseTest, ClosingTwiceClosesOnce) {
  ASSERT_EQ(OpenIndexFile(database_.index), 0);
  ASSERT_EQ(OpenRecordFiles(database_, DosShare::kCompat).error, 0);
  ASSERT_EQ(TakeWriterTurn(database_.index, DosShare::kDenyNone, database_.writer_lock).lock.error,
            0);
  CloseDatabase(database_);
  EXPECT_FALSE(database_.index.open);
  EXPECT_EQ(database_.writer_lock, kNoHandle);
  CloseDatabase(database_);  // nothing is held: nothing happens
  EXPECT_FALSE(database_.index.open);
}

}  // namespace
