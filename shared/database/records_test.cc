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

TEST(RecordFields, NameField) {
  EXPECT_EQ(RecordNameField("README.TXT"), "README.TXT  ");
  EXPECT_EQ(RecordNameField("DIR/LONGFILENAME.TXT"), "DIR/LONGFILE");
}

}  // namespace
