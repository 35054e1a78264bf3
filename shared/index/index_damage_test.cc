// Files that are not sound indexes: every operation reports a status, never
// crashes, never loops. These run under the sanitizers in CI.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "index.h"
#include "index_testing.h"
#include "testkit.h"

namespace {

using indextest::At32;
using indextest::kFirstNode;
using indextest::kNodeSize;
using indextest::OpenIndex;
using indextest::Poke16;
using indextest::Poke32;

// The zero-padded number fills the key to exactly 12 bytes, the K of these indexes, so nothing is
// cut or padded and byte order equals numeric order: Key(7) is KEY000000007.
std::string Key(int i) {
  char key[16];
  std::snprintf(key, sizeof key, "KEY%09d", i);
  return key;
}

// Every operation, many times, on whatever the file holds; each status must be
// one the operation may report, and each walk must end.
void ExerciseEverything(const std::string& path) {
  OpenIndex index(path);
  // A refused open is a valid outcome only as status 4; nothing is left to exercise then.
  if (index.open_status != 0) {
    EXPECT_EQ(index.open_status, 4);
    return;
  }
  auto in = [](int16_t status, std::initializer_list<int16_t> allowed) {
    return std::find(allowed.begin(), allowed.end(), status) != allowed.end();
  };
  std::string key(12, ' ');
  int32_t data = 0;
  int16_t status = 0;
  for (int i = 0; i < 3000; i += 37) {
    // An exact look-up reports a failed read as 4, so 6 is not among its statuses.
    EXPECT_TRUE(in(index.Find(Key(i)), {0, 1, 4, 7}));
    // Only the first nine bytes count, so the last three digits drop out: 1036 searches for
    // KEY000001, whose smallest match in a sound index is Key(1000).
    key = Key(i).substr(0, 9) + "   ";
    IndexFindPrefix(9, key, index.work, data, status);
    EXPECT_TRUE(in(status, {0, 1, 4, 6, 7})) << status;
  }
  for (auto step : {IndexNext, IndexPrevious, IndexNextPrefix}) {
    // Each walk needs its own look-up first, because the walk before it has moved the cursor.
    index.Find(Key(500));
    int steps = 0;
    do {
      // The step count reaches 100000 only when every step returned 0, so a cycle among the nodes
      // ends as a failed expectation instead of a hang.
      step(key, index.work, data, status);
      ASSERT_TRUE(in(status, {0, 1, 6, 7})) << status;
    } while (status == 0 && ++steps < 100000);
    EXPECT_LT(steps, 100000) << "a walk that does not end";
  }
  index.Find(Key(500));
  std::vector<IndexEntryCopy> run;
  int runs = 0;
  do {
    IndexNextRun(run, index.work, status);
    ASSERT_TRUE(in(status, {0, 1, 6, 7})) << status;
    // Status 0 promises a full run; a shorter one must come with the status that ended it.
    if (status == 0) {
      ASSERT_EQ(run.size(), kIndexRunLength);
    }
  } while (status == 0 && ++runs < 100000);
  EXPECT_LT(runs, 100000) << "a walk by runs that does not end";
  for (int i = 0; i < 200; ++i) {
    // 13 and 200 share no factor, so the 200 inserts hit each key from 5000 to 5199 once, out of
    // order: i = 16 gives 208 % 200, key 5008.
    EXPECT_TRUE(in(index.Insert(Key(5000 + i * 13 % 200), i), {0, 2, 4, 6, 7}));
    // IndexDelete turns every failed look-up into 1, so 4 and 7 cannot appear here.
    EXPECT_TRUE(in(index.Delete(Key(i * 7)), {0, 1, 6}));
  }
}

struct Damage {
  const char* name;
  std::function<void(std::string&)> apply;
  int16_t find_status;  // IndexFind of the probe key afterwards
  int probe;
};

// A three-level index: 2000 ascending keys.
class IndexDamageTest : public ::testing::Test {
 protected:
  void SetUp() override { sound_ = indextest::BuildIndex(dir_ / "SOUND.NDX", 2000); }
  uint32_t Root() const { return At32(sound_, kHeaderRootOffset); }
  uint32_t FirstChild(uint32_t node) const { return At32(sound_, node + kNodeLeftmostOffset); }
  testkit::TempDir dir_;
  std::string sound_;
};

TEST_F(IndexDamageTest, DamagedNodesAreFailedReads) {
  // These three nodes lie on the leftmost path, which the look-up of Key(0), the smallest key,
  // follows; each damage below therefore sits where the probe must meet it.
  uint32_t root = Root();
  uint32_t inner = FirstChild(root);
  uint32_t leaf = FirstChild(inner);
  uint32_t size = static_cast<uint32_t>(sound_.size());
  // A node holds at most 2N = 40 entries, so a count of 41 is the first bad one. The child naming
  // the root passes the node check, as the root is itself sound, so the descent circles until it
  // gives up with 7; the other damages fail a read and give 4.
  const Damage damages[] = {
      {"a root count of 500", [&](std::string& f) { Poke16(f, root + kNodeCountOffset, 500); }, 4,
       0},
      {"a leaf count of 41", [&](std::string& f) { Poke16(f, leaf + kNodeCountOffset, 41); }, 4, 0},
      {"a child past the end",
       [&](std::string& f) { Poke32(f, inner + kNodeLeftmostOffset, size + kNodeSize * 100); }, 4,
       0},
      {"a child just past the end",
       [&](std::string& f) { Poke32(f, inner + kNodeLeftmostOffset, size); }, 4, 0},
      {"a child in the header", [&](std::string& f) { Poke32(f, inner + kNodeLeftmostOffset, 8); },
       4, 0},
      {"a child naming its own node",
       [&](std::string& f) { Poke32(f, inner + kNodeLeftmostOffset, inner); }, 4, 0},
      {"a child naming the root: a cycle",
       [&](std::string& f) { Poke32(f, inner + kNodeLeftmostOffset, root); }, 7, 0},
      {"an own offset naming another place",
       [&](std::string& f) { Poke32(f, leaf + kNodeOwnOffset, leaf + kNodeSize); }, 4, 0},
      {"a root past the end",
       [&](std::string& f) { Poke32(f, kHeaderRootOffset, size + kIndexHeaderSize); }, 4, 0},
      {"a file cut in the middle of a node", [&](std::string& f) { f.resize(leaf + 400); }, 4, 0},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    // A fresh copy each time keeps the damages from adding up.
    std::string file = sound_;
    damage.apply(file);
    std::string path = dir_ / "DAMAGED.NDX";
    testkit::WriteFile(path, file);
    {
      OpenIndex index(path);
      ASSERT_EQ(index.open_status, 0);
      EXPECT_EQ(index.Find(Key(damage.probe)), damage.find_status);
      EXPECT_EQ(index.Delete(Key(damage.probe)), 1) << "the look-up failed";
      std::string key(12, ' ');
      int32_t data = 0;
      int16_t status = 0;
      // Every key begins with KEY, so this search also takes the leftmost path and must fail as
      // the exact look-up did. replace returns key itself, which receives any result.
      IndexFindPrefix(3, key.replace(0, 3, "KEY"), index.work, data, status);
      EXPECT_EQ(status, damage.find_status);
    }
    ExerciseEverything(path);
  }
}

TEST_F(IndexDamageTest, BadFreeChainsAndEndOfFileFailTheAllocation) {
  uint32_t free_node = 0;
  {
    // Free one node: delete keys until a leaf merges away.
    OpenIndex index(dir_ / "SOUND.NDX");
    for (int i = 0; i < 25; ++i) index.Delete(Key(i));
  }
  std::string freed = testkit::ReadFile(dir_ / "SOUND.NDX");
  free_node = At32(freed, kHeaderFreeChainOffset);
  // With no free node the offset would be 0, and the case that pokes its next-free field would
  // overwrite the header's root field at offset 4 instead.
  ASSERT_NE(free_node, 0u);
  // The tree itself stays sound in all these cases; only the places a new node could come from are
  // bad, so the trouble shows when an insert has to allocate.
  const Damage damages[] = {
      {"a free chain past the end",
       [&](std::string& f) { Poke32(f, kHeaderFreeChainOffset, 0xFFFFFF00u); }, 0, 0},
      {"a free node naming itself",
       [&](std::string& f) { Poke32(f, free_node + kNodeNextFreeOffset, free_node); }, 0, 0},
      {"a free chain naming the root",
       [&](std::string& f) { Poke32(f, kHeaderFreeChainOffset, At32(f, kHeaderRootOffset)); }, 0,
       0},
      {"an end of file near 4 GiB",
       [&](std::string& f) {
         // An empty free chain sends the allocation to the end-of-file field.
         Poke32(f, kHeaderFreeChainOffset, 0);
         // A node of 810 bytes placed here would run 309 bytes past what a 32-bit offset can name.
         Poke32(f, kHeaderEndOfFileOffset, 0xFFFFFFFFu - 500);
       },
       0, 0},
      {"an end of file inside the header",
       [&](std::string& f) {
         Poke32(f, kHeaderFreeChainOffset, 0);
         // A node placed at 4 would overwrite the header from its root field on.
         Poke32(f, kHeaderEndOfFileOffset, 4);
       },
       0, 0},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    std::string file = freed;
    damage.apply(file);
    std::string path = dir_ / "DAMAGED.NDX";
    testkit::WriteFile(path, file);
    {
      OpenIndex index(path);
      ASSERT_EQ(index.open_status, 0);
      // A leaf with c keys takes 40 - c more, so the split comes at the 41st insert at the latest;
      // with 20 keys it comes at the 21st. The loop stops at the first status other than 0, which
      // must be the failed allocation's 6.
      int16_t status = 0;
      // Keys beyond the last: the right-most leaf fills and must split.
      for (int i = 0; i < 41 && status == 0; ++i) status = index.Insert(Key(90000 + i), i);
      EXPECT_EQ(status, 6);
    }
    std::string after = testkit::ReadFile(path);
    EXPECT_EQ(after.substr(0, kIndexHeaderSize), file.substr(0, kIndexHeaderSize))
        << "no header was written";
    EXPECT_LE(after.size(), file.size() + kNodeSize) << "nothing written far away";
    ExerciseEverything(path);
  }
}

TEST(IndexJunkTest, FilesThatAreNoIndexes) {
  testkit::TempDir dir;
  // The fixed seed gives the same junk on each run, so a failure can be repeated.
  std::mt19937 random(7);
  std::string junk(100 * 1024, '\0');
  for (char& c : junk) c = static_cast<char>(random());
  std::string path = dir / "JUNK.NDX";
  // The empty file must be refused too: an index is created only when the file does not exist, and
  // a header read short of 16 bytes gives 4.
  for (const std::string& bytes : {std::string(), std::string(10, 'x'), junk}) {
    testkit::WriteFile(path, bytes);
    OpenIndex index(path);
    EXPECT_EQ(index.open_status, 4) << bytes.size();
  }
  // A header that fits, over random nodes: every node is looked at, none trusted.
  for (uint32_t root : {kFirstNode, kFirstNode + kNodeSize, kFirstNode + kNodeSize * 50}) {
    std::string file = junk;
    Poke32(file, kHeaderEndOfFileOffset, static_cast<uint32_t>(file.size()));
    Poke32(file, kHeaderRootOffset, root);
    Poke32(file, kHeaderFreeChainOffset, kFirstNode + kNodeSize * 3);
    // Key length and order must match the caller's, or the open would return 4 and
    // ExerciseEverything would stop before it read a single node.
    Poke16(file, kHeaderKeyLengthOffset, kIndexKeyLength);
    Poke16(file, kHeaderOrderOffset, kIndexOrder);
    testkit::WriteFile(path, file);
    ExerciseEverything(path);
  }
}

}  // namespace
