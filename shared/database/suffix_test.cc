#include "suffix.h"

#include <gtest/gtest.h>

#include <set>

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
    SeedRandom(0x1234);
  }
  void TearDown() override {
    int16_t status = 0;
    IndexClose(work_, status);
  }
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

TEST(SuffixDraw, DrawsFromZeroToOneThousand) {
  SeedRandom(0);
  std::set<int> seen;
  for (int i = 0; i < 200000; ++i) {
    int s = DrawSuffix();
    ASSERT_GE(s, 0);
    ASSERT_LE(s, 1000);
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 1001u);
  EXPECT_EQ(MemberKey("1A2B3C4D", 7), "1A2B3C4D0007");
  EXPECT_EQ(MemberKey("1A2B3C4D", 1000), "1A2B3C4D1000");
}

TEST_F(SuffixTest, EveryMemberOfOneCrcGetsItsOwnKey) {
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
  EXPECT_EQ(done.collisions, 1);
  EXPECT_EQ(KeysOf("FFFFFFFF").size(), 10000u);
}

}  // namespace
