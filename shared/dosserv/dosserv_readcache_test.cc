// The read cache of a handle: which reads it answers, how it follows the
// handle's writes, its bound and its end.
//
// Each case reads a node, does something, changes the whole file behind the
// handle's back (through a descriptor of its own) and reads the node again:
// the old bytes (or the bytes the handle wrote) show that the read came from
// the cache, the changed bytes that it went to the file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "dosserv.h"
#include "testkit.h"

namespace {

using testkit::ReadFile;
using testkit::TempDir;
using testkit::WriteFile;

constexpr uint32_t kNode = 810;
constexpr uint64_t kFirst = 16;  // the node that every case reads twice
constexpr uint64_t kSecond = kFirst + kNode;
constexpr uint64_t kThird = kSecond + kNode;
constexpr size_t kFileSize = 16 + 4 * kNode;

class ReadCache : public ::testing::Test {
 public:  // the cases of the table reach the fixture through a reference
  void SetUp() override {
    WriteFile(name, std::string(kFileSize, 'a'));
    ASSERT_EQ(DosOpen(name, DosAccess::kReadWrite, DosShare::kDenyNone, handle), 0);
  }
  void TearDown() override {
    DosFailHostCalls(0, 0, 0);
    if (handle != kNoHandle) DosClose(handle);
  }

  // The bytes a read of count bytes at offset gets ("" when it fails).
  std::string Read(uint64_t offset, uint32_t count = kNode) {
    std::string bytes(count, '\0');
    uint32_t got = 0;
    if (DosReadAt(handle, offset, bytes.data(), count, got) != 0) return "";
    bytes.resize(got);
    return bytes;
  }

  int16_t Write(uint64_t offset, uint32_t count, char fill) {
    std::string bytes(count, fill);
    uint32_t written = 0;
    return DosWriteAt(handle, offset, bytes.data(), count, written);
  }

  // Overwrites the whole file with fill through a descriptor of the test's own.
  void ChangeBehind(char fill, size_t size = kFileSize) {
    int fd = open(name.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::string bytes(size, fill);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    close(fd);
  }

  TempDir dir;
  std::string name = dir / "KIVO.NDX";
  DosHandle handle = kNoHandle;
};

struct Case {
  const char* what;
  uint32_t max_bytes;
  std::function<void(ReadCache&)> between;
  char second_read;  // what the second read of the node shows
};

TEST_F(ReadCache, FollowsReadsWritesBoundAndClose) {
  const auto nothing = [](ReadCache&) {};
  const Case cases[] = {
      {"a repeated read comes from memory", 4 * kNode, nothing, 'a'},
      {"without the cache every read goes to the file", 0, nothing, 'z'},
      {"a write of the entry's range updates it", 4 * kNode,
       [](ReadCache& t) { EXPECT_EQ(t.Write(kFirst, kNode, 'w'), 0); }, 'w'},
      {"an overlapping write of another size drops it", 4 * kNode,
       [](ReadCache& t) { EXPECT_EQ(t.Write(kFirst + 800, 20, 'w'), 0); }, 'z'},
      {"a write over its first byte alone drops it", 4 * kNode,
       [](ReadCache& t) { EXPECT_EQ(t.Write(0, kFirst + 1, 'w'), 0); }, 'z'},
      {"writes of the neighbours on both sides keep it", 4 * kNode,
       [](ReadCache& t) {
         EXPECT_EQ(t.Write(0, 16, 'h'), 0);
         EXPECT_EQ(t.Write(kSecond, kNode, 'w'), 0);
       },
       'a'},
      {"a failed write of its range drops it", 4 * kNode,
       [](ReadCache& t) {
         DosFailNextHostCall(ENOSPC);
         EXPECT_EQ(t.Write(kFirst, kNode, 'w'), kDosDiskFull);
       },
       'z'},
      {"reads past the bound push out the least recently used", 2 * kNode,
       [](ReadCache& t) {
         t.Read(kSecond);
         t.Read(kThird);
       },
       'z'},
      {"a read used again stays while an older one goes", 2 * kNode,
       [](ReadCache& t) {
         t.Read(kSecond);
         t.Read(kFirst);
         t.Read(kThird);
       },
       'a'},
      {"a read larger than the bound is not kept", kNode - 1, nothing, 'z'},
      {"closing ends the cache, also for the next open of the same number", 4 * kNode,
       [](ReadCache& t) {
         ASSERT_EQ(DosClose(t.handle), 0);
         ASSERT_EQ(DosOpen(t.name, DosAccess::kReadWrite, DosShare::kDenyNone, t.handle), 0);
       },
       'z'},
      {"a size of 0 ends it", 4 * kNode, [](ReadCache& t) { DosCacheReads(t.handle, 0); }, 'z'},
      {"a write at the handle's position ends it", 4 * kNode,
       [](ReadCache& t) {
         uint32_t written = 0;
         EXPECT_EQ(DosWrite(t.handle, "x", 1, written), 0);
       },
       'z'},
      {"a new size ends it", 4 * kNode,
       [](ReadCache& t) { EXPECT_EQ(DosSetFileSize(t.handle, kFileSize), 0); }, 'z'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    DosCacheReads(handle, c.max_bytes);
    ASSERT_EQ(Read(kFirst), std::string(kNode, 'a'));
    c.between(*this);
    ChangeBehind('z');
    EXPECT_EQ(Read(kFirst), std::string(kNode, c.second_read));
  }
}

TEST_F(ReadCache, WritesStillGoToTheFileAtOnce) {
  DosCacheReads(handle, 4 * kNode);
  ASSERT_EQ(Read(kFirst), std::string(kNode, 'a'));
  ASSERT_EQ(Write(kFirst, kNode, 'w'), 0);
  EXPECT_EQ(ReadFile(name).substr(kFirst, kNode), std::string(kNode, 'w'));
}

TEST_F(ReadCache, OnlyTheExactRangeIsAnswered) {
  DosCacheReads(handle, 4 * kNode);
  ASSERT_EQ(Read(kFirst), std::string(kNode, 'a'));
  ChangeBehind('z');
  // The same offset with another length, and a range inside the entry, are
  // reads of their own.
  EXPECT_EQ(Read(kFirst, kNode / 2), std::string(kNode / 2, 'z'));
  EXPECT_EQ(Read(kFirst + 1, 16), std::string(16, 'z'));
  EXPECT_EQ(Read(kFirst), std::string(kNode, 'a'));
}

TEST_F(ReadCache, AReadThatComesShortIsNotKept) {
  DosCacheReads(handle, 4 * kNode);
  uint64_t last = kFileSize - kNode / 2;  // half a node before the end
  ASSERT_EQ(Read(last), std::string(kNode / 2, 'a'));
  ChangeBehind('z', kFileSize + kNode);
  EXPECT_EQ(Read(last), std::string(kNode, 'z'));
}

TEST_F(ReadCache, AFailedReadIsNotKeptAndAKeptOneNeedsNoHostCall) {
  DosCacheReads(handle, 4 * kNode);
  DosFailNextHostCall(EIO);
  EXPECT_EQ(Read(kFirst), "");
  ASSERT_EQ(Read(kFirst), std::string(kNode, 'a'));
  DosFailNextHostCall(EIO);
  EXPECT_EQ(Read(kFirst), std::string(kNode, 'a'));
}

}  // namespace
