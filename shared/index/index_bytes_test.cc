// The bytes a long run of inserts and deletes leaves in the file, slots past
// the count included, stay those the engine has always written: the figures
// below are digests of files written before the writes of an operation were
// reordered for safety. A change that alters one byte of a completed
// operation's result shows here.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "index_testing.h"
#include "testkit.h"

namespace {

using indextest::OpenIndex;

uint64_t Fnv(const std::string& bytes) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

struct ByteCase {
  int16_t order;
  int operations;
  int key_pool;  // keys are drawn from this many, so inserts meet present keys
  uint64_t digest;
  int64_t size;
};

// Two inserts to one delete, keys drawn at random from the pool.
std::string RandomRun(const std::string& path, const ByteCase& c) {
  std::mt19937 random(20261223u + static_cast<unsigned>(c.order));
  OpenIndex index(path, kIndexKeyLength, c.order);
  for (int op = 0; op < c.operations; ++op) {
    // One draw after the other: the order of a call's arguments is the compiler's.
    unsigned crc = static_cast<unsigned>(random() % static_cast<unsigned>(c.key_pool)) * 7919u;
    unsigned suffix = static_cast<unsigned>(random() % 1001);
    char key[16];
    std::snprintf(key, sizeof key, "%08X%04u", crc, suffix);
    if (random() % 3 == 2) {
      index.Delete(key);
    } else {
      index.Insert(key, op);
    }
  }
  index.Close();
  return testkit::ReadFile(path);
}

TEST(IndexBytesTest, ALongRandomRunWritesTheSameBytesAsEver) {
  const ByteCase cases[] = {
      {2, 4000, 600, 0xec885b6b1785ec77ull, 89206},
      {3, 6000, 900, 0x2dd676e5973be77bull, 131316},
      {20, 60000, 20000, 0xc62234b4678a3f76ull, 1165606},
  };
  for (const ByteCase& c : cases) {
    SCOPED_TRACE("order " + std::to_string(c.order));
    testkit::TempDir dir;
    std::string bytes = RandomRun(dir / "KIVO.NDX", c);
    EXPECT_EQ(Fnv(bytes), c.digest);
    EXPECT_EQ(static_cast<int64_t>(bytes.size()), c.size);
  }
}

}  // namespace
