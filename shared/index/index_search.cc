// Searching: the keys' order, the search in a node, the descent from the root,
// the cursor's steps both ways, and the look-ups and walks built on them.
#include <algorithm>
#include <bit>

#include "index_internal.h"

namespace index_internal {

int CompareKeys(const Tree& t, const uint8_t* a, const uint8_t* b) {
  return std::memcmp(a, b, static_cast<size_t>(t.key_length));
}

namespace {

// Keys order as strings of unsigned bytes, which is how their first eight
// bytes order read as one big-endian number. A search compares those in one
// step and the rest only when they are equal (as the keys of one CRC are).
constexpr int kHeadLength = 8;

uint64_t KeyHead(const uint8_t* key) {
  uint64_t head;
  std::memcpy(&head, key, sizeof head);
  if constexpr (std::endian::native == std::endian::little) head = __builtin_bswap64(head);
  return head;
}

// The key a search looks for, its head read once.
struct SearchKey {
  const uint8_t* bytes;
  uint64_t head;  // KeyHead of bytes, when the key length is at least 8
};

SearchKey MakeSearchKey(const Tree& t, const uint8_t* key) {
  return {key, t.key_length >= kHeadLength ? KeyHead(key) : 0};
}

// CompareKeys of the search key and an entry's key, by sign.
int CompareToEntry(const Tree& t, const SearchKey& key, const uint8_t* entry) {
  if (t.key_length < kHeadLength) return CompareKeys(t, key.bytes, entry);
  uint64_t entry_head = KeyHead(entry);
  if (key.head != entry_head) return key.head < entry_head ? -1 : 1;
  return std::memcmp(key.bytes + kHeadLength, entry + kHeadLength,
                     static_cast<size_t>(t.key_length - kHeadLength));
}

}  // namespace

// True when the node's keys ascend strictly, as every node's do: a node that
// a write cut short in the middle (a new count before old entries) shows a key
// twice, or one out of its place.
bool KeysAscend(const Tree& t, const uint8_t* node) {
  int count = std::min(Count(node), 2 * t.order);
  const uint8_t* entry = node + kNodeEntriesOffset;
  if (t.key_length < kHeadLength) {
    for (int i = 1; i < count; ++i, entry += t.entry_size) {
      if (CompareKeys(t, entry, entry + t.entry_size) >= 0) return false;
    }
    return true;
  }
  // The heads decide but for keys of one CRC; each head is read once.
  uint64_t head = count > 0 ? KeyHead(entry) : 0;
  for (int i = 1; i < count; ++i, entry += t.entry_size) {
    const uint8_t* next = entry + t.entry_size;
    uint64_t next_head = KeyHead(next);
    if (head > next_head || (head == next_head && CompareKeys(t, entry, next) >= 0)) return false;
    head = next_head;
  }
  return true;
}

// Binary search of node for key. True when found at slot; else slot is the
// last entry smaller than the key, -1 when every entry is greater. The bounds
// are left in the work area, the high bound holding the slot.
bool SearchNode(const Tree& t, uint8_t* node, const uint8_t* key_bytes, int& slot) {
  SearchKey key = MakeSearchKey(t, key_bytes);
  int count = Count(node);
  int low = 0;
  int high = count - 1;
  bool found = false;
  if (count == 0) {
    high = -1;
  } else if (int last = CompareToEntry(t, key, Entry(t, node, count - 1)); last >= 0) {
    found = last == 0;  // at or past the last entry: no halving needed
    low = count;
  } else if (int first = CompareToEntry(t, key, Entry(t, node, 0)); first <= 0) {
    found = first == 0;
    high = found ? 0 : -1;
    low = 0;
  } else {
    while (low <= high) {
      int middle = (low + high) / 2;
      int order = CompareToEntry(t, key, Entry(t, node, middle));
      if (order == 0) {
        found = true;
        high = middle;
        break;
      }
      if (order > 0) {
        low = middle + 1;
      } else {
        high = middle - 1;
      }
    }
  }
  Put16(t.w + kLowField, low);
  Put16(t.w + kHighField, high);
  slot = high;
  return found;
}

namespace {

// Fills the search key buffer: the pad byte, then the first n bytes of the key
// (n the smaller of its length and limit), n kept as the significant length.
void LoadSearchKey(const Tree& t, const std::string& key, char pad, int limit) {
  uint8_t* buffer = KeyBuffer(t);
  std::memset(buffer, pad, static_cast<size_t>(t.key_length));
  int n = std::clamp(limit, 0, t.key_length);
  n = std::min(n, static_cast<int>(key.size()));
  std::memcpy(buffer, key.data(), static_cast<size_t>(n));
  Put16(t.w + kSignificantField, n);
}

constexpr int kCacheLine = 64;

// The node at offset for a descent to search: the root cache itself when it
// holds the node, or the node write-back holds, else the node read into buffer
// 1; null when it cannot be read. A descent that goes on below a node never
// needs it in buffer 1.
uint8_t* NodeToSearch(const Tree& t, uint32_t offset) {
  uint8_t* in_memory = nullptr;
  if (RootCacheHolds(t, offset)) {
    in_memory = RootCache(t);
  } else if (WriteBack* back = WriteBackOf(t)) {
    in_memory = HeldNode(*back, offset);  // as write-back holds it (index_writeback.cc)
  }
  if (in_memory == nullptr) return ReadNode(t, offset) ? Buffer1(t) : nullptr;
  Put32(t.w + kNodeInHandField, offset);
  // The nodes write-back holds lie anywhere in memory: the search's probes
  // wait on one line after another unless all of the node's are asked for
  // at once.
  for (int at = 0; at < t.node_size; at += kCacheLine) __builtin_prefetch(in_memory + at);
  return in_memory;
}

}  // namespace

// The common first step of the look-ups and the insert. Status 0 with the
// cursor on the entry found (its node in buffer 1), 1 when absent (the cursor
// on the leaf reached), 4 when a node cannot be read, 7 when too deep.
int16_t Descend(const Tree& t, const std::string& key, char pad, int limit) {
  LoadSearchKey(t, key, pad, limit);
  SetDepth(t, 0);
  SetMark(t, kMissedMark, false);  // the cursor leaves the place a missed IndexFind left it
  uint32_t offset = RootOffset(t);
  const uint8_t* search_key = KeyBuffer(t);
  uint8_t* node = Buffer1(t);
  // Where the descent stops, the node it stopped in is in buffer 1.
  auto stop = [&](int16_t status) {
    if (node != Buffer1(t)) std::memcpy(Buffer1(t), node, static_cast<size_t>(t.node_size));
    return status;
  };
  while (offset != 0) {
    node = NodeToSearch(t, offset);
    if (node == nullptr) return kIndexInvalid;
    int slot = -1;
    bool found = SearchNode(t, node, search_key, slot);
    if (!Push(t, offset, slot)) return stop(kIndexTooDeep);
    if (found) return stop(kIndexOk);
    offset = slot < 0 ? Leftmost(node) : RightChild(t, Entry(t, node, slot));
  }
  return stop(kIndexAbsent);
}

// The entry under the cursor, in node buffer 1.
uint8_t* CursorEntry(const Tree& t) { return Entry(t, Buffer1(t), PathSlot(t, Depth(t))); }

// Moves the cursor to the next key in ascending order, its node in buffer 1.
// The node on top of the cursor is read first, unless node_in_hand tells that
// buffer 1 holds it as this same call just read it (after a descent).
int16_t StepForward(const Tree& t, bool node_in_hand) {
  SetMark(t, kMissedMark, false);  // the cursor leaves the place a missed IndexFind left it
  if (Depth(t) <= 0) return kIndexAbsent;
  if (!node_in_hand && !ReadNode(t, PathOffset(t, Depth(t)))) return kIndexIoError;
  int slot = PathSlot(t, Depth(t));
  uint8_t* node = Buffer1(t);
  if (slot >= 0 && slot < Count(node) && RightChild(t, Entry(t, node, slot)) != 0) {
    uint32_t child = RightChild(t, Entry(t, node, slot));
    while (child != 0) {
      if (!Push(t, child, -1)) return kIndexTooDeep;
      if (!ReadNode(t, child)) return kIndexIoError;
      child = Leftmost(Buffer1(t));
    }
  }
  for (;;) {
    int depth = Depth(t);
    int next = PathSlot(t, depth) + 1;
    SetPathSlot(t, depth, next);
    if (next < Count(Buffer1(t))) return kIndexOk;
    SetDepth(t, --depth);
    if (depth == 0) return kIndexAbsent;
    if (!ReadNode(t, PathOffset(t, depth))) return kIndexIoError;
  }
}

namespace {

// Writes an entry's K key bytes over the start of the caller's string.
void DeliverKey(const Tree& t, const uint8_t* entry, std::string& key) {
  size_t k = static_cast<size_t>(t.key_length);
  if (key.size() < k) key.resize(k);  // a too-short string still gets the whole key
  std::memcpy(key.data(), entry, k);
}

void Deliver(const Tree& t, const uint8_t* entry, std::string& key, int32_t& data) {
  DeliverKey(t, entry, key);
  data = static_cast<int32_t>(EntryData(t, entry));
}

// True when the entry's first significant bytes equal the search key's.
bool MatchesSearchPrefix(const Tree& t, const uint8_t* entry) {
  size_t n = Get16(t.w + kSignificantField);
  return std::memcmp(entry, KeyBuffer(t), n) == 0;
}

// The forward walks' first step: the cursor of the work area moved on (its
// status), or 1 for a work area that was never opened.
int16_t ViewAndStepForward(IndexWorkArea& work, Tree& t) {
  if (!ViewTree(work, t)) return kIndexAbsent;
  return StepForward(t);
}

// Climbs out of the node on top of the cursor (step 3 of the backward walk).
void ClimbBack(const Tree& t) {
  SetMark(t, kMissedMark, false);
  SetMark(t, kClimbedMark, true);
  SetDepth(t, Depth(t) - 1);
}

// Descends into child for the backward walk, its slot past its last entry.
int16_t DescendToLast(const Tree& t, uint32_t child) {
  if (!Push(t, child, 0)) return kIndexTooDeep;
  if (!ReadNode(t, child)) return kIndexIoError;
  SetPathSlot(t, Depth(t), Count(Buffer1(t)));
  return kIndexOk;
}

// Moves the cursor to the previous key, its node in buffer 1.
int16_t StepBackward(const Tree& t) {
  SetMark(t, kClimbedMark, false);
  for (;;) {
    int depth = Depth(t);
    if (depth <= 0) return kIndexAbsent;
    if (PathSlot(t, depth) < 0) {
      ClimbBack(t);
      continue;
    }
    if (!ReadNode(t, PathOffset(t, depth))) return kIndexIoError;
    uint8_t* node = Buffer1(t);
    int slot = PathSlot(t, depth);
    if (Mark(t, kClimbedMark)) return slot < Count(node) ? kIndexOk : kIndexIoError;
    if (!Mark(t, kMissedMark)) SetPathSlot(t, depth, --slot);
    SetMark(t, kMissedMark, false);
    if (slot >= Count(node)) return kIndexIoError;  // the node shrank under the cursor
    uint32_t child = slot < 0 ? Leftmost(node) : RightChild(t, Entry(t, node, slot));
    if (child == 0) {
      if (slot >= 0) return kIndexOk;
      ClimbBack(t);
      continue;
    }
    int16_t status = DescendToLast(t, child);
    if (status != kIndexOk) return status;
  }
}

}  // namespace

}  // namespace index_internal

using index_internal::CursorEntry;
using index_internal::Deliver;
using index_internal::Descend;
using index_internal::EntryData;
using index_internal::kBlank;
using index_internal::kMissedMark;
using index_internal::kNul;
using index_internal::MatchesSearchPrefix;
using index_internal::SetMark;
using index_internal::StepBackward;
using index_internal::StepForward;
using index_internal::Tree;
using index_internal::ViewAndStepForward;
using index_internal::ViewTree;

void IndexFindPrefix(int16_t prefix_length, std::string& key, IndexWorkArea& work, int32_t& data,
                     int16_t& status) {
  Tree t;
  if (!ViewTree(work, t)) {
    status = kIndexInvalid;
    return;
  }
  status = Descend(t, key, kNul, prefix_length);
  if (status == kIndexAbsent) {
    // The descent left the leaf it reached in buffer 1: the step starts there.
    status = StepForward(t, true);
    if (status == kIndexOk && !MatchesSearchPrefix(t, CursorEntry(t))) status = kIndexAbsent;
  }
  if (status == kIndexOk) Deliver(t, CursorEntry(t), key, data);
}

void IndexNext(std::string& key, IndexWorkArea& work, int32_t& data, int16_t& status) {
  Tree t;
  status = ViewAndStepForward(work, t);
  if (status == kIndexOk) Deliver(t, CursorEntry(t), key, data);
}

void IndexNextRun(std::vector<IndexEntryCopy>& entries, IndexWorkArea& work, int16_t& status) {
  entries.clear();
  Tree t;
  status = ViewAndStepForward(work, t);
  // Each step after the first starts from the node it left in hand: only the
  // nodes the walk enters are read (a leaf once, its parent again as the walk
  // climbs back to it), not the node under the cursor again at every key.
  while (status == kIndexOk) {
    IndexEntryCopy& copy = entries.emplace_back();
    Deliver(t, CursorEntry(t), copy.key, copy.data);
    if (entries.size() == kIndexRunLength) return;
    status = StepForward(t, true);
  }
}

void IndexFind(const std::string& key, IndexWorkArea& work, int32_t& data, int16_t& status) {
  Tree t;
  if (!ViewTree(work, t)) {
    status = kIndexInvalid;
    return;
  }
  status = Descend(t, key, kBlank, t.key_length);
  SetMark(t, kMissedMark, status != kIndexOk);
  if (status == kIndexOk) data = static_cast<int32_t>(EntryData(t, CursorEntry(t)));
}

void IndexPrevious(std::string& key, IndexWorkArea& work, int32_t& data, int16_t& status) {
  Tree t;
  if (!ViewTree(work, t)) {
    status = kIndexAbsent;
    return;
  }
  status = StepBackward(t);
  if (status == kIndexOk) Deliver(t, CursorEntry(t), key, data);
}

void IndexNextPrefix(std::string& key, IndexWorkArea& work, int32_t& data, int16_t& status) {
  Tree t;
  status = ViewAndStepForward(work, t);
  if (status != kIndexOk) return;
  if (!MatchesSearchPrefix(t, CursorEntry(t))) {
    status = kIndexAbsent;
    return;
  }
  Deliver(t, CursorEntry(t), key, data);
}
