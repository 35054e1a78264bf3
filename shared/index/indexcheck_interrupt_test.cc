// An insert or a deletion stopped before any one of its host calls (every call
// from there on fails, as if the program had died): every key that was in the
// index before it is still found by a reader at that moment, and once the next
// writer's repair has run the index is sound and holds the keys of before or
// of after the operation, never anything else.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <random>

#include "dosserv.h"
#include "index_journal.h"
#include "index_testing.h"
#include "indexcheck.h"
#include "testkit.h"

namespace {

using indextest::OpenIndex;
using Keys = std::map<std::string, int32_t>;

Keys Walk(OpenIndex& index, bool& twice) {
  Keys keys;
  twice = false;
  std::string key(kIndexKeyLength, ' ');
  int32_t data = 0;
  int16_t status = 0;
  IndexFind(std::string(kIndexKeyLength, '\0'), index.work, data, status);
  for (int steps = 0; steps < 100000; ++steps) {
    IndexNext(key, index.work, data, status);
    if (status != kIndexOk) break;
    twice |= !keys.emplace(key, data).second;
  }
  return keys;
}

struct Step {
  bool insert;
  std::string key;
  int32_t data;
};

// Runs step on the saved bytes with every host call from the n-th on failing;
// true when it got through.
bool RunStopped(const std::string& path, const std::string& saved, int16_t order, const Step& step,
                int n) {
  testkit::WriteFile(path, saved);
  std::remove(IndexJournalName(path).c_str());
  OpenIndex index(path, kIndexKeyLength, order);
  DosFailHostCalls(n, 1000000, EIO);
  int16_t status = step.insert ? index.Insert(step.key, step.data) : index.Delete(step.key);
  DosFailHostCalls(0, 0, 0);
  return status == kIndexOk;
}

void ExpectEveryOldKeyFound(const std::string& path, int16_t order, const Keys& before,
                            const Step& step) {
  OpenIndex reader(path, kIndexKeyLength, order);
  for (const auto& [key, data] : before) {
    if (!step.insert && key == step.key) continue;
    int32_t found = 0;
    EXPECT_EQ(reader.Find(key, &found), kIndexOk) << key << " is out of reach";
    EXPECT_EQ(found, data) << key;
  }
}

void ExpectRepairedToBeforeOrAfter(const std::string& path, int16_t order, const Keys& before,
                                   const Keys& after) {
  EXPECT_EQ(RepairIndex(path), kIndexOk);
  EXPECT_FALSE(testkit::Exists(IndexJournalName(path))) << "the record is gone once repaired";
  std::vector<std::string> faults = IndexCheck(path);
  EXPECT_TRUE(faults.empty()) << faults.front();
  OpenIndex index(path, kIndexKeyLength, order);
  bool twice = false;
  Keys keys = Walk(index, twice);
  EXPECT_FALSE(twice);
  EXPECT_TRUE(keys == before || keys == after);
}

class InterruptTest : public ::testing::TestWithParam<int16_t> {};

TEST_P(InterruptTest, NoKeyIsLostWhereverAnOperationStops) {
  int16_t order = GetParam();
  testkit::TempDir dir;
  std::string path = dir / "KIVO.NDX";
  std::mt19937 random(77u + static_cast<unsigned>(order));
  Keys model;
  { OpenIndex create(path, kIndexKeyLength, order); }
  int stops = 0;
  for (int op = 0; op < 360; ++op) {
    char key[16];
    std::snprintf(key, sizeof key, "%08u0000", static_cast<unsigned>(random() % 160));
    // Grow to three levels or more first, then delete as often as insert.
    Step step{op < 120 || random() % 2 == 0, key, op};
    Keys after = model;
    if (step.insert) {
      after.emplace(step.key, step.data);
    } else {
      after.erase(step.key);
    }
    if (after == model) continue;  // present or absent: nothing written
    std::string saved = testkit::ReadFile(path);
    for (int n = 0;; ++n) {
      SCOPED_TRACE("operation " + std::to_string(op) + " on " + step.key + ", stopped at call " +
                   std::to_string(n));
      ASSERT_LT(n, 200);
      if (RunStopped(path, saved, order, step, n)) break;
      ++stops;
      ExpectEveryOldKeyFound(path, order, model, step);
      ExpectRepairedToBeforeOrAfter(path, order, model, after);
      if (HasFailure()) return;
    }
    model = after;
  }
  EXPECT_GT(stops, 0);
  std::vector<std::string> faults = IndexCheck(path);
  EXPECT_TRUE(faults.empty());
}

INSTANTIATE_TEST_SUITE_P(Orders, InterruptTest, ::testing::Values(2, 3, 20));

// A record left in progress on an index that was then deleted is not made on
// the index created anew under its name.
TEST(InterruptRecordTest, ANewIndexIgnoresTheRecordOfAnOldOne) {
  testkit::TempDir dir;
  std::string path = dir / "KIVO.NDX";
  std::string empty;
  { OpenIndex create(path); }
  empty = testkit::ReadFile(path);
  // The first insert writes its record, then its first index write fails.
  for (int n = 0; n < 50 && !testkit::Exists(IndexJournalName(path)); ++n) {
    RunStopped(path, empty, kIndexOrder, Step{true, "KEY", 1}, n);
  }
  ASSERT_TRUE(testkit::Exists(IndexJournalName(path)));
  std::remove(path.c_str());
  { OpenIndex create(path); }
  EXPECT_EQ(RepairIndex(path), kIndexOk);
  OpenIndex index(path);
  EXPECT_EQ(index.Find("KEY"), kIndexAbsent);
}

// The record of a split that finished stays beside the index until a later
// write touches one of the split's nodes: a program stopped at any point after
// either write never has that later write undone by the repair.
TEST(InterruptRecordTest, TheRecordOfAFinishedSplitNeverUndoesALaterWrite) {
  struct Case {
    const char* label;
    int ascending_keys;     // order 2: the last of them splits the rightmost leaf
    const char* later_key;  // added to a leaf with room, in one write
  };
  const Case cases[] = {
      {"into a node the split wrote", 5, "A"},
      {"into a node the split did not write", 30, "A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testkit::TempDir dir, stopped;
    std::string path = dir / "KIVO.NDX";
    OpenIndex index(path, kIndexKeyLength, 2);
    for (int i = 0; i < c.ascending_keys; ++i) {
      char key[16];
      std::snprintf(key, sizeof key, "K%03d", i);
      ASSERT_EQ(index.Insert(key, i), kIndexOk);
    }
    ASSERT_TRUE(testkit::Exists(IndexJournalName(path)));
    ASSERT_EQ(index.Insert(c.later_key, 99), kIndexOk);
    // The program stops here: the files as it leaves them.
    std::string copy = stopped / "KIVO.NDX";
    testkit::WriteFile(copy, testkit::ReadFile(path));
    testkit::WriteFile(IndexJournalName(copy), testkit::ReadFile(IndexJournalName(path)));
    ASSERT_EQ(RepairIndex(copy), kIndexOk);
    std::vector<std::string> faults = IndexCheck(copy);
    EXPECT_TRUE(faults.empty()) << faults.front();
    OpenIndex repaired(copy, kIndexKeyLength, 2);
    int32_t data = 0;
    EXPECT_EQ(repaired.Find(c.later_key, &data), kIndexOk);
    EXPECT_EQ(data, 99);
    bool twice = false;
    EXPECT_EQ(Walk(repaired, twice).size(), static_cast<size_t>(c.ascending_keys) + 1);
  }
}

}  // namespace
