/*
 * Checks random suffix drawing and member-key insertion against a real index file. The fixture
 * opens an index of 12-character keys in a temporary directory and fixes the seed. Its tests fill
 * chosen suffixes directly, insert through InsertMemberKey, then walk the index to see which keys
 * exist. The seeding test runs its draws in forked children, because the generator is one
 * process-wide state that each draw advances.
 */
#include "suffix.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <vector>

#include "dosserv.h"
#include "testkit.h"

namespace {

class SuffixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int16_t words = 0;
    IndexWorkSize(12, 20, 9, words);
    work_.assign(static_cast<size_t>(words) + 1, 0);
    int16_t status = -9;
    IndexOpen(dir_ / "KIVO.NDX", 12, 20, 9, work_, status);
    ASSERT_EQ(status, 0);
    // Only the upper 16 bits of the generator are set; its low byte carries over from earlier
    // draws, so expectations here must hold for whatever suffix comes first.
    SeedRandom(0x1234);
  }
  void TearDown() override {
    int16_t status = 0;
    IndexClose(work_, status);
  }
  // Inserts the suffixes from..to straight into the index, without drawing, each with its own
  // number as data. A failed ASSERT leaves only this helper, not the calling test.
  void Take(const std::string& crc, int from, int to) {
    for (int s = from; s <= to; ++s) {
      int32_t data = s;
      int16_t status = -9;
      IndexInsert(MemberKey(crc, s), work_, data, status);
      ASSERT_EQ(status, 0);
    }
  }
  std::set<std::string> KeysOf(const std::string& crc) {
    std::set<std::string> keys;
    // Four blanks pad the 8-character CRC to the key length of 12; the find and each step then
    // replace key with the one found.
    std::string key = crc + "    ";
    int32_t data = 0;
    int16_t status = 0;
    IndexFindPrefix(8, key, work_, data, status);
    while (status == 0) {
      keys.insert(key);
      IndexNextPrefix(key, work_, data, status);
    }
    return keys;
  }

  testkit::TempDir dir_;
  IndexWorkArea work_;
};

// The first suffixes drawn in a child process after seed(). Every child starts
// from the generator state this process has now, so two children seeded alike
// draw alike.
std::vector<int16_t> FirstDrawsAfter(const std::function<void()>& seed) {
  constexpr int kDraws = 8;
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    seed();
    int16_t draws[kDraws];
    for (int16_t& draw : draws) draw = DrawSuffix();
    ssize_t written = write(fds[1], draws, sizeof draws);
    // _exit ends the child without running the exit handlers and stream flushes inherited from the
    // test process.
    _exit(written == static_cast<ssize_t>(sizeof draws) ? 0 : 1);
  }
  // Without this close, the read below would wait forever if the child died before writing.
  close(fds[1]);
  std::vector<int16_t> draws(kDraws);
  ssize_t got = read(fds[0], draws.data(), kDraws * sizeof(int16_t));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (got != static_cast<ssize_t>(kDraws * sizeof(int16_t))) return {};
  return draws;
}

TEST(SuffixSeed, TheTimeOfDaySeedIsTheClockAsADosTimeWord) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::string before = TimeOfDay();
    std::vector<int16_t> seeded = FirstDrawsAfter(SeedRandomFromTimeOfDay);
    if (TimeOfDay() != before) continue;  // the clock moved on meanwhile: again
    ASSERT_EQ(before.size(), 8u) << before;
    int hour = std::stoi(before.substr(0, 2));
    int minute = std::stoi(before.substr(3, 2));
    int second = std::stoi(before.substr(6, 2));
    // For 13:45:30 this is 26624 + 1440 + 15 = 28079; 13:45:31 packs to the same word.
    auto packed = static_cast<uint16_t>(hour * 2048 + minute * 32 + second / 2);
    ASSERT_FALSE(seeded.empty());
    EXPECT_EQ(seeded, FirstDrawsAfter([packed] { SeedRandom(packed); })) << before;
    // 0x0800 is the lowest hour bit: an even hour becomes the next one, an odd hour the one
    // before.
    EXPECT_NE(seeded, FirstDrawsAfter([packed] { SeedRandom(packed ^ 0x0800); }))
        << "an hour later draws otherwise";
    return;
  }
  FAIL() << "the clock never stood still for one seeding";
}

TEST(SuffixDraw, DrawsFromZeroToOneThousand) {
  SeedRandom(0);
  std::set<int> seen;
  // Rounding gives 0 and 1000 half the share of the others: about 100 of these draws each, against
  // 200.
  for (int i = 0; i < 200000; ++i) {
    int s = DrawSuffix();
    ASSERT_GE(s, 0);
    ASSERT_LE(s, 1000);
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 1001u);
  EXPECT_EQ(MemberKey("1A2B3C4D", 7), "1A2B3C4D0007");
  EXPECT_EQ(MemberKey("1A2B3C4D", 1000), "1A2B3C4D1000");
  EXPECT_EQ(MemberKey("1A2B3C4D", 0), "1A2B3C4D0000");
  EXPECT_EQ(MemberKey("1A2B3C4D", 40), "1A2B3C4D0040");
}

TEST_F(SuffixTest, EveryMemberOfOneCrcGetsItsOwnKey) {
  // 1500 members exceed the 1001 random suffixes by 499, which therefore take 1001 to 1499.
  for (int32_t record = 1; record <= 1500; ++record) {
    KeyInsertion done = InsertMemberKey("DEADBEEF", record, work_);
    ASSERT_EQ(done.result, KeyResult::kInserted) << record;
  }
  std::set<std::string> keys = KeysOf("DEADBEEF");
  EXPECT_EQ(keys.size(), 1500u);
  // The random range is used up first; then the smallest suffixes above it.
  EXPECT_EQ(*keys.rbegin(), "DEADBEEF1499");
}

TEST_F(SuffixTest, ACollisionTakesTheOneFreeRandomSuffix) {
  Take("0000ABCD", 0, 499);
  Take("0000ABCD", 501, 1000);
  KeyInsertion done = InsertMemberKey("0000ABCD", 77, work_);
  ASSERT_EQ(done.result, KeyResult::kInserted);
  EXPECT_EQ(done.key, "0000ABCD0500");
  // No collision if the first draw happens to be 500; otherwise one, after which the walk leaves
  // 500 as the only choice.
  EXPECT_LE(done.collisions, 1);
  int32_t data = 0;
  int16_t status = 0;
  std::string key = "0000ABCD0500";
  IndexFind(key, work_, data, status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(data, 77);
}

TEST_F(SuffixTest, WhenEverySuffixIsTakenTheMemberIsNotIndexed) {
  Take("FFFFFFFF", 0, 9999);
  KeyInsertion done = InsertMemberKey("FFFFFFFF", 1, work_);
  EXPECT_EQ(done.result, KeyResult::kUnindexed);
  // The first draw must collide, and the walk then finds nothing free, so no second insert is
  // tried.
  EXPECT_EQ(done.collisions, 1);
  EXPECT_EQ(KeysOf("FFFFFFFF").size(), 10000u);
}

}  // namespace
