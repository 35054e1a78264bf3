// Small trees of order 2 (at most 4 keys a node, nodes of 90 bytes at 16, 106,
// 196, ...) worked out on paper from the split, allocation and rebalancing
// rules. Each case runs inserts (+) and deletes (-) on a fresh index and
// compares every significant byte of the file with the picture: the header,
// each node's own offset, leftmost child, count and entries (key, data, right
// child), and the free chain.
#include <gtest/gtest.h>

#include "index.h"
#include "index_testing.h"
#include "testkit.h"

namespace {

using indextest::At16;
using indextest::At32;
using indextest::OpenIndex;

// An entry takes kK + 8 = 20 bytes, so the four entries of a full node fill 80 of its 90 bytes.
// Every offset in the pictures depends on this key length and order.
constexpr int16_t kK = 12;
constexpr int16_t kN = 2;

// Derives the data from the key, so an entry whose key and data were parted shows up: "E" gives
// 69000, "E1" gives 69 * 1000 + 49 = 69049. Characters after the second do not count.
int32_t DataOf(const std::string& key) { return key[0] * 1000 + (key.size() > 1 ? key[1] : 0); }
// The key must not be longer than kK, or the unsigned subtraction wraps to a huge length.
std::string Padded(const std::string& key) { return key + std::string(kK - key.size(), ' '); }

struct Node {
  uint32_t at;
  // 0 in a leaf.
  uint32_t leftmost;
  std::vector<std::string> keys;
  // In an inner node rights[i] is the child holding the keys just above keys[i], so both lists
  // have the same length.
  std::vector<uint32_t> rights;  // empty in a leaf
};

struct Case {
  const char* name;
  std::vector<std::string> operations;  // "+KEY" inserts, "-KEY" deletes
  // Checked against both the file's real size and the header's field. It equals 16 + 90 * (nodes +
  // free nodes): six nodes end at 556.
  uint32_t end_of_file;
  uint32_t root;
  // From the head on, so the node released last comes first.
  std::vector<uint32_t> free_chain;
  std::vector<Node> nodes;
};

std::vector<std::string> Inserting(const std::string& letters) {
  std::vector<std::string> operations;
  for (char c : letters) operations.push_back(std::string("+") + c);
  return operations;
}
// Takes first by value, so the shared lists stay unchanged when a case extends them.
std::vector<std::string> Then(std::vector<std::string> first,
                              const std::vector<std::string>& more) {
  first.insert(first.end(), more.begin(), more.end());
  return first;
}

// Leaves the root full with C, F, I, L, the last leaf with three keys and the others with the
// minimum of two, so deleting A forces a merge at once.
const std::vector<std::string> kAtoO = Inserting("ABCDEFGHIJKLMNO");
// Fills the leaves D E and J K to four keys each. Beside a node that falls short, such a sibling
// can give entries up: m = (4 - 2) / 2 = 1.
const std::vector<std::string> kFuller = Then(kAtoO, {"+E1", "+E2", "+K1", "+K2"});

// The offsets follow the order of allocation. In ABCDE the fifth key splits the leaf at 16: the
// right half takes 106, then the new root 196. Deleting A leaves B alone, so C comes down and D, E
// move over; 106 is released first, then the emptied root, which makes the chain 196, 106. Adding
// F splits again, the right half taking 196 and the root 106.
const Case kCases[] = {
    {"ascending keys split each full leaf",
     kAtoO,
     556,
     196,
     {},
     {{196, 16, {"C", "F", "I", "L"}, {106, 286, 376, 466}},
      {16, 0, {"A", "B"}, {}},
      {106, 0, {"D", "E"}, {}},
      {286, 0, {"G", "H"}, {}},
      {376, 0, {"J", "K"}, {}},
      {466, 0, {"M", "N", "O"}, {}}}},
    {"a key below the middle goes into the left half",
     Inserting("BDFHC"),
     286,
     196,
     {},
     {{196, 16, {"D"}, {106}}, {16, 0, {"B", "C"}, {}}, {106, 0, {"F", "H"}, {}}}},
    {"a full root splits into three levels",
     Inserting("ABCDEFGHIJKLMNOPQ"),
     826,
     736,
     {},
     {{736, 196, {"I"}, {646}},
      {196, 16, {"C", "F"}, {106, 286}},
      {646, 376, {"L", "O"}, {466, 556}},
      {16, 0, {"A", "B"}, {}},
      {106, 0, {"D", "E"}, {}},
      {286, 0, {"G", "H"}, {}},
      {376, 0, {"J", "K"}, {}},
      {466, 0, {"M", "N"}, {}},
      {556, 0, {"P", "Q"}, {}}}},
    {"borrow from the right sibling (m = 1)",
     Then(kFuller, {"-A"}),
     556,
     196,
     {},
     {{196, 16, {"E", "F", "I", "L"}, {106, 286, 376, 466}},
      {16, 0, {"B", "C", "D"}, {}},
      {106, 0, {"E1", "E2"}, {}},
      {286, 0, {"G", "H"}, {}},
      {376, 0, {"J", "K", "K1", "K2"}, {}},
      {466, 0, {"M", "N", "O"}, {}}}},
    {"borrow from the left sibling (m = 1)",
     Then(kFuller, {"-O", "-N"}),
     556,
     196,
     {},
     {{196, 16, {"C", "F", "I", "K1"}, {106, 286, 376, 466}},
      {16, 0, {"A", "B"}, {}},
      {106, 0, {"D", "E", "E1", "E2"}, {}},
      {286, 0, {"G", "H"}, {}},
      {376, 0, {"J", "K"}, {}},
      {466, 0, {"K2", "L", "M"}, {}}}},
    {"merge with the right sibling",
     Then(kAtoO, {"-A"}),
     556,
     196,
     {106},
     {{196, 16, {"F", "I", "L"}, {286, 376, 466}},
      {16, 0, {"B", "C", "D", "E"}, {}},
      {286, 0, {"G", "H"}, {}},
      {376, 0, {"J", "K"}, {}},
      {466, 0, {"M", "N", "O"}, {}}}},
    {"the released node is the next one allocated",
     Then(kAtoO, {"-A", "+BA"}),
     556,
     196,
     {},
     {{196, 16, {"C", "F", "I", "L"}, {106, 286, 376, 466}},
      {16, 0, {"B", "BA"}, {}},
      {106, 0, {"D", "E"}, {}},
      {286, 0, {"G", "H"}, {}},
      {376, 0, {"J", "K"}, {}},
      {466, 0, {"M", "N", "O"}, {}}}},
    {"merge with the left sibling",
     Then(kAtoO, {"-O", "-N"}),
     556,
     196,
     {466},
     {{196, 16, {"C", "F", "I"}, {106, 286, 376}},
      {16, 0, {"A", "B"}, {}},
      {106, 0, {"D", "E"}, {}},
      {286, 0, {"G", "H"}, {}},
      {376, 0, {"J", "K", "L", "M"}, {}}}},
    {"the emptied root gives way to its only child",
     Then(Inserting("ABCDE"), {"-A"}),
     286,
     16,
     {196, 106},
     {{16, 0, {"B", "C", "D", "E"}, {}}}},
    {"allocation takes the free chain from its head",
     Then(Inserting("ABCDE"), {"-A", "+F"}),
     286,
     106,
     {},
     {{106, 16, {"D"}, {196}}, {16, 0, {"B", "C"}, {}}, {196, 0, {"E", "F"}, {}}}},
    {"a merge climbs to an inner node and the root collapses",
     Then(Inserting("ABCDEFGHIJKLMNOPQ"), {"-A"}),
     826,
     196,
     {736, 646, 106},
     {{196, 16, {"F", "I", "L", "O"}, {286, 376, 466, 556}},
      {16, 0, {"B", "C", "D", "E"}, {}},
      {286, 0, {"G", "H"}, {}},
      {376, 0, {"J", "K"}, {}},
      {466, 0, {"M", "N"}, {}},
      {556, 0, {"P", "Q"}, {}}}},
    {"a key of an inner node is replaced by its successor",
     Then(kAtoO, {"-F"}),
     556,
     196,
     {376},
     {{196, 16, {"C", "G", "L"}, {106, 286, 466}},
      {16, 0, {"A", "B"}, {}},
      {106, 0, {"D", "E"}, {}},
      {286, 0, {"H", "I", "J", "K"}, {}},
      {466, 0, {"M", "N", "O"}, {}}}},
};

void ExpectPicture(const std::string& file, const Case& c) {
  // Stops this picture on a wrong size, before the reads at fixed offsets below could run past the
  // end of a short file.
  ASSERT_EQ(file.size(), c.end_of_file);
  EXPECT_EQ(At32(file, kHeaderEndOfFileOffset), c.end_of_file);
  EXPECT_EQ(At32(file, kHeaderRootOffset), c.root);
  EXPECT_EQ(At32(file, kHeaderFreeChainOffset), c.free_chain.empty() ? 0u : c.free_chain[0]);
  EXPECT_EQ(At16(file, kHeaderKeyLengthOffset), kK);
  EXPECT_EQ(At16(file, kHeaderOrderOffset), kN);
  for (const Node& want : c.nodes) {
    SCOPED_TRACE("node " + std::to_string(want.at));
    indextest::NodeImage got = indextest::ReadNodeImage(file, want.at, kK, kN);
    EXPECT_EQ(got.own, want.at);
    EXPECT_EQ(got.leftmost, want.leftmost);
    std::vector<std::string> keys;
    std::vector<int32_t> data;
    for (const std::string& key : want.keys) {
      // Stored keys are filled up with blanks to kK bytes, so the short names are padded before
      // comparing.
      keys.push_back(Padded(key));
      data.push_back(DataOf(key));
    }
    EXPECT_EQ(got.keys, keys);
    EXPECT_EQ(got.data, data);
    EXPECT_EQ(got.rights, want.rights);
  }
  // Follows the chain through the file: each free node still carries its own offset and names the
  // next one, the last naming 0. For 736, 646, 106 the links are 646, 106, 0.
  for (size_t i = 0; i < c.free_chain.size(); ++i) {
    uint32_t at = c.free_chain[i];
    SCOPED_TRACE("free node " + std::to_string(at));
    EXPECT_EQ(At32(file, at + kNodeOwnOffset), at);
    EXPECT_EQ(At32(file, at + kNodeNextFreeOffset),
              i + 1 < c.free_chain.size() ? c.free_chain[i + 1] : 0u);
  }
}

TEST(IndexHandWorkedTest, FilesMatchThePictures) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so the same file name starts from an empty index every time.
    testkit::TempDir dir;
    std::string path = dir / "SMALL.NDX";
    {
      OpenIndex index(path, kK, kN, kIndexHeightFactor);
      ASSERT_EQ(index.open_status, 0);
      for (const std::string& operation : c.operations) {
        std::string key = operation.substr(1);
        if (operation[0] == '+') {
          // A failed operation ends the whole test, since later ones would work on a tree the
          // picture does not describe.
          ASSERT_EQ(index.Insert(key, DataOf(key)), 0) << operation;
        } else {
          // No key used here has data 0, so a deletion that leaves this untouched is noticed.
          int32_t data = 0;
          ASSERT_EQ(index.Delete(key, &data), 0) << operation;
          EXPECT_EQ(data, DataOf(key)) << operation;
        }
      }
    }
    // Stays outside the inner block, so that index has been destroyed before the file is read.
    ExpectPicture(testkit::ReadFile(path), c);
  }
}

}  // namespace
