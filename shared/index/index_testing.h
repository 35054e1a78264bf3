// Test helpers for the index engine: an index opened in its own work area, and
// little readers of the file's header and nodes for the byte-level tests.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "coding.h"
#include "dosserv.h"
#include "index.h"
#include "index_journal.h"
#include "testkit.h"

namespace indextest {

// An open index with its work area; closed when it goes.
struct OpenIndex {
  IndexWorkArea work;
  int16_t open_status = -99;

  OpenIndex(const std::string& path, int16_t k = kIndexKeyLength, int16_t n = kIndexOrder,
            int16_t h = kIndexHeightFactor) {
    int16_t words = 0;
    IndexWorkSize(k, n, h, words);
    work.assign(static_cast<size_t>(words) + 1, 0);
    IndexOpen(path, k, n, h, work, open_status);
  }
  ~OpenIndex() {
    if (open_status == 0) Close();
  }
  int16_t Close() {
    int16_t status = 0;
    IndexClose(work, status);
    open_status = -99;
    return status;
  }
  int16_t Insert(const std::string& key, int32_t data) {
    int16_t status = 0;
    IndexInsert(key, work, data, status);
    return status;
  }
  int16_t Delete(const std::string& key, int32_t* data = nullptr) {
    int16_t status = 0;
    int32_t got = 0;
    IndexDelete(key, work, got, status);
    if (data != nullptr) *data = got;
    return status;
  }
  int16_t Find(const std::string& key, int32_t* data = nullptr) {
    int16_t status = 0;
    int32_t got = 0;
    IndexFind(key, work, got, status);
    if (data != nullptr) *data = got;
    return status;
  }
};

inline uint32_t At32(const std::string& bytes, size_t offset) {
  return DecodeFixed32(reinterpret_cast<const uint8_t*>(bytes.data()) + offset);
}
inline uint16_t At16(const std::string& bytes, size_t offset) {
  return DecodeFixed16(reinterpret_cast<const uint8_t*>(bytes.data()) + offset);
}

// The significant parts of one node of a file, as a test writes them down.
struct NodeImage {
  uint32_t own = 0;
  uint32_t leftmost = 0;
  std::vector<std::string> keys;
  std::vector<uint32_t> rights;  // empty for a leaf (all 0)
  std::vector<int32_t> data;
};

inline NodeImage ReadNodeImage(const std::string& file, uint32_t offset, int k, int n) {
  NodeImage image;
  if (offset + static_cast<size_t>(IndexNodeSize(k, n)) > file.size()) return image;
  image.own = At32(file, offset + kNodeOwnOffset);
  image.leftmost = At32(file, offset + kNodeLeftmostOffset);
  int count = At16(file, offset + kNodeCountOffset);
  bool leaf = true;
  std::vector<uint32_t> rights;
  for (int i = 0; i < count && i < 2 * n; ++i) {
    size_t entry = offset + static_cast<size_t>(NodeEntryOffset(k, i));
    image.keys.push_back(file.substr(entry + kEntryKeyOffset, static_cast<size_t>(k)));
    image.data.push_back(
        static_cast<int32_t>(At32(file, entry + static_cast<size_t>(EntryDataOffset(k)))));
    rights.push_back(At32(file, entry + static_cast<size_t>(EntryRightChildOffset(k))));
    if (rights.back() != 0) leaf = false;
  }
  if (!leaf) image.rights = rights;
  return image;
}

// Builds an index of count keys "KEY000000000" upwards (data = number),
// inserted in ascending order, and returns its bytes.
inline std::string BuildIndex(const std::string& path, int count, int16_t n = kIndexOrder) {
  OpenIndex index(path, kIndexKeyLength, n);
  for (int i = 0; i < count; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "KEY%09d", i);
    index.Insert(key, i);
  }
  index.Close();
  return testkit::ReadFile(path);
}

// Damage helpers: overwrite one field of a file image.
inline void Poke32(std::string& file, size_t offset, uint32_t value) {
  EncodeFixed32(reinterpret_cast<uint8_t*>(file.data()) + offset, value);
}
inline void Poke16(std::string& file, size_t offset, uint16_t value) {
  EncodeFixed16(reinterpret_cast<uint8_t*>(file.data()) + offset, value);
}

// The offset of entry i's right child inside a node of this system's indexes.
constexpr size_t RightChildAt(int i) {
  return static_cast<size_t>(NodeEntryOffset(kIndexKeyLength, i) +
                             EntryRightChildOffset(kIndexKeyLength));
}
static_assert(RightChildAt(0) == 10 + 16);

// The first node after the header, where a new index puts its first root.
constexpr uint32_t kFirstNode = kIndexHeaderSize;
// The size of one node of this system's indexes (810 bytes).
constexpr uint32_t kNodeSize = IndexNodeSize(kIndexKeyLength, kIndexOrder);

// ---------------------------------------------------------------------------
// Records of operations, as a stopped program leaves them beside the index.

// The record's head (index_journal.h).
inline constexpr size_t kStateAt = 4;
inline constexpr size_t kIndexNumberAt = 16;
inline constexpr size_t kChecksumAt = 24;
inline constexpr size_t kBodyAt = 32;

// An index, the record of one more operation stopped right after the record
// was made (no write of it made), and the index as the operation leaves it.
struct Stopped {
  std::string before;  // the index
  std::string record;  // beside it, in progress
  std::string after;   // the index once the operation is made
};

using Operation = std::function<int16_t(OpenIndex&)>;

inline Operation InsertOf(const std::string& key) {
  return [key](OpenIndex& index) { return index.Insert(key, 7); };
}
inline Operation DeleteOf(const std::string& key) {
  return [key](OpenIndex& index) { return index.Delete(key); };
}

// Runs the operation with every host call from the n-th on failing, for n = 0,
// 1, ... until one leaves its record in progress: the program stopped there.
inline Stopped StopAfterTheRecord(const std::string& path, const Operation& operation) {
  Stopped stopped;
  stopped.before = testkit::ReadFile(path);
  std::string journal = IndexJournalName(path);
  for (int n = 0; n < 100; ++n) {
    testkit::WriteFile(path, stopped.before);
    std::remove(journal.c_str());
    {
      OpenIndex index(path);
      DosFailHostCalls(n, 1000000, EIO);
      int16_t status = operation(index);
      DosFailHostCalls(0, 0, 0);
      EXPECT_NE(status, kIndexOk) << "every call of it failed from " << n << " on";
    }
    if (!testkit::Exists(journal)) continue;
    std::string record = testkit::ReadFile(journal);
    if (record.size() > kStateAt && record[kStateAt] == 1) {
      EXPECT_EQ(testkit::ReadFile(path), stopped.before) << "no write made";
      stopped.record = record;
      break;
    }
  }
  EXPECT_FALSE(stopped.record.empty());
  testkit::WriteFile(path, stopped.before);
  std::remove(journal.c_str());
  {
    OpenIndex index(path);
    EXPECT_EQ(operation(index), kIndexOk);
  }
  stopped.after = testkit::ReadFile(path);
  testkit::WriteFile(path, stopped.before);
  return stopped;
}

// A record written by hand, as a damaged or hostile one may be: the index's
// number, the header before and writes (bytes put; bytes replaced or empty).
struct HandWrite {
  uint32_t offset;
  std::string bytes;
  std::string before;
};

inline std::string Le64(uint64_t v) {
  return testkit::Le32(static_cast<uint32_t>(v)) + testkit::Le32(static_cast<uint32_t>(v >> 32));
}

// The record with its checksum made anew for what its head names.
inline std::string Resealed(std::string record) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(record.data());
  record.replace(kChecksumAt, 8, Le64(JournalChecksum(bytes, record.size())));
  return record;
}

inline std::string HandRecord(uint64_t index_number, const std::string& header_before,
                              const std::vector<HandWrite>& writes) {
  std::string body = header_before;
  for (const HandWrite& write : writes) {
    body += testkit::Le32(write.offset) + testkit::Le32(static_cast<uint32_t>(write.bytes.size())) +
            write.bytes + write.before;
  }
  return Resealed("KIVJ" + testkit::Le32(1) + testkit::Le32(static_cast<uint32_t>(body.size())) +
                  testkit::Le32(static_cast<uint32_t>(writes.size())) + Le64(index_number) +
                  Le64(0) + body);
}

}  // namespace indextest
