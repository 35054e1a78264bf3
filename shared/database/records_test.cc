#include "records.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <vector>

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

// A record file of many members, some of them damaged: a label position of 0,
// a negative length, a label past the end of the path file and one that runs
// over it, and a torn record at the end. Its first labels overlap.
std::string ManyRecords(size_t count, std::string& labels) {
  std::string records;
  for (size_t i = 0; i < count; ++i) {
    std::string label = "/bbs/dl" + std::to_string(i % 7) + "/A" + std::to_string(i) + ".ZIP";
    int32_t position = static_cast<int32_t>(labels.size()) + 1;
    int16_t length = static_cast<int16_t>(label.size());
    if (i == 3) position = 0;
    if (i == 4) length = -1;
    if (i == 5) position = 1;  // the first member's label again, and more
    if (i == count - 2) position = 100000000;
    if (i == count - 1) length = 500;
    labels += label;
    char fields[40];
    std::snprintf(fields, sizeof fields, "%08zXNAME%08zu031591122226", i * 2654435761u % 65536, i);
    records += std::string(fields) + testkit::Le32(static_cast<uint32_t>(position)) +
               testkit::Le16(static_cast<uint16_t>(length));
  }
  return records + "torn";
}

std::string Shown(int16_t error, const MemberRecord& record, const std::string& label) {
  return std::to_string(error) + "|" + record.crc_text + record.name + record.member_date +
         record.archive_date + "|" + std::to_string(record.path_position) + "|" +
         std::to_string(record.path_length) + "|" + label;
}

// Members read a batch at a time give what they give one by one: every
// number in a shuffled order with repeats and numbers outside the file, over
// records that take several large reads, also when one of those reads fails,
// and through mappings whose pages are dropped every few reads.
TEST(MemberBatchTest, ABatchReadsWhatSingleReadsRead) {
  const size_t count = 12000;  // records over 400 KiB, labels over 250 KiB
  std::string labels;
  Files files(ManyRecords(count, labels));
  testkit::WriteFile(files.dir / "KIVO.PTH", labels);
  std::vector<int32_t> numbers = {0, -5, static_cast<int32_t>(count) + 1, 1000000};
  for (int32_t n = 1; n <= static_cast<int32_t>(count); ++n) numbers.push_back(n);
  for (int32_t n = 1; n <= 50; ++n) numbers.push_back(n * 37);
  std::mt19937 shuffle(7);
  std::shuffle(numbers.begin(), numbers.end(), shuffle);

  std::vector<std::string> expected;
  MemberRecord record;
  std::string label;
  for (int32_t number : numbers) {
    int16_t error = ReadMemberRecord(files.files, number, record, label);
    expected.push_back(Shown(error, record, label));
  }
  const struct {
    int failing_read;  // the host call that fails, or -1
    bool mapped;
  } cases[] = {{-1, false}, {0, false}, {1, false}, {3, false}, {-1, true}, {2, true}};
  for (const auto& c : cases) {
    if (c.mapped) {
      DosEnableMappedReads(files.files.records);
      DosEnableMappedReads(files.files.paths);
      DosDropMappedPagesEvery(3);
    }
    if (c.failing_read >= 0) DosFailHostCalls(c.failing_read, 1, EIO);
    MemberReads reads;
    ReadMemberRecords(files.files, numbers, reads);
    DosFailHostCalls(0, 0, 0);
    DosDropMappedPagesEvery(0);
    ASSERT_EQ(reads.members.size(), numbers.size());
    for (size_t i = 0; i < numbers.size(); ++i) {
      const MemberRead& member = reads.members[i];
      ASSERT_EQ(Shown(member.error, member.record, member.label), expected[i])
          << "number " << numbers[i] << ", failing read " << c.failing_read
          << (c.mapped ? ", mapped" : "");
    }
  }
}

// The wanted records read through both files give what single reads give:
// every other record of files that take several pieces, among them a label
// whose window must move back; damaged ones and those past the end are
// counted as unreadable.
TEST(MemberBatchTest, WantedRecordsReadThroughTheFilesAsSingleReadsRead) {
  const size_t count = 40000;  // records over 1.4 MiB, labels over 850 KiB
  std::string labels;
  Files files(ManyRecords(count, labels));
  testkit::WriteFile(files.dir / "KIVO.PTH", labels);
  std::vector<bool> wanted(count + 3, false);
  for (size_t n = 1; n < wanted.size(); n += 2) wanted[n] = true;
  std::vector<std::string> expected;
  int64_t damaged = 0;
  MemberRecord record;
  std::string label;
  for (size_t n = 1; n < wanted.size(); ++n) {
    if (!wanted[n]) continue;
    if (ReadMemberRecord(files.files, static_cast<int32_t>(n), record, label) != 0) {
      damaged += 1;
      continue;
    }
    record.path_position = 0;  // a visit sees the label they name
    record.path_length = 0;
    expected.push_back(std::to_string(n) + " " + Shown(0, record, label));
  }
  ASSERT_GE(damaged, 3);
  std::vector<std::string> visited;
  int64_t unreadable = 0;
  ReadWantedMemberRecords(
      files.files, wanted,
      [&](int32_t number, const MemberRecordView& view, std::string_view l) {
        record.crc_text = view.crc_text;
        record.name = view.name;
        record.member_date = view.member_date;
        record.archive_date = view.archive_date;
        visited.push_back(std::to_string(number) + " " + Shown(0, record, std::string(l)));
      },
      unreadable);
  EXPECT_EQ(visited, expected);
  EXPECT_EQ(unreadable, damaged);
}

TEST(RecordFields, NameField) {
  EXPECT_EQ(RecordNameField("README.TXT"), "README.TXT  ");
  EXPECT_EQ(RecordNameField("DIR/LONGFILENAME.TXT"), "DIR/LONGFILE");
}

}  // namespace
