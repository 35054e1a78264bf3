#include "records.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "testkit.h"

namespace {

class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(DosOpenOrCreate(dir_ / "KIVO.DAT", DosAccess::kReadWrite, DosShare::kDenyBoth,
                              files_.records),
              0);
    ASSERT_EQ(DosOpenOrCreate(dir_ / "KIVO.PTH", DosAccess::kReadWrite, DosShare::kDenyBoth,
                              files_.paths),
              0);
  }
  void TearDown() override {
    DosClose(files_.records);
    DosClose(files_.paths);
  }
  int32_t Add(const std::string& crc, const std::string& name, const std::string& label) {
    int32_t number = 0;
    EXPECT_EQ(AddMemberRecord(files_, crc, name, "031591", "122226", label, number), 0);
    return number;
  }

  testkit::TempDir dir_;
  DatabaseFiles files_;
};

TEST_F(RecordsTest, RecordsAndLabelsLieEndToEnd) {
  EXPECT_EQ(Add("1A2B3C4D", "README.TXT", "C:\\BBS\\DL1\\TOOLS.ZIP   "), 1);
  EXPECT_EQ(Add("00001A2B", "SOURCE/UTIL/MAIN.C", "C:\\BBS\\DL1\\TOOLS.ZIP"), 2);

  std::string label = "C:\\BBS\\DL1\\TOOLS.ZIP";
  EXPECT_EQ(testkit::ReadFile(dir_ / "KIVO.PTH"), label + label);
  std::string expected =
      "1A2B3C4D"
      "README.TXT  "
      "031591"
      "122226" +
      testkit::Le32(1) + testkit::Le16(20) +
      "00001A2B"
      "SOURCE/UTIL/"
      "031591"
      "122226" +
      testkit::Le32(21) + testkit::Le16(20);
  EXPECT_EQ(testkit::ReadFile(dir_ / "KIVO.DAT"), expected);
}

TEST_F(RecordsTest, ReadsBackWhatWasWritten) {
  Add("11111111", "A.TXT", "(INNER.ZIP) /bbs/dl1/PACK.ZIP");
  Add("22222222", "LONGFILENAME.TXT", "/bbs/dl2/X.ZIP");
  MemberRecord record;
  std::string label;
  ASSERT_EQ(ReadMemberRecord(files_, 2, record, label), 0);
  EXPECT_EQ(record.crc_text, "22222222");
  EXPECT_EQ(record.name, "LONGFILENAME");
  EXPECT_EQ(label, "/bbs/dl2/X.ZIP");
  ASSERT_EQ(ReadMemberRecord(files_, 1, record, label), 0);
  EXPECT_EQ(label, "(INNER.ZIP) /bbs/dl1/PACK.ZIP");
}

TEST_F(RecordsTest, ARecordOutsideTheFilesIsAnError) {
  Add("11111111", "A.TXT", "/bbs/dl1/A.ZIP");
  MemberRecord record;
  std::string label;
  for (int32_t number : {0, -1, 2, 1000000}) {
    EXPECT_NE(ReadMemberRecord(files_, number, record, label), 0) << number;
  }
  // A label position beyond the path file.
  DosClose(files_.paths);
  testkit::WriteFile(dir_ / "KIVO.PTH", "");
  ASSERT_EQ(DosOpen(dir_ / "KIVO.PTH", DosAccess::kReadWrite, DosShare::kDenyNone, files_.paths),
            0);
  EXPECT_NE(ReadMemberRecord(files_, 1, record, label), 0);
}

TEST_F(RecordsTest, ALabelPastTwoGibibytesIsDatabaseFull) {
  // A sparse path file just short of 2 GiB: the next label would need a
  // position that a signed 32-bit field cannot hold.
  int fd = open((dir_ / "KIVO.PTH").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, INT32_MAX - 10), 0);
  close(fd);
  int32_t number = 0;
  EXPECT_EQ(
      AddMemberRecord(files_, "11111111", "A.TXT", "010100", "010100", "/bbs/dl1/LONG.ZIP", number),
      kRecordsDatabaseFull);
  EXPECT_EQ(testkit::FileSize(dir_ / "KIVO.DAT"), 0);
  EXPECT_EQ(RecordErrorName(kRecordsDatabaseFull), "Database full");
  // A label that still fits is written.
  EXPECT_EQ(AddMemberRecord(files_, "11111111", "A.TXT", "010100", "010100", "/A.ZIP", number), 0);
}

TEST_F(RecordsTest, AFullDiskIsReported) {
  DosFailNextHostCall(ENOSPC);
  int32_t number = 0;
  int16_t error =
      AddMemberRecord(files_, "11111111", "A.TXT", "010100", "010100", "/bbs/A.ZIP", number);
  EXPECT_NE(error, 0);
  DosFailHostCalls(0, 0, 0);
}

// A pair of record and path files in a folder of their own.
struct Files {
  explicit Files(const std::string& record_bytes) {
    testkit::WriteFile(dir / "KIVO.DAT", record_bytes);
    testkit::WriteFile(dir / "KIVO.PTH", "OLD LABELS");
    EXPECT_EQ(DosOpen(dir / "KIVO.DAT", DosAccess::kReadWrite, DosShare::kDenyBoth, files.records),
              0);
    EXPECT_EQ(DosOpen(dir / "KIVO.PTH", DosAccess::kReadWrite, DosShare::kDenyBoth, files.paths),
              0);
  }
  ~Files() {
    DosClose(files.records);
    DosClose(files.paths);
  }
  std::string Bytes() const {
    return testkit::ReadFile(dir / "KIVO.DAT") + "|" + testkit::ReadFile(dir / "KIVO.PTH");
  }
  testkit::TempDir dir;
  DatabaseFiles files;
};

struct NewMember {
  const char* crc;
  const char* name;
  const char* label;
};
const NewMember kNewMembers[] = {{"11111111", "A.TXT", "/bbs/dl1/A.ZIP"},
                                 {"22222222", "LONGFILENAME.TXT", "/bbs/dl1/A.ZIP  "},
                                 {"33333333", "C.TXT", "(IN.ZIP) /bbs/dl1/A.ZIP"},
                                 {"44444444", "D.TXT", "/bbs/dl2/B.ZIP"},
                                 {"55555555", "E.TXT", "/bbs/dl2/B.ZIP"}};

// Gathered appends, flushed after every few members, leave the bytes and
// numbers that member-by-member appends leave, also after a damaged record
// file whose length is no multiple of 38.
TEST(RecordAppendsTest, GatheredAppendsWriteWhatMemberByMemberAppendsWrite) {
  std::string two_records(2 * kRecordSize, 'r');
  for (const std::string& start : {std::string(), two_records, two_records + std::string(10, 'j'),
                                   two_records + std::string(30, 'j')}) {
    for (size_t flush_every : {1u, 2u, 5u}) {
      Files one_by_one(start), gathered(start);
      RecordAppends appends;
      for (size_t i = 0; i < std::size(kNewMembers); ++i) {
        const NewMember& m = kNewMembers[i];
        int32_t expected = 0, number = 0;
        ASSERT_EQ(
            AddMemberRecord(one_by_one.files, m.crc, m.name, "031591", "122226", m.label, expected),
            0);
        ASSERT_EQ(GatherMemberRecord(gathered.files, appends, m.crc, m.name, "031591", "122226",
                                     m.label, number),
                  0);
        EXPECT_EQ(number, expected) << start.size() << " " << i;
        if ((i + 1) % flush_every == 0) {
          ASSERT_EQ(FlushMemberRecords(gathered.files, appends), 0);
        }
      }
      ASSERT_EQ(FlushMemberRecords(gathered.files, appends), 0);
      EXPECT_EQ(gathered.Bytes(), one_by_one.Bytes()) << start.size() << " " << flush_every;
    }
  }
}

// A writer that stops after a member takes back what it gathered after it:
// the files are those that member-by-member appends left up to that member.
TEST(RecordAppendsTest, DroppingAfterAMemberLeavesTheFilesAsThenTheyWere) {
  std::string start(2 * kRecordSize + 30, 'r');
  Files one_by_one(start), gathered(start);
  RecordAppends appends;
  int32_t kept = 0;
  int64_t labels_end = 0;
  for (size_t i = 0; i < std::size(kNewMembers); ++i) {
    const NewMember& m = kNewMembers[i];
    int32_t number = 0;
    ASSERT_EQ(GatherMemberRecord(gathered.files, appends, m.crc, m.name, "031591", "122226",
                                 m.label, number),
              0);
    if (i == 1) {
      kept = number;
      labels_end = appends.paths_length;
    }
    if (i <= 1) {
      ASSERT_EQ(
          AddMemberRecord(one_by_one.files, m.crc, m.name, "031591", "122226", m.label, number), 0);
    }
  }
  ASSERT_EQ(FlushMemberRecords(gathered.files, appends), 0);
  ASSERT_EQ(DropRecordsAfter(gathered.files, appends, kept, labels_end), 0);
  EXPECT_EQ(gathered.Bytes(), one_by_one.Bytes());
}

// A label that would pass 2 GiB is database full and gathers nothing of its
// member; what was gathered before it is still written.
TEST(RecordAppendsTest, DatabaseFullWhileGatheringKeepsTheMembersBefore) {
  Files gathered("");
  std::string label = "/bbs/dl1/LONG.ZIP";
  int64_t start = INT32_MAX - 1 - static_cast<int64_t>(label.size());
  ASSERT_EQ(DosSetFileSize(gathered.files.paths, start), 0);
  RecordAppends appends;
  int32_t number = 0;
  ASSERT_EQ(GatherMemberRecord(gathered.files, appends, "11111111", "A.TXT", "010100", "010100",
                               label, number),
            0);
  EXPECT_EQ(number, 1);
  EXPECT_EQ(GatherMemberRecord(gathered.files, appends, "22222222", "B.TXT", "010100", "010100",
                               label, number),
            kRecordsDatabaseFull);
  ASSERT_EQ(FlushMemberRecords(gathered.files, appends), 0);
  EXPECT_EQ(testkit::FileSize(gathered.dir / "KIVO.DAT"), kRecordSize);
  EXPECT_EQ(testkit::FileSize(gathered.dir / "KIVO.PTH"), INT32_MAX - 1);
}

TEST(RecordFields, NameField) {
  EXPECT_EQ(RecordNameField("README.TXT"), "README.TXT  ");
  EXPECT_EQ(RecordNameField("DIR/LONGFILENAME.TXT"), "DIR/LONGFILE");
}

}  // namespace
