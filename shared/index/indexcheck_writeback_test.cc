// Write-back: the changes of a writer that holds the index alone wait in
// memory and go to the file at a flush. What the file holds after a run is
// byte for byte what writing through leaves, whatever the bound (so whatever
// is flushed, let go and read again on the way); and a program that dies
// anywhere in the run leaves the index, once the next writer has repaired it,
// exactly as it was at a flush: the last one complete, or the one its record
// was stored for.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <random>

#include "dosserv.h"
#include "index_journal.h"
#include "index_testing.h"
#include "indexcheck.h"
#include "testkit.h"

namespace {

using indextest::OpenIndex;

struct Op {
  bool insert;
  std::string key;
  int32_t data;
};

// Random keys of few CRCs, so that some inserts meet present keys and some
// deletions absent ones; one deletion to every deletes_in inserts (0: none).
std::vector<Op> RandomOps(unsigned seed, int count, int key_pool, int deletes_in) {
  std::mt19937 random(seed);
  std::vector<Op> ops;
  for (int i = 0; i < count; ++i) {
    unsigned crc = static_cast<unsigned>(random() % static_cast<unsigned>(key_pool)) * 7919u;
    unsigned suffix = static_cast<unsigned>(random() % 1001);
    char key[16];
    std::snprintf(key, sizeof key, "%08X%04u", crc, suffix);
    bool insert = deletes_in == 0 || random() % static_cast<unsigned>(deletes_in + 1) != 0;
    ops.push_back({insert, key, i});
  }
  return ops;
}

int16_t Apply(OpenIndex& index, const Op& op) {
  int16_t status = op.insert ? index.Insert(op.key, op.data) : index.Delete(op.key);
  // Present on insert, absent on deletion: nothing is written, as with no write-back.
  if (status == (op.insert ? kIndexPresent : kIndexAbsent)) return kIndexOk;
  return status;
}

int16_t TurnOn(OpenIndex& index, uint64_t bound) {
  int16_t status = 0;
  if (bound > 0) IndexWriteBack(index.work, bound, status);
  return status;
}

// The index that a run starts from: keys inserted through the file.
std::string Prefilled(const std::string& path, int16_t order, int keys) {
  OpenIndex index(path, kIndexKeyLength, order);
  for (const Op& op : RandomOps(99, keys, keys * 4, 0)) Apply(index, op);
  index.Close();
  return testkit::ReadFile(path);
}

struct Case {
  const char* label;
  int16_t order;
  int prefilled;  // keys in the index before the run
  int ops;
  int deletes_in;
  uint64_t bound;  // 0: every write goes through
};

// The node size of a case's index.
uint64_t Nodes(const Case& c, uint64_t nodes) {
  return nodes * static_cast<uint64_t>(IndexNodeSize(kIndexKeyLength, c.order));
}

const Case kCases[] = {
    {"order 2, inserts, a bound of 40 nodes", 2, 0, 600, 0, 40 * 90},
    {"order 2, inserts into an index, 40 nodes", 2, 300, 600, 0, 40 * 90},
    {"order 2, inserts and deletions, 40 nodes", 2, 300, 900, 2, 40 * 90},
    {"order 3, inserts and deletions, 25 nodes", 3, 200, 900, 1, 25 * 130},
    {"order 20, inserts into an index, 16 KiB", 20, 2000, 6000, 0, 16 * 1024},
    {"order 20, inserts and deletions, 64 KiB", 20, 2000, 6000, 3, 64 * 1024},
    {"order 20, inserts, room for all", 20, 0, 6000, 0, 64 << 20},
};

std::string RunToTheEnd(const std::string& path, const std::string& start, const Case& c,
                        uint64_t bound, uint64_t* flushes = nullptr) {
  testkit::WriteFile(path, start);
  OpenIndex index(path, kIndexKeyLength, c.order);
  EXPECT_EQ(TurnOn(index, bound), kIndexOk);
  for (const Op& op : RandomOps(7u + static_cast<unsigned>(c.order), c.ops, c.ops, c.deletes_in)) {
    EXPECT_EQ(Apply(index, op), kIndexOk) << op.key;
  }
  if (flushes != nullptr) *flushes = IndexFlushGeneration(index.work);
  EXPECT_EQ(index.Close(), kIndexOk);
  EXPECT_FALSE(testkit::Exists(IndexJournalName(path))) << "a clean close leaves no record";
  return testkit::ReadFile(path);
}

TEST(WriteBackTest, TheFileEndsAsWritingThroughLeavesIt) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    testkit::TempDir dir;
    std::string path = dir / "KIVO.NDX";
    std::string start = Prefilled(path, c.order, c.prefilled);
    std::string through = RunToTheEnd(path, start, c, 0);
    uint64_t flushes = 0;
    EXPECT_EQ(RunToTheEnd(path, start, c, c.bound, &flushes), through);
    if (c.bound < Nodes(c, 1000)) {
      EXPECT_GT(flushes, 3u) << "the bound made it flush on the way";
    }
    EXPECT_TRUE(IndexCheck(path).empty());
  }
}

TEST(WriteBackTest, NothingReachesTheFileBeforeAFlush) {
  testkit::TempDir dir;
  std::string path = dir / "KIVO.NDX";
  std::string start = Prefilled(path, kIndexOrder, 500);
  OpenIndex index(path);
  ASSERT_EQ(TurnOn(index, 1 << 20), kIndexOk);
  EXPECT_EQ(IndexFlushGeneration(index.work), 0u);
  for (const Op& op : RandomOps(5, 300, 300, 0)) ASSERT_EQ(Apply(index, op), kIndexOk);
  EXPECT_EQ(testkit::ReadFile(path), start);
  {
    OpenIndex reader(path);  // another handle sees the index as flushed
    EXPECT_EQ(reader.Find(RandomOps(5, 1, 300, 0)[0].key), kIndexAbsent);
  }
  int16_t status = -9;
  IndexFlush(index.work, status);
  EXPECT_EQ(status, kIndexOk);
  EXPECT_EQ(IndexFlushGeneration(index.work), 1u);
  EXPECT_NE(testkit::ReadFile(path), start);
  IndexFlush(index.work, status);  // nothing waits: it counts all the same
  EXPECT_EQ(status, kIndexOk);
  EXPECT_EQ(IndexFlushGeneration(index.work), 2u);
  OpenIndex reader(path);
  EXPECT_EQ(reader.Find(RandomOps(5, 1, 300, 0)[0].key), kIndexOk);
}

TEST(WriteBackTest, TurnedOffItFlushesAndWritesThroughAgain) {
  testkit::TempDir dir;
  std::string path = dir / "KIVO.NDX";
  OpenIndex index(path);
  ASSERT_EQ(TurnOn(index, 1 << 20), kIndexOk);
  ASSERT_EQ(index.Insert("AAAAAAAA0001", 1), kIndexOk);
  std::string empty = testkit::ReadFile(path);
  int16_t status = -9;
  IndexWriteBack(index.work, 0, status);
  EXPECT_EQ(status, kIndexOk);
  EXPECT_NE(testkit::ReadFile(path), empty);
  EXPECT_EQ(IndexFlushGeneration(index.work), 0u);
  std::string flushed = testkit::ReadFile(path);
  ASSERT_EQ(index.Insert("AAAAAAAA0002", 2), kIndexOk);
  EXPECT_NE(testkit::ReadFile(path), flushed) << "written through at once";
}

TEST(WriteBackTest, TheCallsNeedAnOpenIndex) {
  IndexWorkArea work(2000, 0);
  int16_t status = 0;
  IndexWriteBack(work, 1 << 20, status);
  EXPECT_EQ(status, kIndexInvalid);
  IndexFlush(work, status);
  EXPECT_EQ(status, kIndexInvalid);
  EXPECT_EQ(IndexFlushGeneration(work), 0u);
}

// A flush whose record cannot be stored writes nothing to the index and may
// be made later; one whose index writes fail leaves its record for the next
// writer, and this program writes nothing more.
TEST(WriteBackTest, AFailedFlushIsMadeLaterOrByTheNextWriter) {
  testkit::TempDir dir;
  std::string path = dir / "KIVO.NDX";
  std::string start = Prefilled(path, kIndexOrder, 500);
  std::vector<Op> ops = RandomOps(11, 400, 400, 0);
  std::string expected;
  {
    OpenIndex index(path);
    for (const Op& op : ops) Apply(index, op);
    index.Close();
    expected = testkit::ReadFile(path);
  }
  for (bool record_fails : {true, false}) {
    SCOPED_TRACE(record_fails ? "the record fails" : "an index write fails");
    testkit::WriteFile(path, start);
    OpenIndex index(path);
    ASSERT_EQ(TurnOn(index, 1 << 20), kIndexOk);
    for (const Op& op : ops) ASSERT_EQ(Apply(index, op), kIndexOk);
    int16_t status = 0;
    // The record goes first: fail its first write, or every write after it.
    if (record_fails) {
      DosFailHostCalls(0, 1000, ENOSPC);
    } else {
      // Stored with a handful of writes and reads, then the index's writes.
      for (int skip = 0; skip < 100000; ++skip) {
        DosFailHostCalls(skip, 1000, ENOSPC);
        IndexFlush(index.work, status);
        DosFailHostCalls(0, 0, 0);
        if (JournalPending(IndexFileHandle(index.work))) break;
        ASSERT_NE(status, kIndexOk);
      }
    }
    IndexFlush(index.work, status);
    DosFailHostCalls(0, 0, 0);
    EXPECT_EQ(status, kIndexIoError);
    if (record_fails) {
      EXPECT_EQ(testkit::ReadFile(path), start);
      IndexFlush(index.work, status);
      EXPECT_EQ(status, kIndexOk);
      EXPECT_EQ(testkit::ReadFile(path), expected);
      continue;
    }
    EXPECT_EQ(index.Insert("FFFFFFFF0000", 1), kIndexIoError) << "nothing more is written";
    EXPECT_EQ(index.Close(), kIndexCloseFailed);
    ASSERT_TRUE(testkit::Exists(IndexJournalName(path)));
    EXPECT_EQ(RepairIndex(path), kIndexOk);
    EXPECT_EQ(testkit::ReadFile(path), expected);
  }
}

// The states of the index at each flush of a run, the start first.
std::vector<std::string> FlushedStates(const std::string& path, const std::string& start,
                                       const Case& c, const std::vector<Op>& ops) {
  testkit::WriteFile(path, start);
  std::vector<std::string> states{start};
  OpenIndex index(path, kIndexKeyLength, c.order);
  EXPECT_EQ(TurnOn(index, c.bound), kIndexOk);
  for (const Op& op : ops) {
    EXPECT_EQ(Apply(index, op), kIndexOk);
    if (IndexFlushGeneration(index.work) >= states.size())
      states.push_back(testkit::ReadFile(path));
  }
  index.Close();
  states.push_back(testkit::ReadFile(path));
  return states;
}

// Runs the ops in a child process whose host calls all fail from the n-th
// on, which then dies where it stands: no close, nothing more written. The
// number of flushes it completed, or -1 when it got through and closed.
int RunDyingAt(const std::string& path, const Case& c, const std::vector<Op>& ops, int n) {
  pid_t child = fork();
  if (child == 0) {
    OpenIndex index(path, kIndexKeyLength, c.order);
    TurnOn(index, c.bound);
    DosFailHostCalls(n, 1 << 30, EIO);
    for (const Op& op : ops) {
      if (Apply(index, op) != kIndexOk) _exit(static_cast<int>(IndexFlushGeneration(index.work)));
    }
    int16_t status = 0;
    IndexFlush(index.work, status);
    if (status != kIndexOk) _exit(static_cast<int>(IndexFlushGeneration(index.work)));
    _exit(255);
  }
  int status = 0;
  waitpid(child, &status, 0);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
  return code == 255 ? -1 : code;
}

TEST(WriteBackTest, DeadAnywhereTheIndexIsAsAtAFlush) {
  const Case cases[] = {
      {"order 2, inserts into an index", 2, 200, 400, 0, 30 * 90},
      {"order 2, inserts and deletions", 2, 200, 500, 2, 30 * 90},
      {"order 20, inserts into an index", 20, 1500, 3000, 0, 24 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testkit::TempDir dir;
    std::string path = dir / "KIVO.NDX";
    std::string start = Prefilled(path, c.order, c.prefilled);
    std::vector<Op> ops =
        RandomOps(3u + static_cast<unsigned>(c.order), c.ops, c.ops, c.deletes_in);
    std::vector<std::string> states = FlushedStates(path, start, c, ops);
    ASSERT_GT(states.size(), 4u);
    ASSERT_LT(states.size(), 250u);
    int deaths = 0;
    // Every one of the first host calls, then every 11th: a sample of places
    // in every part of every flush, as flushes differ in length.
    for (int n = 0;; n += n < 40 ? 1 : 11) {
      SCOPED_TRACE("dead at host call " + std::to_string(n));
      ASSERT_LT(n, 200000);
      testkit::WriteFile(path, start);
      std::remove(IndexJournalName(path).c_str());
      int flushed = RunDyingAt(path, c, ops, n);
      if (flushed == -1) break;
      ++deaths;
      ASSERT_GE(flushed, 0);
      ASSERT_LT(static_cast<size_t>(flushed) + 1, states.size());
      ASSERT_EQ(RepairIndex(path), kIndexOk);
      EXPECT_FALSE(testkit::Exists(IndexJournalName(path)));
      std::string repaired = testkit::ReadFile(path);
      bool at_a_flush = repaired == states[static_cast<size_t>(flushed)] ||
                        repaired == states[static_cast<size_t>(flushed) + 1];
      ASSERT_TRUE(at_a_flush) << "after " << flushed << " complete flushes";
      std::vector<std::string> faults = IndexCheck(path);
      ASSERT_TRUE(faults.empty()) << faults.front();
    }
    EXPECT_GT(deaths, 10);
    std::printf("%s: %zu flushes, dead at %d places\n", c.label, states.size() - 1, deaths);
  }
}

}  // namespace
