// The tree checker: a sound index has no fault; each kind of damage is named.
#include "indexcheck.h"

#include <gtest/gtest.h>

#include <functional>

#include "index_testing.h"
#include "testkit.h"

namespace {

using indextest::At32;
using indextest::kFirstNode;
using indextest::kNodeSize;
using indextest::Poke16;
using indextest::Poke32;

// Ends each line with a newline, so no faults give an empty string and one fault gives its text
// plus a newline; tests can compare the whole result or search in it.
std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST(IndexCheckTest, SoundIndexesHaveNoFault) {
  testkit::TempDir dir;
  // A node holds at most 40 keys, so 40 still fit in a single node and 41 force a split.
  for (int count : {0, 1, 40, 41, 2000}) {
    indextest::BuildIndex(dir / "SOUND.NDX", count);
    EXPECT_EQ(Joined(IndexCheck(dir / "SOUND.NDX")), "") << count;
  }
  indextest::BuildIndex(dir / "SMALL.NDX", 300, 2);
  EXPECT_EQ(Joined(IndexCheck(dir / "SMALL.NDX")), "");
}

// One way to spoil a sound index: apply edits the file's bytes in place and may change their
// length.
struct Damage {
  const char* name;
  std::function<void(std::string&)> apply;
  const char* fault;  // a text the fault lines must hold
};

TEST(IndexCheckTest, EachDamageIsNamed) {
  testkit::TempDir dir;
  std::string sound = indextest::BuildIndex(dir / "SOUND.NDX", 2000);
  // Follows the leftmost children down from the root that the header names. With 2000 keys the
  // tree has three levels, so root, inner and leaf are one node of each; a shallower tree would
  // give no leaf here.
  uint32_t root = At32(sound, kHeaderRootOffset);
  uint32_t inner = At32(sound, root + kNodeLeftmostOffset);
  uint32_t leaf = At32(sound, inner + kNodeLeftmostOffset);
  // The child right of entry 0, a sibling of leaf. Pointing the leftmost link here as well makes
  // two links of inner lead to one node.
  uint32_t second_leaf = At32(sound, inner + indextest::RightChildAt(0));
  // Also the offset where an appended node would start, so size + kNodeSize lies past the end yet
  // on a node boundary.
  uint32_t size = static_cast<uint32_t>(sound.size());
  const Damage damages[] = {
      {"a count over 2N", [&](std::string& f) { Poke16(f, leaf + kNodeCountOffset, 41); },
       "more than 40"},
      {"a node under-full", [&](std::string& f) { Poke16(f, leaf + kNodeCountOffset, 5); },
       "fewer than 20"},
      {"keys out of order",
       [&](std::string& f) { f[leaf + NodeEntryOffset(kIndexKeyLength, 1) + 3] = 'Z'; },
       "does not follow"},
      {"a key outside its parent's range",
       [&](std::string& f) { f[leaf + NodeEntryOffset(kIndexKeyLength, 0) + 3] = 'Z'; },
       "outside the range"},
      {"a child past the end",
       [&](std::string& f) { Poke32(f, inner + kNodeLeftmostOffset, size + kNodeSize); },
       "not a node offset"},
      {"a child not on a node boundary",
       [&](std::string& f) { Poke32(f, inner + kNodeLeftmostOffset, leaf + 2); },
       "not a node offset"},
      {"a node reached twice",
       [&](std::string& f) { Poke32(f, inner + kNodeLeftmostOffset, second_leaf); },
       "reached a second time"},
      {"a cycle", [&](std::string& f) { Poke32(f, inner + kNodeLeftmostOffset, root); },
       "reached a second time"},
      {"a wrong own offset", [&](std::string& f) { Poke32(f, leaf + kNodeOwnOffset, 99); },
       "own-offset"},
      {"an end-of-file field off the size",
       [&](std::string& f) { Poke32(f, kHeaderEndOfFileOffset, size + kNodeSize); },
       "but the file is"},
      {"a file not of whole nodes", [&](std::string& f) { f += "xyz"; }, "is not 16 + i * 810"},
      {"a lost node", [&](std::string& f) { Poke32(f, root + kNodeLeftmostOffset, 0); },
       "some child offsets are 0"},
      {"a free chain past the end",
       [&](std::string& f) { Poke32(f, kHeaderFreeChainOffset, size); }, "free node"},
      {"a free chain into the tree",
       [&](std::string& f) { Poke32(f, kHeaderFreeChainOffset, leaf); }, "also in the tree"},
      {"a free chain in a cycle",
       [&](std::string& f) {
         // Appends a whole node, so that the file's length stays valid; the copied fields that
         // matter are set below.
         f += f.substr(kFirstNode, kNodeSize);
         uint32_t spare = size;
         // The end-of-file field and the node's own offset are made to agree with the longer file,
         // which leaves the self-link as the damage under test.
         Poke32(f, kHeaderEndOfFileOffset, size + kNodeSize);
         Poke32(f, spare + kNodeOwnOffset, spare);
         // The node names itself as the next free one, the shortest possible cycle.
         Poke32(f, spare + kNodeNextFreeOffset, spare);
         Poke32(f, kHeaderFreeChainOffset, spare);
       },
       "cycle"},
      {"a header with order 0", [&](std::string& f) { Poke16(f, kHeaderOrderOffset, 0); },
       "describe no index"},
      {"a file shorter than a header", [&](std::string& f) { f.resize(9); }, "shorter than"},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    // A fresh copy for each round keeps one damage from showing up in the next.
    std::string file = sound;
    damage.apply(file);
    testkit::WriteFile(dir / "DAMAGED.NDX", file);
    std::string faults = Joined(IndexCheck(dir / "DAMAGED.NDX"));
    // A search, not a comparison, as one damage may bring further fault lines with it.
    EXPECT_NE(faults.find(damage.fault), std::string::npos) << faults;
  }
}

TEST(IndexCheckTest, MissingFileAndDepthLimit) {
  testkit::TempDir dir;
  EXPECT_NE(Joined(IndexCheck(dir / "NONE.NDX")).find("cannot open"), std::string::npos);
  // The file is named as the host has it, found as far as it goes.
  testkit::MakeDirs(dir / "db");
  EXPECT_EQ(Joined(IndexCheck(dir.path() + "\\DB\\NONE.NDX")),
            "cannot open " + dir.path() + "/db/NONE.NDX: File not found\n");
  indextest::BuildIndex(dir / "DEEP.NDX", 2000);  // three levels
  // The limit must exceed the depth: three levels pass with 4, while 3 allows only two, the number
  // the message names.
  EXPECT_EQ(Joined(IndexCheck(dir / "DEEP.NDX", 4)), "");
  EXPECT_NE(Joined(IndexCheck(dir / "DEEP.NDX", 3)).find("deeper than 2 levels"),
            std::string::npos);
}

}  // namespace
