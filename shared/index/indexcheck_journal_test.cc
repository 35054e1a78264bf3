// The record beside the index. Every operation is recorded, one write of one
// node included, so that a node write cut short is made whole by the next
// writer; a write that fails is undone at once; what stands under the record's
// name is replayed only when it is a record of this very index in a state its
// operation leaves, and anything else is set aside, never replayed and never
// written through; a node whose keys do not ascend is never written on into.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "dosserv.h"
#include "index_journal.h"
#include "index_testing.h"
#include "indexcheck.h"
#include "testkit.h"

namespace {

using indextest::DeleteOf;
using indextest::HandRecord;
using indextest::InsertOf;
using indextest::kBodyAt;
using indextest::kIndexNumberAt;
using indextest::kStateAt;
using indextest::Le64;
using indextest::OpenIndex;
using indextest::Resealed;
using indextest::StopAfterTheRecord;
using indextest::Stopped;
using testkit::Exists;
using testkit::ReadFile;
using testkit::TempDir;
using testkit::WriteFile;

constexpr int kKeys = 60;  // two levels: a root and leaves with room

std::string Key(int i) {
  char key[16];
  std::snprintf(key, sizeof key, "KEY%09d", i);
  return key;
}

std::vector<std::string> Faults(const std::string& path) { return IndexCheck(path); }

// The offset of the first byte two images of a file differ in.
size_t FirstDifference(const std::string& a, const std::string& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return i;
}

TEST(IndexRecord, ANodeWriteCutShortIsMadeWholeByTheNextWriter) {
  TempDir dir;
  std::string path = dir / "KIVO.NDX";
  indextest::BuildIndex(path, kKeys);
  Stopped stopped = StopAfterTheRecord(path, InsertOf("KEY00000000A"));  // into the first leaf
  ASSERT_EQ(stopped.before.size(), stopped.after.size()) << "one node written in place";
  size_t node = FirstDifference(stopped.before, stopped.after);
  node = node - (node - indextest::kFirstNode) % indextest::kNodeSize;
  // Cut after the count, inside the entries, one byte short of the end.
  for (size_t cut : {size_t{10}, size_t{200}, size_t{500}, size_t{indextest::kNodeSize - 1}}) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
    std::string torn = stopped.before;
    torn.replace(node, cut, stopped.after, node, cut);
    WriteFile(path, torn);
    WriteFile(IndexJournalName(path), stopped.record);
    ASSERT_EQ(RepairIndex(path), kIndexOk);
    EXPECT_EQ(ReadFile(path), stopped.after);
    EXPECT_FALSE(Exists(IndexJournalName(path)));
  }
}

TEST(IndexRecord, AWriteThatFailsIsUndoneAtOnce) {
  // A single node write, and every write of a split of the root leaf.
  for (int keys : {kKeys, 40}) {
    SCOPED_TRACE(std::to_string(keys) + " keys before");
    TempDir dir;
    std::string path = dir / "KIVO.NDX";
    std::string before = indextest::BuildIndex(path, keys);
    int failures = 0;
    for (int n = 0; n < 100; ++n) {
      WriteFile(path, before);
      std::remove(IndexJournalName(path).c_str());
      OpenIndex index(path);
      DosFailHostCalls(n, 1, EIO);  // that one call alone fails
      int16_t status = index.Insert("KEY999999999", 1);
      DosFailHostCalls(0, 0, 0);
      if (status == kIndexOk) continue;
      ++failures;
      SCOPED_TRACE("call " + std::to_string(n) + " failed");
      EXPECT_TRUE(status == kIndexIoError || status == kIndexInvalid) << status;
      EXPECT_EQ(ReadFile(path), before) << "undone";
      EXPECT_EQ(index.Insert("KEY999999999", 1), kIndexOk) << "nothing waits for the next writer";
      EXPECT_EQ(index.Close(), kIndexOk);
      EXPECT_FALSE(Exists(IndexJournalName(path)));
      EXPECT_TRUE(Faults(path).empty());
    }
    EXPECT_GT(failures, 3);
  }
}

TEST(IndexRecord, AWriterNeverWritesIntoANodeWhoseKeysDoNotAscend) {
  TempDir dir;
  std::string path = dir / "KIVO.NDX";
  indextest::BuildIndex(path, kKeys);
  // The right leaf holds keys 21 to 59; key 30 leaves it in one write.
  Stopped stopped = StopAfterTheRecord(path, DeleteOf(Key(30)));
  ASSERT_EQ(stopped.before.size(), stopped.after.size());
  size_t node = FirstDifference(stopped.before, stopped.after);
  node = node - (node - indextest::kFirstNode) % indextest::kNodeSize;
  // The new count and the entries moved down to slot 19, the old ones from
  // slot 20 on: key 41 stands twice, as a cut write leaves it unmended.
  size_t cut = static_cast<size_t>(NodeEntryOffset(kIndexKeyLength, 20));
  std::string torn = stopped.before;
  torn.replace(node, cut, stopped.after, node, cut);
  WriteFile(path, torn);
  OpenIndex index(path);
  EXPECT_EQ(index.Insert("KEY00000003A", 1), kIndexInvalid);
  EXPECT_EQ(index.Delete(Key(45)), kIndexIoError);
  EXPECT_EQ(ReadFile(path), torn) << "nothing written";
  EXPECT_EQ(index.Insert("KEY00000000A", 1), kIndexOk) << "a sound leaf takes its key";
}

// ---------------------------------------------------------------------------
// What stands under the record's name when the next writer repairs.

uint64_t FileNumber(const std::string& path) {
  struct stat info;
  EXPECT_EQ(stat(path.c_str(), &info), 0);
  return static_cast<uint64_t>(info.st_ino);
}

// The site of one case: the index as it stands, its record's name, and what
// the case set up beside them.
struct Site {
  const TempDir& dir;
  std::string path;
  std::string journal;
  const Stopped& stopped;
};

enum class Outcome { kReplayed, kRemoved, kSetAside };

struct Standing {
  const char* label;
  std::function<void(const Site&)> plant;
  Outcome outcome;
  const char* reason;  // of the line on standard error, when set aside
};

const std::vector<Standing>& Cases() {
  static const std::vector<Standing> cases = {
      {"the record of this index, in progress",
       [](const Site& s) { WriteFile(s.journal, s.stopped.record); }, Outcome::kReplayed, ""},
      {"a record that says done",
       [](const Site& s) {
         std::string done = s.stopped.record;
         done[kStateAt] = 0;
         WriteFile(s.journal, done);
       },
       Outcome::kRemoved, ""},
      {"a file left empty", [](const Site& s) { WriteFile(s.journal, ""); }, Outcome::kRemoved, ""},
      {"a named pipe", [](const Site& s) { ASSERT_EQ(mkfifo(s.journal.c_str(), 0600), 0); },
       Outcome::kSetAside, "not an ordinary file"},
      {"a directory", [](const Site& s) { testkit::MakeDirs(s.journal); }, Outcome::kSetAside,
       "not an ordinary file"},
      {"a symbolic link to this index's own record",
       [](const Site& s) {
         WriteFile(s.dir / "elsewhere", s.stopped.record);
         ASSERT_EQ(symlink((s.dir / "elsewhere").c_str(), s.journal.c_str()), 0);
       },
       Outcome::kSetAside, "a symbolic link"},
      {"a hard link to this index's own record",
       [](const Site& s) {
         WriteFile(s.dir / "elsewhere", s.stopped.record);
         ASSERT_EQ(link((s.dir / "elsewhere").c_str(), s.journal.c_str()), 0);
       },
       Outcome::kSetAside, "a file with other links"},
      {"bytes of no record", [](const Site& s) { WriteFile(s.journal, "not a record at all"); },
       Outcome::kSetAside, "no index record"},
      {"a record damaged after it was made",
       [](const Site& s) {
         std::string damaged = s.stopped.record;
         damaged[kBodyAt + 100] ^= 1;
         WriteFile(s.journal, damaged);
       },
       Outcome::kSetAside, "a damaged record"},
      {"the record of another index with the same header",
       [](const Site& s) {
         // The record was made beside a copy of this index: same bytes, another file.
         WriteFile(s.dir / "COPY.NDX", s.stopped.before);
         std::string other = s.stopped.record;
         other.replace(kIndexNumberAt, 8, Le64(FileNumber(s.dir / "COPY.NDX")));
         WriteFile(s.journal, Resealed(other));
       },
       Outcome::kSetAside, "the record of another index"},
      {"writes past the end of the index",
       [](const Site& s) {
         std::string node(indextest::kNodeSize, '\0');
         uint32_t far = indextest::kFirstNode + 5000000 * indextest::kNodeSize;
         indextest::Poke32(node, kNodeOwnOffset, far);
         WriteFile(s.journal, HandRecord(FileNumber(s.path), s.stopped.before.substr(0, 16),
                                         {{far, node, ""}}));
       },
       Outcome::kSetAside, "writes outside the index"},
      {"a write over the header of another shape",
       [](const Site& s) {
         std::string header = s.stopped.before.substr(0, 16);
         std::string other = header;
         indextest::Poke16(other, kHeaderOrderOffset, 3);
         WriteFile(s.journal, HandRecord(FileNumber(s.path), header, {{0, other, header}}));
       },
       Outcome::kSetAside, "writes outside the index"},
      {"an old record of this index, which has changed since under the same header",
       [](const Site& s) {
         // The insert was made, and four more keys went into the same leaf.
         WriteFile(s.path, s.stopped.after);
         {
           OpenIndex index(s.path);
           for (const char* key :
                {"KEY00000000C", "KEY00000000D", "KEY00000000E", "KEY00000000F"}) {
             ASSERT_EQ(index.Insert(key, 9), kIndexOk);
           }
         }
         ASSERT_EQ(ReadFile(s.path).substr(0, 16), s.stopped.after.substr(0, 16));
         WriteFile(s.journal, s.stopped.record);
       },
       Outcome::kSetAside, "the record of another state of the index"},
  };
  return cases;
}

TEST(IndexRecord, WhatStandsUnderItsNameIsReplayedOnlyWhenItIsThisIndexsOwn) {
  for (const Standing& c : Cases()) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    std::string path = dir / "KIVO.NDX";
    indextest::BuildIndex(path, kKeys);
    Stopped stopped = StopAfterTheRecord(path, InsertOf("KEY00000000A"));
    Site site{dir, path, IndexJournalName(path), stopped};
    c.plant(site);
    std::string index_before = ReadFile(path);
    std::string elsewhere = Exists(dir / "elsewhere") ? ReadFile(dir / "elsewhere") : "";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(RepairIndex(path), kIndexOk);
    std::string err = ::testing::internal::GetCapturedStderr();
    struct stat info;
    EXPECT_NE(lstat(site.journal.c_str(), &info), 0) << "nothing stays under the record's name";
    switch (c.outcome) {
      case Outcome::kReplayed:
        EXPECT_EQ(ReadFile(path), stopped.after);
        EXPECT_EQ(err, "");
        break;
      case Outcome::kRemoved:
        EXPECT_EQ(ReadFile(path), index_before);
        EXPECT_FALSE(Exists(site.journal + ".1"));
        EXPECT_EQ(err, "");
        break;
      case Outcome::kSetAside:
        EXPECT_EQ(ReadFile(path), index_before) << "never replayed";
        EXPECT_EQ(lstat((site.journal + ".1").c_str(), &info), 0) << "kept under another name";
        EXPECT_EQ(err, ": Set aside as KIVO.NDX.JNL.1, " + std::string(c.reason) + ": " +
                           site.journal + "\n");
        break;
    }
    if (!elsewhere.empty()) {
      EXPECT_EQ(ReadFile(dir / "elsewhere"), elsewhere) << "not written";
    }
    EXPECT_TRUE(Faults(path).empty());
    OpenIndex index(path);
    for (int i = 0; i < kKeys; ++i) EXPECT_EQ(index.Find(Key(i)), kIndexOk) << Key(i);
  }
}

TEST(IndexRecord, AWriterWritesNothingThroughWhatWasPutInItsPlaceAfterTheRepair) {
  const std::vector<std::pair<const char*, std::function<void(const TempDir&, const std::string&)>>>
      plantings = {
          {"a symbolic link",
           [](const TempDir& dir, const std::string& at) {
             ASSERT_EQ(symlink((dir / "victim").c_str(), at.c_str()), 0);
           }},
          {"a named pipe",
           [](const TempDir&, const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }},
          {"a file", [](const TempDir&, const std::string& at) { WriteFile(at, "someone's"); }},
      };
  for (const auto& [label, plant] : plantings) {
    SCOPED_TRACE(label);
    TempDir dir;
    std::string path = dir / "KIVO.NDX";
    std::string before = indextest::BuildIndex(path, kKeys);
    WriteFile(dir / "victim", "victim");
    ASSERT_EQ(RepairIndex(path), kIndexOk);
    plant(dir, IndexJournalName(path));
    OpenIndex index(path);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(index.Insert(Key(kKeys + 1), 1), kIndexIoError);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Not written, a file stands where the index's record goes"),
              std::string::npos)
        << err;
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_EQ(ReadFile(dir / "victim"), "victim");
  }
}

}  // namespace
