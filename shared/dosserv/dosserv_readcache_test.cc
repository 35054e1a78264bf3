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

#include <algorithm>
#include <cerrno>
#include <functional>
#include <list>
#include <random>
#include <string>
#include <utility>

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

TEST_F(ReadCache, KeepsOnlyReadsOfTheFirstKeptReadsLengthAndGrid) {
  DosCacheReads(handle, 4 * kNode);
  ASSERT_EQ(Read(kSecond), std::string(kNode, 'a'));  // learns 810 bytes, 16 past a multiple
  ASSERT_EQ(Read(kFirst + 1), std::string(kNode, 'a'));
  ASSERT_EQ(Read(kFirst, 16), std::string(16, 'a'));
  ASSERT_EQ(Read(kFirst), std::string(kNode, 'a'));
  ChangeBehind('z');
  EXPECT_EQ(Read(kFirst + 1), std::string(kNode, 'z'));
  EXPECT_EQ(Read(kFirst, 16), std::string(16, 'z'));
  EXPECT_EQ(Read(kFirst), std::string(kNode, 'a'));
  EXPECT_EQ(Read(kSecond), std::string(kNode, 'a'));
}

// A long run of reads and writes through a small cache (many entries sharing a
// place of its table, every slot reused many times) against a plain model: the
// least recently used entries, each with the bytes the handle last read or
// wrote there. The file keeps changing behind the handle's back, so that every
// read shows whether it came from memory.
TEST(ReadCacheModel, AnswersLikeALeastRecentlyUsedListOfExactReads) {
  constexpr uint64_t kNodes = 200;
  constexpr uint32_t kSlots = 16;
  TempDir dir;
  std::string name = dir / "KIVO.NDX";
  std::string file(kFirst + kNodes * kNode, 'a');
  WriteFile(name, file);
  DosHandle handle = kNoHandle;
  ASSERT_EQ(DosOpen(name, DosAccess::kReadWrite, DosShare::kDenyNone, handle), 0);
  DosCacheReads(handle, kSlots * kNode + kNode - 1);

  std::list<std::pair<uint64_t, std::string>> model;  // most recently used first
  auto in_model = [&](uint64_t offset) {
    return std::find_if(model.begin(), model.end(),
                        [&](const auto& entry) { return entry.first == offset; });
  };
  std::mt19937 random(15);
  auto below = [&](uint64_t n) {
    return std::uniform_int_distribution<uint64_t>(0, n - 1)(random);
  };
  char fill = 'b';
  for (int step = 0; step < 4000; ++step) {
    SCOPED_TRACE(step);
    uint64_t choice = below(100);
    // Most reads and writes are of whole nodes, a few of the lower nodes often.
    uint64_t node = below(4) == 0 ? below(kSlots / 2) : below(kNodes);
    uint64_t offset = kFirst + node * kNode;
    if (choice < 3) {
      int fd = open(name.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      file.assign(file.size(), fill);
      ASSERT_EQ(pwrite(fd, file.data(), file.size(), 0), static_cast<ssize_t>(file.size()));
      close(fd);
      fill = fill == 'y' ? 'b' : static_cast<char>(fill + 1);
    } else if (choice < 75) {
      uint32_t count = below(10) == 0 ? kNode - 1 : kNode;
      if (below(10) == 0) offset += 1 + below(kNode - 1);  // off the grid
      if (offset + count > file.size()) continue;
      std::string bytes(count, '\0');
      uint32_t got = 0;
      ASSERT_EQ(DosReadAt(handle, offset, bytes.data(), count, got), 0);
      auto it = count == kNode && (offset - kFirst) % kNode == 0 ? in_model(offset) : model.end();
      if (it != model.end()) {
        EXPECT_EQ(bytes, it->second);
        model.splice(model.begin(), model, it);
      } else {
        EXPECT_EQ(bytes, file.substr(offset, count));
        if (count == kNode && (offset - kFirst) % kNode == 0) {
          model.emplace_front(offset, bytes);
          if (model.size() > kSlots) model.pop_back();
        }
      }
    } else {
      // A node, a piece of one, a run of nodes longer than the cache or a
      // range across the header.
      uint64_t count = kNode;
      if (choice < 85) {
        offset += below(kNode);
        count = 1 + below(2 * kNode);
      } else if (choice < 88) {
        count = (kSlots + 2) * kNode + below(kNode);
      } else if (choice < 90) {
        offset = 0;
        count = 1 + below(2 * kFirst);
      }
      count = std::min<uint64_t>(count, file.size() - offset);
      std::string bytes(count, static_cast<char>('A' + step % 26));
      uint32_t written = 0;
      ASSERT_EQ(DosWriteAt(handle, offset, bytes.data(), static_cast<uint32_t>(count), written), 0);
      file.replace(offset, count, bytes);
      for (auto it = model.begin(); it != model.end();) {
        bool overlaps = it->first < offset + count && it->first + kNode > offset;
        if (overlaps && it->first == offset && count == kNode) {
          it->second = bytes;
        } else if (overlaps) {
          it = model.erase(it);
          continue;
        }
        ++it;
      }
    }
  }
  DosClose(handle);
}
