// The reporter's walk over every key of the duplicate index, in ascending
// order, a run of keys at a time: the duplicate list and the area report both
// walk the index this way.
//
// A damaged index must never hang a report: a step that fails, or yields a key
// that is not greater than the one before it (which a sound tree never does),
// ends the walk with a failure status.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "index.h"

// Below every member key: no member with CRC text "00000000" is ever indexed.
extern const char kBeforeSmallestKey[];  // "000000000000"
constexpr size_t kCrcTextLength = 8;

// A key of the walk: the key and its data.
struct WalkKey {
  std::string key;
  int32_t data = 0;
  std::string_view CrcText() const { return std::string_view(key).substr(0, kCrcTextLength); }
};

// The keys of the walk, taken from the index a run at a time; status tells
// how the last run ended.
struct KeyStream {
  explicit KeyStream(IndexWorkArea& index_work) : work(index_work) {}
  IndexWorkArea& work;
  std::vector<IndexEntryCopy> run;
  size_t at = 0;
  int16_t status = kIndexOk;
};

// Positions the walk before the smallest key. Returns 0, or the failing status.
int16_t StartKeyWalk(IndexWorkArea& work);

// The next key; false at the end of the walk or on a failure (status tells:
// 1 at the end, kIndexIoError for keys that do not ascend).
bool NextKey(KeyStream& stream, const WalkKey& before, WalkKey& next, int16_t& status);

// The data of every key, in key order, for a reader that wants no key: the
// whole walk from StartKeyWalk on, each key checked as NextKey checks it; and
// for each whether another key has its CRC text (the key before or after it).
// Returns 0, or the failing status.
int16_t CollectKeyData(IndexWorkArea& work, std::vector<int32_t>& data,
                       std::vector<bool>& crc_shared);
