// The index engine with this system's parameters (K 12, N 20, H 9): the byte
// figures of new, first-node, split and reused files; padding and cutting of
// keys; look-ups, walks and deletion at their edges; failures through the
// services layer's seam and short writes.
#include "index.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>

#include "dosserv.h"
#include "index_testing.h"
#include "testkit.h"

namespace {

using indextest::At16;
using indextest::At32;
using indextest::kFirstNode;
using indextest::OpenIndex;
using indextest::Poke16;
using testkit::Le16;
using testkit::Le32;

// Zero-padding to nine digits makes the byte order of the keys the same as their numeric order,
// and gives exactly 12 characters, the key length K. NumberedKey(7) is "KEY000000007"; the 16-byte
// buffer has room for that and the terminator.
std::string NumberedKey(int i) {
  char key[16];
  std::snprintf(key, sizeof key, "KEY%09d", i);
  return key;
}

// The 16 bytes expected at the start of an index file, in file order: the end of the file, the
// root's offset, the head of the free chain, then K and N. A 0 for root or free means there is
// none. K 12 and N 20 are fixed here, so it fits only indexes opened with the default parameters.
std::string Header(uint32_t end, uint32_t root, uint32_t free) {
  return Le32(end) + Le32(root) + Le32(free) + Le16(12) + Le16(20);
}

// Iterating the directory needs a descriptor of its own, which is counted too. The result is
// therefore one too high, which does not matter as long as two counts taken this way are compared
// with each other.
int OpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

TEST(IndexWorkSizeTest, MatchesTheLayout) {
  int16_t words = 0;
  IndexWorkSize(12, 20, 9, words);
  EXPECT_EQ(words, 1721);
  IndexWorkSize(12, 2, 9, words);
  // With N 2 a node takes 10 + 4 * 20 = 90 bytes, so the sum is 563 and the integer division gives
  // 281 words. The same sum with nodes of 810 bytes gives 3443 / 2 = 1721, the figure above.
  EXPECT_EQ(words, (136 + 12 + 54 + 4 * 90 + 1) / 2);
}

TEST(IndexFileTest, NewIndexIsAHeaderOnly) {
  testkit::TempDir dir;
  OpenIndex index(dir / "KIVO.NDX");
  ASSERT_EQ(index.open_status, 0);
  EXPECT_EQ(testkit::ReadFile(dir / "KIVO.NDX"), Header(16, 0, 0));
  std::string key(12, ' ');
  int32_t data = 0;
  int16_t status = 0;
  IndexNext(key, index.work, data, status);
  EXPECT_EQ(status, 1) << "a walk straight after the open";
}

// A node is written at its full size even with one entry: 10 bytes of head and 2N = 40 entries of
// 12 + 4 + 4 bytes make 810, and with the 16-byte header the file is 826 bytes long.
TEST(IndexFileTest, FirstInsertWritesTheRootAt16) {
  testkit::TempDir dir;
  OpenIndex index(dir / "KIVO.NDX");
  ASSERT_EQ(index.Insert("ABCDEF120001", 77), 0);
  std::string file = testkit::ReadFile(dir / "KIVO.NDX");
  ASSERT_EQ(file.size(), 826u);
  EXPECT_EQ(file.substr(0, 16), Header(826, 16, 0));
  // The node's head holds its own offset, the leftmost child (0 in a leaf) and the entry count.
  // The first entry follows at 16 + 10 = 26 as key, data and right child.
  EXPECT_EQ(file.substr(16, 10), Le32(16) + Le32(0) + Le16(1));
  EXPECT_EQ(file.substr(26, 20), "ABCDEF120001" + Le32(77) + Le32(0));
}

// A node holds at most 40 entries, so the 41st insert must split. Of the 41 keys, 1 to 20 stay in
// the old node at 16, key 21 goes up, and 22 to 41 go to a new node at 826. The new root is
// appended after that at 1636, which puts the end at 16 + 3 * 810 = 2446.
TEST(IndexFileTest, FortyFirstAscendingKeySplitsTheRoot) {
  testkit::TempDir dir;
  std::string path = dir / "KIVO.NDX";
  OpenIndex index(path);
  for (int i = 1; i <= 40; ++i) ASSERT_EQ(index.Insert(NumberedKey(i), i), 0);
  EXPECT_EQ(testkit::FileSize(path), 826);
  ASSERT_EQ(index.Insert(NumberedKey(41), 41), 0);
  std::string file = testkit::ReadFile(path);
  ASSERT_EQ(file.size(), 16u + 3 * 810);
  EXPECT_EQ(file.substr(0, 12), Le32(2446) + Le32(1636) + Le32(0));
  auto left = indextest::ReadNodeImage(file, 16, 12, 20);
  auto right = indextest::ReadNodeImage(file, 826, 12, 20);
  auto root = indextest::ReadNodeImage(file, 1636, 12, 20);
  ASSERT_EQ(left.keys.size(), 20u);
  ASSERT_EQ(right.keys.size(), 20u);
  EXPECT_EQ(left.keys.front(), NumberedKey(1));
  EXPECT_EQ(left.keys.back(), NumberedKey(20));
  EXPECT_EQ(right.own, 826u);
  EXPECT_EQ(right.keys.front(), NumberedKey(22));
  EXPECT_EQ(right.keys.back(), NumberedKey(41));
  EXPECT_EQ(root.own, 1636u);
  EXPECT_EQ(root.leftmost, 16u);
  EXPECT_EQ(root.keys, std::vector<std::string>{NumberedKey(21)});
  EXPECT_EQ(root.data, std::vector<int32_t>{21});
  EXPECT_EQ(root.rights, std::vector<uint32_t>{826});
}

TEST(IndexFileTest, TheOnlyKeyDeletedFreesItsNodeForTheNextInsert) {
  testkit::TempDir dir;
  std::string path = dir / "KIVO.NDX";
  OpenIndex index(path);
  ASSERT_EQ(index.Insert("A", 1), 0);
  int32_t data = 0;
  // Deleting the last key empties the root, so the header's root becomes 0 and the node at 16
  // becomes the head of the free chain. The file keeps its length.
  ASSERT_EQ(index.Delete("A", &data), 0);
  EXPECT_EQ(data, 1);
  std::string file = testkit::ReadFile(path);
  EXPECT_EQ(file.substr(0, 12), Le32(826) + Le32(0) + Le32(16));
  EXPECT_EQ(At32(file, kFirstNode + kNodeOwnOffset), kFirstNode);
  EXPECT_EQ(At32(file, kFirstNode + kNodeNextFreeOffset), 0u) << "the end of the free chain";
  EXPECT_EQ(index.Find("A"), 1);
  // The insert has to take the node from the free chain before it extends the file. Otherwise the
  // new root would lie at 826 and the file would grow to 1636 bytes.
  ASSERT_EQ(index.Insert("B", 2), 0);
  file = testkit::ReadFile(path);
  EXPECT_EQ(file.size(), 826u);
  EXPECT_EQ(file.substr(0, 12), Le32(826) + Le32(16) + Le32(0));
  EXPECT_EQ(At16(file, kFirstNode + kNodeCountOffset), 1);
}

TEST(IndexKeyTest, LongKeysAreCutAndShortOnesPadded) {
  testkit::TempDir dir;
  std::string path = dir / "KIVO.NDX";
  OpenIndex index(path);
  ASSERT_EQ(index.Insert("ABCDEFGHIJKLM", 1), 0);
  ASSERT_EQ(index.Insert("SHORT", 2), 0);
  std::string file = testkit::ReadFile(path);
  EXPECT_EQ(file.substr(26, 12), "ABCDEFGHIJKL");
  // The second entry starts one entry size, 20 bytes, after the first: 26 + 20 = 46.
  EXPECT_EQ(file.substr(46, 12), "SHORT       ");
  int32_t data = 0;
  EXPECT_EQ(index.Find("SHORT", &data), 0);
  EXPECT_EQ(data, 2);
  // The look-up cuts its key to 12 characters just as the insert did, so keys that differ only
  // from the 13th character on are the same key to the index. "SHOR" below misses because it is
  // padded with spaces and compared over the full length, not as a prefix.
  EXPECT_EQ(index.Find("ABCDEFGHIJKLXYZ", &data), 0);
  EXPECT_EQ(data, 1);
  EXPECT_EQ(index.Find("SHORT       ", &data), 0);
  EXPECT_EQ(index.Find("SHOR", &data), 1);
}

TEST(IndexInsertTest, APresentKeyReportsItsDataAndChangesNothing) {
  testkit::TempDir dir;
  std::string path = dir / "KIVO.NDX";
  OpenIndex index(path);
  // 7 and 100 have no common factor, so i * 7 % 100 takes each number from 0 to 99 once, but out
  // of order. For i = 21 the key is number 47 and its data is 21, so key and data cannot be
  // confused.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(index.Insert(NumberedKey(i * 7 % 100), i), 0);
  std::string before = testkit::ReadFile(path);
  for (int i : {0, 21, 99}) {
    // A value that no insert stored, so that a call which leaves data alone would show.
    int32_t data = -5;
    int16_t status = 0;
    IndexInsert(NumberedKey(i * 7 % 100), index.work, data, status);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(data, i);
  }
  EXPECT_EQ(testkit::ReadFile(path), before);
}

// An index of the even numbers 0 to 598, each key with its own number as data. Odd numbers are
// thus misses that fall between two present keys, and a test can work out the expected data from
// the digits of a key.
class IndexWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    index_ = std::make_unique<OpenIndex>(dir_ / "KIVO.NDX");
    // 300 keys: three levels are not needed, but inner nodes are.
    for (int i = 0; i < 300; ++i) ASSERT_EQ(index_->Insert(NumberedKey(2 * i), 2 * i), 0);
  }
  // Key and data are passed through to the engine and hold the entry met when the status is 0. The
  // place in the walk is kept in the work area, so a Find before this call decides where the step
  // starts.
  int16_t Next(std::string& key, int32_t& data) {
    int16_t status = 0;
    IndexNext(key, index_->work, data, status);
    return status;
  }
  int16_t Previous(std::string& key, int32_t& data) {
    int16_t status = 0;
    IndexPrevious(key, index_->work, data, status);
    return status;
  }
  testkit::TempDir dir_;
  // Declared after dir_ and so destroyed before it: the index is closed while the directory object
  // still exists.
  std::unique_ptr<OpenIndex> index_;
};

TEST_F(IndexWalkTest, TheEndIsReportedOnEveryLaterStep) {
  std::string key(12, ' ');
  int32_t data = 0;
  ASSERT_EQ(index_->Find(NumberedKey(596)), 0);
  ASSERT_EQ(Next(key, data), 0);
  EXPECT_EQ(key, NumberedKey(598));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Next(key, data), 1);
  EXPECT_EQ(key, NumberedKey(598)) << "the key is left alone at the end";
  // Reaching the end drops the place in the walk, so stepping back does not return to 598. A new
  // look-up is needed first.
  EXPECT_EQ(Previous(key, data), 1) << "the cursor is empty after the end";
}

TEST_F(IndexWalkTest, PreviousAfterAMissAndAfterAHit) {
  std::string key(12, ' ');
  int32_t data = 0;
  // Every key that lands in an inner node and in a leaf, found and missed.
  for (int i = 1; i < 600; ++i) {
    // After a hit, Previous steps back from the key found; after a miss it gives the greatest
    // smaller key. For i = 8 (present) and for i = 7 (absent) it gives 6 in both cases, and the
    // Next that follows gives 8. The loop starts at 1 because nothing lies before key 0, which is
    // checked after it.
    SCOPED_TRACE(i);
    bool present = i % 2 == 0;
    ASSERT_EQ(index_->Find(NumberedKey(i)), present ? 0 : 1);
    ASSERT_EQ(Previous(key, data), 0);
    int expected = present ? i - 2 : i - 1;
    ASSERT_EQ(key, NumberedKey(expected));
    ASSERT_EQ(data, expected);
    // 598 is the last key, so for i = 599 there is no next one to check.
    if (expected + 2 < 600) {
      ASSERT_EQ(Next(key, data), 0);
      ASSERT_EQ(key, NumberedKey(expected + 2));
    }
  }
  ASSERT_EQ(index_->Find(NumberedKey(0)), 0);
  EXPECT_EQ(Previous(key, data), 1);
  // "KEY" is padded with spaces, which sort before digits, so the look-up lands in front of key 0.
  ASSERT_EQ(index_->Find("KEY"), 1);
  EXPECT_EQ(Previous(key, data), 1) << "nothing is smaller";
}

TEST_F(IndexWalkTest, PrefixLookUps) {
  int32_t data = 99;
  int16_t status = 0;
  // "KEY00000010" is the prefix of KEY000000100..108: the smallest comes back
  // whole, and the walk goes on through the keys with the prefix.
  std::string key = "KEY00000010#####";
  // The buffer is longer than a key on purpose: 12 characters are replaced by the key found and
  // the last four "#" must survive.
  IndexFindPrefix(11, key, index_->work, data, status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(key, NumberedKey(100) + "####");
  EXPECT_EQ(data, 100);
  std::vector<std::string> walked;
  for (;;) {
    // No prefix length is passed here, so the one given to IndexFindPrefix has to be remembered in
    // the work area. Key 110 begins with "KEY00000011" and ends the walk after 108.
    IndexNextPrefix(key, index_->work, data, status);
    if (status != 0) break;
    walked.push_back(key.substr(0, 12));
  }
  EXPECT_EQ(status, 1);
  EXPECT_EQ(walked, (std::vector<std::string>{NumberedKey(102), NumberedKey(104), NumberedKey(106),
                                              NumberedKey(108)}));
  // A prefix no key has: 1, key and data untouched, the cursor on the next key.
  key = "KEY000000101";
  data = 99;
  // The prefix is a whole key, the absent number 101. The cursor comes to rest on 102, so the
  // IndexNext below delivers 104: a caller that walks on after such a miss does not get 102
  // itself.
  IndexFindPrefix(12, key, index_->work, data, status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(key, "KEY000000101");
  EXPECT_EQ(data, 99);
  IndexNext(key, index_->work, data, status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(key, NumberedKey(104)) << "the key after the smallest greater one";
  key = "ZZZ";
  IndexFindPrefix(3, key, index_->work, data, status);
  EXPECT_EQ(status, 1);
}

TEST_F(IndexWalkTest, DeletingAnInnerKeyLeavesEveryOtherKeyOnce) {
  std::string file = testkit::ReadFile(dir_ / "KIVO.NDX");
  uint32_t root = At32(file, kHeaderRootOffset);
  // 300 keys do not fit in one node of 40, so the root is an inner node, and its first key
  // separates two subtrees. Such a key cannot simply be dropped; another has to take its place,
  // and that is where a key could get lost or appear twice.
  std::string inner = file.substr(root + NodeEntryOffset(kIndexKeyLength, 0), kIndexKeyLength);
  int32_t data = 0;
  ASSERT_EQ(index_->Delete(inner, &data), 0);
  EXPECT_EQ(data, std::stoi(inner.substr(3)));
  EXPECT_EQ(index_->Delete(inner), 1);
  std::string key(12, ' ');
  // The empty key is padded to all spaces and sorts before the first key, so the miss leaves the
  // cursor at the start and the walk below covers the whole index.
  ASSERT_EQ(index_->Find(""), 1);
  std::vector<std::string> walked;
  while (Next(key, data) == 0) walked.push_back(key);
  std::vector<std::string> expected;
  for (int i = 0; i < 300; ++i) {
    if (NumberedKey(2 * i) != inner) expected.push_back(NumberedKey(2 * i));
  }
  EXPECT_EQ(walked, expected);
}

// A walk a run at a time meets every key IndexNext meets, in the same order,
// also when the two are mixed and from wherever a look-up left the cursor.
TEST_F(IndexWalkTest, RunsMeetTheKeysOfSingleSteps) {
  const struct {
    std::string start;  // the look-up that places the cursor
    bool mixed;         // every other step an IndexNext
  } cases[] = {{"", false}, {"", true}, {NumberedKey(301), false}, {NumberedKey(300), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start + (c.mixed ? " mixed" : ""));
    // The status is ignored because both outcomes place the cursor: 300 is present, while 301 and
    // the empty key are not.
    index_->Find(c.start);
    std::vector<std::string> walked;
    std::vector<IndexEntryCopy> run;
    int16_t status = 0;
    for (int step = 0;; ++step) {
      if (c.mixed && step % 2 == 1) {
        std::string key(12, ' ');
        int32_t data = 0;
        status = Next(key, data);
        if (status != 0) break;
        ASSERT_EQ(data, std::stoi(key.substr(3)));
        walked.push_back(key);
        continue;
      }
      IndexNextRun(run, index_->work, status);
      // Status 0 promises a full run. The last run may be shorter and comes with the end status,
      // so its entries have to be taken before the status is looked at; leaving the loop first
      // would lose the tail of the index.
      if (status == 0) {
        ASSERT_EQ(run.size(), kIndexRunLength);
      }
      for (const IndexEntryCopy& entry : run) {
        ASSERT_EQ(entry.data, std::stoi(entry.key.substr(3)));
        walked.push_back(entry.key);
      }
      if (status != 0) break;
    }
    EXPECT_EQ(status, 1);
    IndexNextRun(run, index_->work, status);
    EXPECT_EQ(status, 1) << "and on every later step";
    EXPECT_TRUE(run.empty()) << "nothing is delivered at the end";
    std::vector<std::string> expected;
    // The index i of the first key after the start, where the key is 2 * i. For 301 it is 303 / 2
    // = 151 and for 300 it is 302 / 2 = 151, which both mean key 302.
    int first = c.start.empty() ? 0 : (std::stoi(c.start.substr(3)) + 2) / 2;
    for (int i = first; i < 300; ++i) expected.push_back(NumberedKey(2 * i));
    EXPECT_EQ(walked, expected);
  }
}

TEST(IndexDeleteTest, BorrowingFromARichRightSiblingMovesOneEntryUp) {
  testkit::TempDir dir;
  std::string path = dir / "KIVO.NDX";
  OpenIndex index(path);
  // 41 ascending keys: leaves of 20 and 20 under a root of one key; three more
  // make the right leaf 23.
  for (int i = 1; i <= 44; ++i) ASSERT_EQ(index.Insert(NumberedKey(i), i), 0);
  // The left leaf falls to 19 keys, below the minimum of 20, while its sibling holds 22 to 44. The
  // 19 + 23 keys are shared evenly, 21 in each leaf: 21 comes down from the root, 22 moves over
  // and 23 goes up as the new separator.
  ASSERT_EQ(index.Delete(NumberedKey(1)), 0);
  std::string file = testkit::ReadFile(path);
  auto leaf = indextest::ReadNodeImage(file, 16, 12, 20);
  auto sibling = indextest::ReadNodeImage(file, 826, 12, 20);
  auto root = indextest::ReadNodeImage(file, 1636, 12, 20);
  ASSERT_EQ(leaf.keys.size(), 21u);
  EXPECT_EQ(leaf.keys.front(), NumberedKey(2));
  EXPECT_EQ(leaf.keys.back(), NumberedKey(22));
  EXPECT_EQ(root.keys, std::vector<std::string>{NumberedKey(23)});
  ASSERT_EQ(sibling.keys.size(), 21u);
  EXPECT_EQ(sibling.keys.front(), NumberedKey(24));
}

TEST(IndexOpenTest, MissingDirectoryEmptyAndShortFiles) {
  testkit::TempDir dir;
  OpenIndex nowhere(dir / "NO/SUCH/KIVO.NDX");
  EXPECT_EQ(nowhere.open_status, 3);
  int before = OpenDescriptors();
  // All three are shorter than the 16-byte header, the last by a single byte. An empty file that
  // already exists is refused too, and not treated as a new index.
  for (const std::string& bytes : {std::string(), std::string(10, 'x'), std::string(15, '\0')}) {
    testkit::WriteFile(dir / "SHORT.NDX", bytes);
    OpenIndex index(dir / "SHORT.NDX");
    EXPECT_EQ(index.open_status, 4) << bytes.size();
    EXPECT_EQ(index.Close(), -1) << "no file is left open";
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(IndexOpenTest, AnotherKeyLengthOrOrderIsRefused) {
  testkit::TempDir dir;
  // A well-formed empty index of order 30. Its nodes would take 10 + 60 * 20 = 1210 bytes, against
  // 810 for the order asked for.
  testkit::WriteFile(dir / "OTHER.NDX", Le32(16) + Le32(0) + Le32(0) + Le16(12) + Le16(30));
  OpenIndex index(dir / "OTHER.NDX");
  EXPECT_EQ(index.open_status, 4) << "its nodes would not fit the work area's buffers";
  OpenIndex small_area(dir / "NEW.NDX", 12, 20, 9);
  // The file and the parameters agree this time, so the refusal can come only from the size: 100
  // words where 1721 are needed.
  small_area.work.resize(100);
  int16_t status = 0;
  IndexOpen(dir / "NEW.NDX", 12, 20, 9, small_area.work, status);
  EXPECT_EQ(status, 4) << "a work area too small for the parameters";
}

TEST(IndexCloseTest, OnlyAnOpenIndexIsClosed) {
  // Filled with zeros, the work area names handle 0, which is standard input for the process.
  // Closing by the handle alone would close that, so the close must first see that an index was
  // opened in this work area.
  IndexWorkArea never_opened(1722, 0);
  int16_t status = 0;
  IndexClose(never_opened, status);
  EXPECT_EQ(status, -1) << "handle 0 of a blank work area is not ours";
  testkit::TempDir dir;
  OpenIndex index(dir / "KIVO.NDX");
  EXPECT_EQ(index.Close(), 0);
  EXPECT_EQ(index.Close(), -1);
}

TEST(IndexSeamTest, ALookUpInAnEmptyIndexTouchesNoFile) {
  testkit::TempDir dir;
  OpenIndex index(dir / "KIVO.NDX");
  // From here on the next 1000 host calls would fail with EIO. The header in memory already says
  // that there is no root, so both look-ups can answer without reading.
  DosFailHostCalls(0, 1000, EIO);
  EXPECT_EQ(index.Find("ANY"), 1);
  std::string key = "ANY         ";
  int32_t data = 0;
  int16_t status = 0;
  IndexFindPrefix(3, key, index.work, data, status);
  // Failures are switched off before the checks, so that closing the index at the end of the test
  // works normally.
  DosFailHostCalls(0, 0, 0);
  EXPECT_EQ(status, 1);
}

// Fails the n-th host call of an operation for every n until the operation
// gets through, collecting the statuses seen on the way.
template <typename Operation>
std::set<int16_t> StatusesUnderFailures(Operation operation, int16_t& final_status) {
  // If an operation makes five host calls and none of their failures is tolerated, n = 0 to 4 each
  // break one of them and n = 5 gets through. The limit of 200 ends the loop for an operation that
  // does not succeed; final_status then stays non-zero, which callers check.
  std::set<int16_t> seen;
  for (int n = 0; n < 200; ++n) {
    DosFailHostCalls(n, 1, ENOSPC);
    int16_t status = operation(n);
    DosFailHostCalls(0, 0, 0);
    seen.insert(status);
    final_status = status;
    if (status == 0) break;
  }
  return seen;
}

TEST(IndexSeamTest, CreateAndHeaderWriteFailures) {
  testkit::TempDir dir;
  int16_t last = -99;
  std::set<int16_t> seen = StatusesUnderFailures(
      [&](int n) {
        // Each try needs a name of its own. A file left by a failed try would be opened as an
        // existing index, possibly with too short a header, instead of being created.
        OpenIndex index(dir / ("NEW" + std::to_string(n) + ".NDX"));
        return index.open_status;
      },
      last);
  EXPECT_EQ(last, 0);
  EXPECT_TRUE(seen.count(3)) << "the create refused";
  EXPECT_TRUE(seen.count(5)) << "the header write refused";
  for (int16_t status : seen) EXPECT_TRUE(status == 0 || status == 3 || status == 5) << status;
}

TEST(IndexSeamTest, FailedReadsAndWritesOfInsertAndDelete) {
  testkit::TempDir dir;
  int16_t last = -99;
  auto fresh = [&](int n) {
    std::string path = dir / ("I" + std::to_string(n) + ".NDX");
    auto index = std::make_unique<OpenIndex>(path);
    // The helper arms the failure before it calls the operation, so it must be cleared while the
    // index is built. The caller arms it again afterwards, and n then counts from the first host
    // call of the operation under test.
    DosFailHostCalls(0, 0, 0);
    // A root over a leaf of 20 and a full leaf of 40.
    for (int i = 0; i <= 60; ++i) index->Insert(NumberedKey(i), i);
    return index;
  };
  std::set<int16_t> inserts = StatusesUnderFailures(
      [&](int n) {
        DosFailHostCalls(0, 0, 0);
        auto index = fresh(n);
        DosFailHostCalls(n, 1, ENOSPC);
        return index->Insert(NumberedKey(99), 99);  // splits the full leaf
      },
      last);
  EXPECT_EQ(last, 0);
  EXPECT_TRUE(inserts.count(4)) << "a read of the descent";
  EXPECT_TRUE(inserts.count(6)) << "a write";
  for (int16_t status : inserts) EXPECT_TRUE(status == 0 || status == 4 || status == 6) << status;
  std::set<int16_t> deletes = StatusesUnderFailures(
      [&](int n) {
        DosFailHostCalls(0, 0, 0);
        // Numbers from 100 up keep these files apart from those of the inserts, which count from
        // 0.
        auto index = fresh(100 + n);
        DosFailHostCalls(n, 1, ENOSPC);
        return index->Delete(NumberedKey(0));  // borrows from the right sibling
      },
      last);
  EXPECT_EQ(last, 0);
  // A failed read during the look-up gives the same status as an absent key, unlike an insert,
  // which reports 4. A caller of the delete cannot tell the two apart by the status.
  EXPECT_TRUE(deletes.count(1)) << "the look-up failed";
  EXPECT_TRUE(deletes.count(6)) << "a write of the deletion";
  for (int16_t status : deletes) EXPECT_TRUE(status == 0 || status == 1 || status == 6) << status;
}

// Runs in a child: the first node's write crosses the limit and stops there.
void InsertUnderSizeLimit(const std::string& path, rlim_t bytes) {
  // Crossing the limit raises SIGXFSZ, which ends a process by default. Ignored, it lets the write
  // return to the engine, which then has to notice the short count.
  std::signal(SIGXFSZ, SIG_IGN);
  OpenIndex index(path);
  rlimit limit{bytes, bytes};
  // The limit also holds for the hard value, which an ordinary process cannot raise again, so this
  // must not run in the test process itself. With 400 bytes, the node at 16 gets 384 of its 810
  // bytes.
  setrlimit(RLIMIT_FSIZE, &limit);
  // The insert's status becomes the exit code, so the 6 the test expects is the status for a
  // failed write. _Exit leaves without running destructors or exit handlers.
  std::_Exit(index.Insert("A", 1));
}

TEST(IndexSeamTest, AShortWriteIsAFailure) {
  testkit::TempDir dir;
  std::string path = dir / "KIVO.NDX";
  { OpenIndex index(path); }
  // A file-size limit inside the first node makes the write stop part-way.
  EXPECT_EXIT(InsertUnderSizeLimit(path, 400), ::testing::ExitedWithCode(6), "");
}

// A reader that opened the index before a writer split its root still has the
// old root, which is now the left half: only a refreshed root reaches every key.
TEST(IndexRefreshRootTest, AReaderFindsKeysMovedByAnotherWritersRootSplit) {
  testkit::TempDir dir;
  OpenIndex writer(dir / "KIVO.NDX", 4, 2);
  ASSERT_EQ(writer.open_status, 0);
  for (const char* key : {"AAAA", "BBBB", "CCCC", "DDDD"}) ASSERT_EQ(writer.Insert(key, 1), 0);
  // The reader takes its root from the header now, while one full node of 2N = 4 keys is the whole
  // index. The split leaves AAAA and BBBB in that node and moves the rest out of it.
  OpenIndex reader(dir / "KIVO.NDX", 4, 2);
  ASSERT_EQ(reader.open_status, 0);
  ASSERT_EQ(writer.Insert("EEEE", 2), 0);  // the fifth key splits the root

  EXPECT_EQ(reader.Find("EEEE"), kIndexAbsent) << "the stale root misses the right half";
  int16_t status = -1;
  IndexRefreshRoot(reader.work, status);
  ASSERT_EQ(status, kIndexOk);
  for (const char* key : {"AAAA", "BBBB", "CCCC", "DDDD", "EEEE"}) {
    EXPECT_EQ(reader.Find(key), kIndexOk) << key;
  }
  IndexRefreshRoot(reader.work, status);  // nothing moved: the same answers
  EXPECT_EQ(reader.Find("EEEE"), kIndexOk);
}

TEST(IndexRefreshRootTest, NeedsAnOpenIndex) {
  IndexWorkArea work(200, 0);
  int16_t status = -1;
  IndexRefreshRoot(work, status);
  EXPECT_EQ(status, kIndexInvalid);
}

// A writer that held the index open while another wrote it (the upload
// tester holds it from its start, and writes at its end) works from the
// header the other left once it reloads it, so that the nodes it appends go
// past the other's instead of over them.
TEST(IndexReloadHeaderTest, AWriterGoesOnFromTheHeaderTheLastWriterLeft) {
  testkit::TempDir dir;
  const std::string path = dir / "KIVO.NDX";
  // Opened while the file is new, so its header in memory has no root and an end of 16.
  OpenIndex first(path, 4, 2);
  ASSERT_EQ(first.open_status, 0);
  std::vector<std::string> keys;
  for (char c = 'A'; c <= 'T'; ++c) keys.push_back(std::string(4, c));
  {
    OpenIndex other(path, 4, 2);
    for (size_t i = 0; i < 10; ++i) ASSERT_EQ(other.Insert(keys[i], 1), 0) << keys[i];
  }
  int16_t status = -1;
  // Without the reload, the first insert below would still see an empty index and put its root at
  // 16, over the first node of the other writer.
  IndexReloadHeader(first.work, status);
  ASSERT_EQ(status, kIndexOk);
  for (size_t i = 10; i < keys.size(); ++i) ASSERT_EQ(first.Insert(keys[i], 2), 0) << keys[i];
  ASSERT_EQ(first.Close(), 0);

  OpenIndex after(path, 4, 2);
  for (const std::string& key : keys) EXPECT_EQ(after.Find(key), kIndexOk) << key;
  std::vector<IndexEntryCopy> run;
  std::string key = "    ";
  int32_t data = 0;
  // A prefix of length 0 fits any key, so this call delivers the first key itself. The run that
  // follows starts at the second, hence 19 entries plus 1 for the 20 keys.
  IndexFindPrefix(0, key, after.work, data, status);
  ASSERT_EQ(status, kIndexOk);
  IndexNextRun(run, after.work, status);
  EXPECT_EQ(run.size() + 1, keys.size()) << "each key once, in order";
}

// The reload refuses, leaving the work area as it was, what an open would
// refuse, and a work area with changes waiting in memory.
TEST(IndexReloadHeaderTest, RefusesWhatAnOpenWouldAndWaitingChanges) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, OpenIndex& index)> make;
  };
  const Case cases[] = {
      {"a file cut below a header",
       [](const std::string& path, OpenIndex&) { testkit::WriteFile(path, "short"); }},
      {"a header of another order",
       [](const std::string& path, OpenIndex&) {
         std::string file = testkit::ReadFile(path);
         // The index is open with order 2, so an order of 3 in the file is a mismatch although the
         // rest of the header is intact.
         Poke16(file, kHeaderOrderOffset, 3);
         testkit::WriteFile(path, file);
       }},
      {"changes waiting in memory",
       [](const std::string&, OpenIndex& index) {
         int16_t status = -1;
         // After this call the insert is held in memory rather than written. A header reloaded
         // from the file would know nothing of it and the change would be lost.
         IndexWriteBack(index.work, 1 << 20, status);
         ASSERT_EQ(index.Insert("ZZZZ", 3), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    const std::string path = dir / "KIVO.NDX";
    OpenIndex index(path, 4, 2);
    ASSERT_EQ(index.Insert("AAAA", 1), 0);
    c.make(path, index);
    int16_t status = -1;
    IndexReloadHeader(index.work, status);
    EXPECT_EQ(status, kIndexInvalid);
    EXPECT_EQ(index.Find("AAAA"), kIndexOk) << "the work area as it was";
  }
  IndexWorkArea never_opened(200, 0);
  int16_t status = -1;
  IndexReloadHeader(never_opened, status);
  EXPECT_EQ(status, kIndexInvalid);
}

}  // namespace
