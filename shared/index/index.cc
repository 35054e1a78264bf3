#include "index.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "coding.h"
#include "dosserv.h"
#include "index_journal.h"
#include "safepoint.h"

namespace {

// ---------------------------------------------------------------------------
// The work area, as bytes. The fixed part takes 136 bytes; the key buffer, the
// path stack, node buffers 1 to 3 and the root cache follow it, located by the
// positions stored at kPos*. Multi-byte fields are little-endian, as on disk.

constexpr int kUnusedByte = 0;
constexpr int kNameField = 1;  // 64 characters and a NUL
constexpr int kNameLimit = 64;
constexpr int kHandleField = 66;
constexpr int kNodeSizeField = 68;
constexpr int kHeightField = 70;
constexpr int kPendingDataField = 72;
constexpr int kPendingLeftField = 76;
constexpr int kPendingRightField = 80;
constexpr int kDepthField = 84;
constexpr int kLowField = 86;
constexpr int kHighField = 88;
constexpr int kNodeInHandField = 90;
constexpr int kSignificantField = 94;
constexpr int kSeparatorField = 96;  // the deletion's separator slot + 1
constexpr int kMoveCountField = 98;
constexpr int kWorkSlotField = 100;
constexpr int kSeparatorPosField = 102;
constexpr int kPosKey = 104;
constexpr int kPosPath = 106;
constexpr int kPosBuffer1 = 108;
constexpr int kPosBuffer2 = 110;
constexpr int kPosBuffer3 = 112;
constexpr int kPosRootCache = 114;
constexpr int kMissedMark = 116;
constexpr int kClimbedMark = 117;
constexpr int kHeaderDirtyMark = 118;
constexpr int kNodeDirtyMark = 119;
constexpr int kHeaderImage = 120;
constexpr int kFixedPartSize = kHeaderImage + kIndexHeaderSize;
static_assert(kFixedPartSize == 136);

constexpr int kPathEntrySize = 4 + 2;  // node offset, slot
constexpr uint64_t kLargestOffset = 0xFFFFFFFFu;
constexpr char kBlank = ' ';
constexpr char kNul = '\0';

// One open index as seen by one operation: the work area's bytes and the
// shape of its nodes, decoded once.
struct Tree {
  uint8_t* w;
  int key_length;  // K, from the header image
  int order;       // N, from the header image
  int node_size;   // S
  int entry_size;  // K + 8
  int height;      // H
};

// An insert or a deletion changes its nodes in memory first and writes them
// when it knows them all (the plan), in an order that keeps every key of the
// index reachable from the root between any two writes (FinishPlan). Until
// then a node written by the operation is read back from the plan. The images
// are those the engine always wrote, so a completed operation leaves the same
// bytes whatever the order.
enum class WriteRole : uint8_t { kNode, kReleased, kHeader };

struct PlannedWrite {
  uint32_t offset;
  WriteRole role;
  size_t at;  // of its image in Plan::images
  uint32_t length;
};

struct Plan {
  bool active = false;
  bool releasing = false;  // node writes are of nodes put on the free chain
  uint8_t header_before[kIndexHeaderSize] = {};
  std::vector<uint8_t> images;
  std::vector<PlannedWrite> writes;
  std::vector<uint32_t> allocated;  // nodes this operation took
  std::vector<JournalWrite> order;  // the writes as they go to the file
};

// The engine runs one operation at a time (a program of this system has one
// thread): the plan lives only while one runs. Its buffers are kept, so that
// operations after the first allocate nothing.
Plan plan;

uint16_t Get16(const uint8_t* p) { return DecodeFixed16(p); }
int16_t GetSigned16(const uint8_t* p) { return static_cast<int16_t>(DecodeFixed16(p)); }
uint32_t Get32(const uint8_t* p) { return DecodeFixed32(p); }
void Put16(uint8_t* p, int value) { EncodeFixed16(p, static_cast<uint16_t>(value)); }
void Put32(uint8_t* p, uint32_t value) { EncodeFixed32(p, value); }

uint8_t* Bytes(IndexWorkArea& work) { return reinterpret_cast<uint8_t*>(work.data()); }

// Reads the shape from the work area and checks that every buffer it locates
// lies inside it, so that a work area that was never opened (or was damaged)
// is refused instead of written past.
bool ViewTree(IndexWorkArea& work, Tree& t) {
  size_t bytes = work.size() * 2;
  if (bytes < kFixedPartSize) return false;
  t.w = Bytes(work);
  t.key_length = Get16(t.w + kHeaderImage + kHeaderKeyLengthOffset);
  t.order = Get16(t.w + kHeaderImage + kHeaderOrderOffset);
  t.node_size = Get16(t.w + kNodeSizeField);
  t.entry_size = IndexEntrySize(t.key_length);
  t.height = GetSigned16(t.w + kHeightField);
  if (t.key_length < 1 || t.order < 1 || t.height < 2) return false;
  if (t.node_size != IndexNodeSize(t.key_length, t.order)) return false;
  auto fits = [&](int field, size_t length) { return Get16(t.w + field) + length <= bytes; };
  size_t s = static_cast<size_t>(t.node_size);
  return fits(kPosKey, static_cast<size_t>(t.key_length)) &&
         fits(kPosPath, static_cast<size_t>(t.height) * kPathEntrySize) && fits(kPosBuffer1, s) &&
         fits(kPosBuffer2, s) && fits(kPosBuffer3, s) && fits(kPosRootCache, s);
}

// ---------------------------------------------------------------------------
// Field access.

uint8_t* At(const Tree& t, int position_field) { return t.w + Get16(t.w + position_field); }
uint8_t* Buffer1(const Tree& t) { return At(t, kPosBuffer1); }
uint8_t* Buffer2(const Tree& t) { return At(t, kPosBuffer2); }
uint8_t* Buffer3(const Tree& t) { return At(t, kPosBuffer3); }
uint8_t* RootCache(const Tree& t) { return At(t, kPosRootCache); }
uint8_t* KeyBuffer(const Tree& t) { return At(t, kPosKey); }

// The roles of two buffers are exchanged by exchanging their positions.
void SwapBuffers(const Tree& t, int field_a, int field_b) {
  uint16_t a = Get16(t.w + field_a);
  Put16(t.w + field_a, Get16(t.w + field_b));
  Put16(t.w + field_b, a);
}

uint8_t* Header(const Tree& t) { return t.w + kHeaderImage; }
uint32_t RootOffset(const Tree& t) { return Get32(Header(t) + kHeaderRootOffset); }
void SetRootOffset(const Tree& t, uint32_t offset) { Put32(Header(t) + kHeaderRootOffset, offset); }
uint32_t EndOfFile(const Tree& t) { return Get32(Header(t) + kHeaderEndOfFileOffset); }
DosHandle Handle(const Tree& t) { return GetSigned16(t.w + kHandleField); }

void SetMark(const Tree& t, int mark, bool on) { t.w[mark] = on ? 1 : 0; }
bool Mark(const Tree& t, int mark) { return t.w[mark] != 0; }

uint32_t OwnOffset(const uint8_t* node) { return Get32(node + kNodeOwnOffset); }
uint32_t Leftmost(const uint8_t* node) { return Get32(node + kNodeLeftmostOffset); }
int Count(const uint8_t* node) { return Get16(node + kNodeCountOffset); }
void SetOwnOffset(uint8_t* node, uint32_t offset) { Put32(node + kNodeOwnOffset, offset); }
void SetLeftmost(uint8_t* node, uint32_t offset) { Put32(node + kNodeLeftmostOffset, offset); }
void SetCount(uint8_t* node, int count) { Put16(node + kNodeCountOffset, count); }

uint8_t* Entry(const Tree& t, uint8_t* node, int slot) {
  return node + kNodeEntriesOffset + slot * t.entry_size;
}
uint32_t EntryData(const Tree& t, const uint8_t* entry) {
  return Get32(entry + EntryDataOffset(t.key_length));
}
uint32_t RightChild(const Tree& t, const uint8_t* entry) {
  return Get32(entry + EntryRightChildOffset(t.key_length));
}
void SetRightChild(const Tree& t, uint8_t* entry, uint32_t offset) {
  Put32(entry + EntryRightChildOffset(t.key_length), offset);
}
// Copies key and data, not the right child (which follows them).
void CopyKeyAndData(const Tree& t, uint8_t* to, const uint8_t* from) {
  std::memcpy(to, from, static_cast<size_t>(EntryRightChildOffset(t.key_length)));
}
// Moves count entries from slot `from` to slot `to` (the ranges may overlap).
void MoveEntries(const Tree& t, uint8_t* to_node, int to, uint8_t* from_node, int from, int count) {
  if (count > 0) {
    std::memmove(Entry(t, to_node, to), Entry(t, from_node, from),
                 static_cast<size_t>(count) * static_cast<size_t>(t.entry_size));
  }
}

// The path stack: depth entries in use, entry depth - 1 on top.
int Depth(const Tree& t) { return GetSigned16(t.w + kDepthField); }
void SetDepth(const Tree& t, int depth) { Put16(t.w + kDepthField, depth); }
uint8_t* PathEntry(const Tree& t, int depth) {
  return At(t, kPosPath) + (depth - 1) * kPathEntrySize;
}
uint32_t PathOffset(const Tree& t, int depth) { return Get32(PathEntry(t, depth)); }
int PathSlot(const Tree& t, int depth) { return GetSigned16(PathEntry(t, depth) + 4); }
void SetPathSlot(const Tree& t, int depth, int slot) { Put16(PathEntry(t, depth) + 4, slot); }

// Pushes a node offset with a slot; false (the tree is deeper than the path
// stack allows) when the depth would reach H. The cursor is then emptied.
bool Push(const Tree& t, uint32_t offset, int slot) {
  int depth = Depth(t) + 1;
  if (depth >= t.height) {
    SetDepth(t, 0);
    return false;
  }
  SetDepth(t, depth);
  Put32(PathEntry(t, depth), offset);
  SetPathSlot(t, depth, slot);
  return true;
}

// ---------------------------------------------------------------------------
// Reading and writing nodes.

// A child offset is 0 (none) or names a whole node past the header inside the
// file, and not the node that holds it. The end-of-file field bounds the file
// as this engine knows it; an offset past it is checked against the file's
// actual size (another program may have appended nodes since the open).
bool ChildOffsetIsSound(const Tree& t, uint32_t child, uint32_t holder) {
  if (child == 0) return true;
  if (child < kIndexHeaderSize || child == holder) return false;
  uint64_t end = static_cast<uint64_t>(child) + static_cast<uint64_t>(t.node_size);
  if (end <= EndOfFile(t)) return true;
  int64_t size = 0;
  if (DosFileSize(Handle(t), size) != kDosOk) return false;
  return end <= static_cast<uint64_t>(size);
}

// The common answer of ChildOffsetIsSound for every child of the node at
// once: true when each is 0 or a whole node past the header, inside the end of
// file as this engine knows it, and not the node itself. Every read of every
// look-up checks its node, so the children are folded into three running
// values instead of being judged one by one: the smallest child less one (a 0,
// no child, wraps round to the largest value and never counts), the largest
// child, and the smallest child XOR the node's own offset (0 when a child names
// the node itself).
bool ChildrenInsideKnownFile(const Tree& t, const uint8_t* node, int count, uint32_t offset) {
  uint32_t end = EndOfFile(t);
  uint32_t size = static_cast<uint32_t>(t.node_size);
  uint32_t last = end >= size ? end - size : 0;  // the last place a whole node fits
  uint32_t child = Leftmost(node);
  uint32_t lowest_less_one = child - 1;
  uint32_t highest = child;
  uint32_t nearest_self = child ^ offset;
  const uint8_t* right_child = node + kNodeEntriesOffset + EntryRightChildOffset(t.key_length);
  for (int i = 0; i < count; ++i, right_child += t.entry_size) {
    child = Get32(right_child);
    lowest_less_one = std::min(lowest_less_one, child - 1);
    highest = std::max(highest, child);
    nearest_self = std::min(nearest_self, child ^ offset);
  }
  return lowest_less_one >= kIndexHeaderSize - 1 && highest <= last && nearest_self != 0;
}

// Checks a node read from the file before any entry of it is used.
bool NodeIsSound(const Tree& t, uint8_t* node, uint32_t offset) {
  if (OwnOffset(node) != offset) return false;
  int count = Count(node);
  if (count > 2 * t.order) return false;
  if (ChildrenInsideKnownFile(t, node, count, offset)) return true;
  // A child past the end of file the header knew (another program may have
  // grown the file since), or an unsound one: each is looked at in turn.
  if (!ChildOffsetIsSound(t, Leftmost(node), offset)) return false;
  for (int i = 0; i < count; ++i) {
    if (!ChildOffsetIsSound(t, RightChild(t, Entry(t, node, i)), offset)) return false;
  }
  return true;
}

// The image the running operation last wrote at offset, or null.
const uint8_t* PlannedImage(uint32_t offset) {
  if (!plan.active) return nullptr;
  for (auto it = plan.writes.rbegin(); it != plan.writes.rend(); ++it) {
    if (it->offset == offset && it->role != WriteRole::kHeader) return plan.images.data() + it->at;
  }
  return nullptr;
}

void AddToPlan(uint32_t offset, WriteRole role, const uint8_t* bytes, uint32_t length) {
  size_t at = plan.images.size();
  plan.images.insert(plan.images.end(), bytes, bytes + length);
  plan.writes.push_back({offset, role, at, length});
}

// True when offset is the current root and the root cache holds it.
bool RootCacheHolds(const Tree& t, uint32_t offset) {
  return offset == RootOffset(t) && OwnOffset(RootCache(t)) == offset && offset != 0;
}

// Reads the node at offset into node buffer 1: from the root cache when it is
// the current root and the cache holds it, else from the file.
bool ReadNode(const Tree& t, uint32_t offset) {
  uint8_t* buffer = Buffer1(t);
  Put32(t.w + kNodeInHandField, offset);
  if (RootCacheHolds(t, offset)) {
    std::memcpy(buffer, RootCache(t), static_cast<size_t>(t.node_size));
    return true;
  }
  if (offset < kIndexHeaderSize) return false;
  uint32_t size = static_cast<uint32_t>(t.node_size);
  if (const uint8_t* planned = PlannedImage(offset)) {
    std::memcpy(buffer, planned, size);
    return NodeIsSound(t, buffer, offset);
  }
  uint32_t got = 0;
  if (DosReadAt(Handle(t), offset, buffer, size, got) != kDosOk || got != size) return false;
  return NodeIsSound(t, buffer, offset);
}

// Writes a whole node at its own offset; a node of the current root is copied
// into the root cache first.
bool WriteNode(const Tree& t, const uint8_t* node) {
  uint32_t offset = OwnOffset(node);
  if (offset < kIndexHeaderSize) return false;  // never over the header
  uint8_t* cache = RootCache(t);
  if (offset == RootOffset(t) && cache != node) {
    std::memcpy(cache, node, static_cast<size_t>(t.node_size));
  }
  uint32_t size = static_cast<uint32_t>(t.node_size);
  if (plan.active) {
    AddToPlan(offset, plan.releasing ? WriteRole::kReleased : WriteRole::kNode, node, size);
    return true;
  }
  uint32_t written = 0;
  return DosWriteAt(Handle(t), offset, node, size, written) == kDosOk && written == size;
}

bool WriteHeader(const Tree& t) {
  if (plan.active) {
    AddToPlan(0, WriteRole::kHeader, Header(t), kIndexHeaderSize);
    return true;
  }
  uint32_t written = 0;
  return DosWriteAt(Handle(t), 0, Header(t), kIndexHeaderSize, written) == kDosOk &&
         written == kIndexHeaderSize;
}

// Node first, header after it; a failure stops at once, the marks cleared.
bool Flush(const Tree& t) {
  if (Mark(t, kNodeDirtyMark)) {
    SetMark(t, kNodeDirtyMark, false);
    if (!WriteNode(t, Buffer1(t))) return false;
  }
  if (Mark(t, kHeaderDirtyMark)) {
    SetMark(t, kHeaderDirtyMark, false);
    if (!WriteHeader(t)) return false;
  }
  return true;
}

// Takes a new empty node into node buffer 1: the head of the free chain, else
// a node appended at the end of file. Nothing is written yet.
bool Allocate(const Tree& t) {
  if (!Flush(t)) return false;
  uint8_t* header = Header(t);
  uint32_t offset = Get32(header + kHeaderFreeChainOffset);
  if (offset != 0) {
    if (offset == RootOffset(t) || !ReadNode(t, offset)) return false;
    uint32_t next = Leftmost(Buffer1(t));
    if (next == offset) return false;  // a chain that names itself
    Put32(header + kHeaderFreeChainOffset, next);
  } else {
    offset = EndOfFile(t);
    // The end of file is a 32-bit field: an offset past 4 GiB cannot be kept.
    if (offset < kIndexHeaderSize || offset + static_cast<uint64_t>(t.node_size) > kLargestOffset) {
      return false;
    }
    Put32(header + kHeaderEndOfFileOffset, offset + static_cast<uint32_t>(t.node_size));
  }
  uint8_t* node = Buffer1(t);
  SetOwnOffset(node, offset);
  SetLeftmost(node, 0);
  SetCount(node, 0);
  Put32(t.w + kNodeInHandField, offset);
  SetMark(t, kHeaderDirtyMark, true);
  SetMark(t, kNodeDirtyMark, true);
  if (plan.active) plan.allocated.push_back(offset);
  return true;
}

// Puts the node in node buffer 1 on the head of the free chain and writes it
// and the header.
bool Release(const Tree& t) {
  uint8_t* node = Buffer1(t);
  uint8_t* header = Header(t);
  SetLeftmost(node, Get32(header + kHeaderFreeChainOffset));
  Put32(header + kHeaderFreeChainOffset, OwnOffset(node));
  SetMark(t, kHeaderDirtyMark, true);
  SetMark(t, kNodeDirtyMark, true);
  plan.releasing = true;
  bool flushed = Flush(t);
  plan.releasing = false;
  return flushed;
}

// ---------------------------------------------------------------------------
// Searching.

int CompareKeys(const Tree& t, const uint8_t* a, const uint8_t* b) {
  return std::memcmp(a, b, static_cast<size_t>(t.key_length));
}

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

// The node at offset for a descent to search: the root cache itself when it
// holds the node, else the node read into buffer 1; null when it cannot be
// read. A descent that goes on below the root never needs the root in buffer 1.
uint8_t* NodeToSearch(const Tree& t, uint32_t offset) {
  if (RootCacheHolds(t, offset)) {
    Put32(t.w + kNodeInHandField, offset);
    return RootCache(t);
  }
  return ReadNode(t, offset) ? Buffer1(t) : nullptr;
}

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
int16_t StepForward(const Tree& t, bool node_in_hand = false) {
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

// ---------------------------------------------------------------------------
// Insertion.

// Puts the pending entry (the key buffer, the pending data and right child)
// into node just after slot, the last entry smaller than its key (-1: before
// them all).
void PutPendingAfter(const Tree& t, uint8_t* node, int slot) {
  int at = slot + 1;
  int count = Count(node);
  MoveEntries(t, node, at + 1, node, at, count - at);
  uint8_t* entry = Entry(t, node, at);
  std::memcpy(entry, KeyBuffer(t), static_cast<size_t>(t.key_length));
  Put32(entry + EntryDataOffset(t.key_length), Get32(t.w + kPendingDataField));
  SetRightChild(t, entry, Get32(t.w + kPendingRightField));
  SetCount(node, count + 1);
  SetMark(t, kNodeDirtyMark, true);
}

// The same, after the node's last entry smaller than the pending key.
void PutPending(const Tree& t, uint8_t* node) {
  int slot = -1;
  SearchNode(t, node, KeyBuffer(t), slot);
  PutPendingAfter(t, node, slot);
}

// Makes entry the pending entry: its key into the key buffer, its data the
// pending data, its right child the right half's leftmost child.
void TakePending(const Tree& t, const uint8_t* entry, uint8_t* right_half) {
  std::memcpy(KeyBuffer(t), entry, static_cast<size_t>(t.key_length));
  Put32(t.w + kPendingDataField, EntryData(t, entry));
  SetLeftmost(right_half, RightChild(t, entry));
}

// Splits the full node in buffer 1 around the pending entry; the middle entry
// becomes the pending entry for the level above. Writes both halves.
bool SplitNode(const Tree& t) {
  int n = t.order;
  uint8_t* left = Buffer1(t);
  uint8_t* right = Buffer2(t);
  std::memcpy(right, left, static_cast<size_t>(t.node_size));
  SetCount(left, n);
  MoveEntries(t, right, 0, right, n, n);
  SetCount(right, n);
  if (CompareKeys(t, KeyBuffer(t), Entry(t, left, n - 1)) < 0) {
    PutPending(t, left);
    TakePending(t, Entry(t, left, n), right);
    SetCount(left, n);
  } else {
    PutPending(t, right);
    TakePending(t, Entry(t, right, 0), right);
    MoveEntries(t, right, 0, right, 1, n);
    SetCount(right, n);
  }
  Put32(t.w + kPendingLeftField, OwnOffset(left));
  SetMark(t, kNodeDirtyMark, true);
  if (!Allocate(t)) return false;  // writes the left half first
  uint32_t offset = OwnOffset(Buffer1(t));
  SwapBuffers(t, kPosBuffer1, kPosBuffer2);
  SetOwnOffset(Buffer1(t), offset);
  Put32(t.w + kPendingRightField, offset);
  SetMark(t, kNodeDirtyMark, true);
  return Flush(t);  // the right half, then the header
}

// Carries the pending entry up the cursor until a node takes it. The first
// node, the leaf Descend reached, is still in buffer 1 as it was read and
// searched for the pending key (the slot found on the cursor, the bounds in
// the work area): it is neither read nor searched again.
int16_t InsertPending(const Tree& t) {
  for (bool leaf = true;; leaf = false) {
    int depth = Depth(t);
    if (depth <= 0) {
      if (!Allocate(t)) return kIndexIoError;
      uint8_t* root = Buffer1(t);
      SetLeftmost(root, Get32(t.w + kPendingLeftField));
      SetRootOffset(t, OwnOffset(root));
      PutPending(t, root);
      return Flush(t) ? kIndexOk : kIndexIoError;
    }
    uint32_t offset = PathOffset(t, depth);
    int slot = PathSlot(t, depth);
    SetDepth(t, depth - 1);
    if (!leaf && !ReadNode(t, offset)) return kIndexIoError;
    if (Count(Buffer1(t)) < 2 * t.order) {
      if (leaf) {
        PutPendingAfter(t, Buffer1(t), slot);
      } else {
        PutPending(t, Buffer1(t));
      }
      return Flush(t) ? kIndexOk : kIndexIoError;
    }
    if (!SplitNode(t)) return kIndexIoError;
  }
}

// ---------------------------------------------------------------------------
// Deletion.

// Removes the entry at slot from node.
void RemoveEntry(const Tree& t, uint8_t* node, int slot) {
  int count = Count(node);
  MoveEntries(t, node, slot, node, slot + 1, count - slot - 1);
  SetCount(node, count - 1);
}

// Appends count entries of from (starting at first) to node.
void AppendEntries(const Tree& t, uint8_t* node, uint8_t* from, int first, int count) {
  int at = Count(node);
  MoveEntries(t, node, at, from, first, count);
  SetCount(node, at + count);
}

// The node in buffer 2 lacks entries; its right sibling is in buffer 1, the
// parent in buffer 3, s the parent's separator slot. True when the tree is
// balanced again; merged receives whether the parent lost an entry.
bool TakeFromRight(const Tree& t, int s, bool& merged) {
  uint8_t* node = Buffer2(t);
  uint8_t* sibling = Buffer1(t);
  uint8_t* parent = Buffer3(t);
  int n = t.order;
  int count = Count(node);
  uint8_t* separator = Entry(t, node, count);
  CopyKeyAndData(t, separator, Entry(t, parent, s));
  SetRightChild(t, separator, Leftmost(sibling));
  SetCount(node, count + 1);
  int sibling_count = Count(sibling);
  merged = sibling_count <= n;
  if (!merged) {
    int m = (sibling_count - n) / 2;
    Put16(t.w + kMoveCountField, m);
    AppendEntries(t, node, sibling, 0, m);
    uint8_t* rising = Entry(t, sibling, m);
    CopyKeyAndData(t, Entry(t, parent, s), rising);
    SetLeftmost(sibling, RightChild(t, rising));
    MoveEntries(t, sibling, 0, sibling, m + 1, sibling_count - m - 1);
    SetCount(sibling, sibling_count - m - 1);
    // The sibling gives its entries up only once the node and the parent hold them.
    return WriteNode(t, node) && WriteNode(t, parent) && WriteNode(t, sibling);
  }
  AppendEntries(t, node, sibling, 0, sibling_count);
  if (!Release(t)) return false;
  RemoveEntry(t, parent, s);
  return WriteNode(t, node) && WriteNode(t, parent);
}

// As TakeFromRight for a node that is its parent's last child, p the parent's
// slot through which it was reached; the left sibling is in buffer 1.
bool TakeFromLeft(const Tree& t, int p, bool& merged) {
  uint8_t* node = Buffer2(t);
  uint8_t* sibling = Buffer1(t);
  uint8_t* parent = Buffer3(t);
  int n = t.order;
  int count = Count(node);
  MoveEntries(t, node, 1, node, 0, count);
  uint8_t* separator = Entry(t, node, 0);
  CopyKeyAndData(t, separator, Entry(t, parent, p));
  SetRightChild(t, separator, Leftmost(node));
  ++count;
  SetCount(node, count);
  int sibling_count = Count(sibling);
  merged = sibling_count <= n;
  if (!merged) {
    int m = (sibling_count - n) / 2;
    Put16(t.w + kMoveCountField, m);
    MoveEntries(t, node, m, node, 0, count);
    MoveEntries(t, node, 0, sibling, sibling_count - m, m);
    SetCount(node, count + m);
    int kept = sibling_count - m - 1;
    SetCount(sibling, kept);
    uint8_t* rising = Entry(t, sibling, kept);
    CopyKeyAndData(t, Entry(t, parent, p), rising);
    SetLeftmost(node, RightChild(t, rising));
    return WriteNode(t, node) && WriteNode(t, parent) && WriteNode(t, sibling);
  }
  AppendEntries(t, sibling, node, 0, count);
  SwapBuffers(t, kPosBuffer1, kPosBuffer2);  // the node to release into buffer 1
  bool released = Release(t);
  SwapBuffers(t, kPosBuffer1, kPosBuffer2);
  if (!released) return false;
  RemoveEntry(t, parent, p);
  return WriteNode(t, Buffer1(t)) && WriteNode(t, parent);
}

// Restores the fill of the node in buffer 1 (on top of the cursor) after an
// entry left it, merging upwards as far as needed.
int16_t Rebalance(const Tree& t) {
  for (;;) {
    uint8_t* node = Buffer1(t);
    int depth = Depth(t);
    if (Count(node) >= t.order) return kIndexOk;
    if (depth <= 1) {  // the root
      if (Count(node) > 0) return kIndexOk;
      SetRootOffset(t, Leftmost(node));
      SetOwnOffset(RootCache(t), 0);  // the cache holds no node until the new root is written
      return Release(t) ? kIndexOk : kIndexIoError;
    }
    SwapBuffers(t, kPosBuffer1, kPosBuffer2);
    if (!ReadNode(t, PathOffset(t, depth - 1))) return kIndexIoError;
    SwapBuffers(t, kPosBuffer1, kPosBuffer3);
    uint8_t* parent = Buffer3(t);
    int p = PathSlot(t, depth - 1);
    int s = p + 1;
    int parent_count = Count(parent);
    // A parent that no longer holds the slot we came through changed under us.
    if (parent_count == 0 || p < -1 || p >= parent_count) return kIndexIoError;
    Put16(t.w + kSeparatorField, s);
    int separator = s < parent_count ? s : p;
    Put16(t.w + kSeparatorPosField, static_cast<int>(Entry(t, parent, separator) - t.w));
    bool merged = false;
    bool written = false;
    if (s < parent_count) {
      written = ReadNode(t, RightChild(t, Entry(t, parent, s))) && TakeFromRight(t, s, merged);
    } else {
      uint32_t sibling = p == 0 ? Leftmost(parent) : RightChild(t, Entry(t, parent, p - 1));
      written = ReadNode(t, sibling) && TakeFromLeft(t, p, merged);
    }
    if (!written) return kIndexIoError;
    if (!merged) return kIndexOk;
    SetDepth(t, depth - 1);
    SwapBuffers(t, kPosBuffer1, kPosBuffer3);  // carry on with the parent
  }
}

// Replaces the inner entry under the cursor (its node in buffer 1) by its
// successor, leaving the cursor on the successor in its leaf.
bool ReplaceBySuccessor(const Tree& t) {
  int slot = PathSlot(t, Depth(t));
  SwapBuffers(t, kPosBuffer1, kPosBuffer2);
  if (StepForward(t) != kIndexOk) return false;
  uint8_t* inner = Buffer2(t);
  CopyKeyAndData(t, Entry(t, inner, slot), CursorEntry(t));
  return WriteNode(t, inner);
}

// Removes the entry under the cursor (its node in buffer 1) and rebalances.
int16_t RemoveFound(const Tree& t) {
  if (RightChild(t, CursorEntry(t)) != 0 && !ReplaceBySuccessor(t)) return kIndexIoError;
  int slot = PathSlot(t, Depth(t));
  Put16(t.w + kWorkSlotField, slot);
  RemoveEntry(t, Buffer1(t), slot);
  SetMark(t, kNodeDirtyMark, true);
  if (!Flush(t)) return kIndexIoError;
  return Rebalance(t);
}

// ---------------------------------------------------------------------------
// Committing an operation's writes.

// Starts the plan of an insert or a deletion; false when an earlier operation
// of this program failed part-way (its record waits for the next writer, and
// nothing more may be written until then).
bool BeginPlan(const Tree& t) {
  if (JournalPending(Handle(t))) return false;
  plan.active = true;
  plan.releasing = false;
  std::memcpy(plan.header_before, Header(t), kIndexHeaderSize);
  plan.images.clear();
  plan.writes.clear();
  plan.allocated.clear();
  return true;
}

// Forgets the plan of an operation that writes nothing after all: the work
// area goes back to the file as it stands.
void DiscardPlan(const Tree& t) {
  plan.active = false;
  std::memcpy(Header(t), plan.header_before, kIndexHeaderSize);
  SetOwnOffset(RootCache(t), 0);
}

bool SameHeader(const uint8_t* a, const uint8_t* b) {
  return std::memcmp(a, b, kIndexHeaderSize) == 0;
}

const uint8_t* FinalHeader() {
  for (auto it = plan.writes.rbegin(); it != plan.writes.rend(); ++it) {
    if (it->role == WriteRole::kHeader) return plan.images.data() + it->at;
  }
  return nullptr;
}

bool Allocated(uint32_t offset) {
  return std::find(plan.allocated.begin(), plan.allocated.end(), offset) != plan.allocated.end();
}

void Emit(const PlannedWrite& write) {
  plan.order.push_back({write.offset, write.length, plan.images.data() + write.at});
}
void EmitHeader(const uint8_t* header) { plan.order.push_back({0, kIndexHeaderSize, header}); }

// An insert: the header that takes the new nodes off the free chain or the end
// of the file first (a stop then only leaks them); the new nodes, which nothing
// reaches yet; a new root's header; then the old nodes from the top down: the
// node that takes the rising entry, whose new child's keys are then reachable
// twice, before each node that gives up its upper half.
void OrderInsert(uint8_t* step) {
  const uint8_t* final_header = FinalHeader();
  bool root_changed = false;
  if (final_header != nullptr) {
    std::memcpy(step, final_header, kIndexHeaderSize);
    Put32(step + kHeaderRootOffset, Get32(plan.header_before + kHeaderRootOffset));
    root_changed = !SameHeader(step, final_header);
    if (!SameHeader(step, plan.header_before)) EmitHeader(step);
  }
  for (const PlannedWrite& write : plan.writes) {
    if (write.role == WriteRole::kNode && Allocated(write.offset)) Emit(write);
  }
  if (root_changed) EmitHeader(final_header);
  for (auto it = plan.writes.rbegin(); it != plan.writes.rend(); ++it) {
    if (it->role == WriteRole::kNode && !Allocated(it->offset)) Emit(*it);
  }
}

// A deletion: the nodes in the order the rebalancing wrote them (a node
// receives entries before the parent changes, a sibling gives them up after);
// then a new root; then the nodes it released, which nothing reaches any
// more, and last the header that puts them on the free chain.
void OrderDelete(uint8_t* step) {
  for (const PlannedWrite& write : plan.writes) {
    if (write.role == WriteRole::kNode) Emit(write);
  }
  const uint8_t* final_header = FinalHeader();
  const uint8_t* last = plan.header_before;
  if (final_header != nullptr) {
    std::memcpy(step, final_header, kIndexHeaderSize);
    Put32(step + kHeaderFreeChainOffset, Get32(plan.header_before + kHeaderFreeChainOffset));
    if (!SameHeader(step, last)) {
      EmitHeader(step);
      last = step;
    }
  }
  for (const PlannedWrite& write : plan.writes) {
    if (write.role == WriteRole::kReleased) Emit(write);
  }
  if (final_header != nullptr && !SameHeader(final_header, last)) EmitHeader(final_header);
}

// Ends the plan: a failed operation writes nothing; else its writes go to the
// file in a safe order, recorded beside the index first when there are more
// than one.
int16_t FinishPlan(const Tree& t, int16_t status, bool inserting) {
  if (status != kIndexOk) {
    DiscardPlan(t);
    return status;
  }
  plan.active = false;
  plan.order.clear();
  uint8_t step[kIndexHeaderSize];
  if (inserting) {
    OrderInsert(step);
  } else {
    OrderDelete(step);
  }
  int count = static_cast<int>(plan.order.size());
  DosHandle handle = Handle(t);
  bool recorded = count > 1 ? JournalBegin(handle, reinterpret_cast<const char*>(t.w + kNameField),
                                           plan.header_before, plan.order.data(), count)
                            : count == 0 || JournalBeforeSingleWrite(handle, plan.order[0].offset);
  if (!recorded) {
    DiscardPlan(t);
    return kIndexIoError;
  }
  for (const JournalWrite& write : plan.order) {
    uint32_t written = 0;
    if (DosWriteAt(handle, write.offset, write.bytes, write.length, written) != kDosOk ||
        written != write.length) {
      return kIndexIoError;
    }
  }
  if (count > 1) JournalEnd(handle);
  return kIndexOk;
}

}  // namespace

// ---------------------------------------------------------------------------
// The operations.

void IndexWorkSize(int16_t K, int16_t N, int16_t H, int16_t& words) {
  int node_size = IndexNodeSize(K, N);
  words = static_cast<int16_t>((kFixedPartSize + K + 6 * H + 4 * node_size + 1) / 2);
}

namespace {

// Lays out the fixed part and the buffers for K, N and H; false when they are
// no index's parameters or the work area is too small for them.
bool LayOutWorkArea(const std::string& name, int K, int N, int H, IndexWorkArea& work) {
  if (K < 1 || N < 1 || H < 2) return false;
  int node_size = IndexNodeSize(K, N);
  int key_at = kFixedPartSize;
  int path_at = key_at + K;
  int buffers_at = path_at + kPathEntrySize * H;
  int end = buffers_at + 4 * node_size;
  if (node_size > 0xFFFF || buffers_at + 3 * node_size > 0xFFFF) return false;
  if (work.size() * 2 < static_cast<size_t>(end)) return false;
  uint8_t* w = Bytes(work);
  w[kUnusedByte] = 0;
  size_t copied = std::min(name.size(), static_cast<size_t>(kNameLimit));
  std::memcpy(w + kNameField, name.data(), copied);
  w[kNameField + copied] = 0;
  Put16(w + kHandleField, -1);
  Put16(w + kNodeSizeField, node_size);
  Put16(w + kHeightField, H);
  Put16(w + kDepthField, 0);
  Put16(w + kPosKey, key_at);
  Put16(w + kPosPath, path_at);
  const int fields[] = {kPosBuffer1, kPosBuffer2, kPosBuffer3, kPosRootCache};
  for (int i = 0; i < 4; ++i) {
    int at = buffers_at + i * node_size;
    Put16(w + fields[i], at);
    Put32(w + at + kNodeOwnOffset, 0);
  }
  for (int mark : {kMissedMark, kClimbedMark, kHeaderDirtyMark, kNodeDirtyMark}) w[mark] = 0;
  uint8_t* header = w + kHeaderImage;
  Put32(header + kHeaderEndOfFileOffset, kIndexHeaderSize);
  Put32(header + kHeaderRootOffset, 0);
  Put32(header + kHeaderFreeChainOffset, 0);
  Put16(header + kHeaderKeyLengthOffset, K);
  Put16(header + kHeaderOrderOffset, N);
  return true;
}

// Keeps an opened handle in its 16-bit slot; false (the handle closed) when it
// does not fit.
bool KeepHandle(IndexWorkArea& work, DosHandle handle) {
  if (handle < 0 || handle > INT16_MAX) {
    DosClose(handle);
    return false;
  }
  Put16(Bytes(work) + kHandleField, handle);
  return true;
}

// Reads the header of an opened index into the work area: 0, or 4 (the file
// then closed) when it is no index for this layout.
int16_t LoadHeader(IndexWorkArea& work, DosHandle handle, int K, int N) {
  uint8_t* header = Bytes(work) + kHeaderImage;
  uint32_t got = 0;
  bool read =
      DosReadAt(handle, 0, header, kIndexHeaderSize, got) == kDosOk && got == kIndexHeaderSize;
  // The buffers are laid out for the caller's K and N: a file made with
  // others would be read past them.
  if (!read || Get16(header + kHeaderKeyLengthOffset) != K ||
      Get16(header + kHeaderOrderOffset) != N) {
    DosClose(handle);
    Put16(Bytes(work) + kHandleField, -1);
    return kIndexInvalid;
  }
  DosEnableMappedReads(handle);
  return kIndexOk;
}

// Creates a new index holding its 16-byte header from the moment it appears, so
// that another program creating or opening the same index at the same moment
// never sees it empty, and never truncates what the other one made.
int16_t CreateIndexFile(const std::string& name, DosShare share, IndexWorkArea& work, int K,
                        int N) {
  std::string header(reinterpret_cast<const char*>(Bytes(work) + kHeaderImage), kIndexHeaderSize);
  DosHandle handle = kNoHandle;
  bool header_failed = false;
  int16_t error = DosCreateNew(name, share, header, handle, header_failed);
  if (error == kDosFileExists) {
    // Another program made it first: open what it made.
    if (DosOpen(name, DosAccess::kReadWrite, share, handle) != kDosOk) return kIndexCannotOpen;
    return KeepHandle(work, handle) ? LoadHeader(work, handle, K, N) : kIndexCannotOpen;
  }
  if (header_failed) return kIndexWriteError;
  if (error != kDosOk || !KeepHandle(work, handle)) return kIndexCannotOpen;
  DosEnableMappedReads(handle);
  // A record of an operation left on an index that is gone belongs to no index
  // now: the next writer must not make its writes on this new one.
  KillFile(IndexJournalName(name));
  return kIndexOk;
}

}  // namespace

void IndexOpen(const std::string& name, int16_t K, int16_t N, int16_t H, IndexWorkArea& work,
               int16_t& status) {
  if (!LayOutWorkArea(name, K, N, H, work)) {
    status = kIndexInvalid;
    return;
  }
  int16_t major = 0;
  int16_t minor = 0;
  DosVersion(major, minor);
  DosShare share = major >= 3 ? DosShare::kDenyNone : DosShare::kCompat;
  DosHandle handle = kNoHandle;
  int16_t error = DosOpen(name, DosAccess::kReadWrite, share, handle);
  if (error == kDosOk) {
    status = KeepHandle(work, handle) ? LoadHeader(work, handle, K, N) : kIndexCannotOpen;
    return;
  }
  if (error != kDosFileNotFound) {
    status = kIndexCannotOpen;
    return;
  }
  status = CreateIndexFile(name, share, work, K, N);
}

void IndexClose(IndexWorkArea& work, int16_t& status) {
  Tree t;
  if (!ViewTree(work, t) || Handle(t) < 0) {
    status = kIndexCloseFailed;
    return;
  }
  DosHandle handle = Handle(t);
  Put16(t.w + kHandleField, -1);  // a second close must not close another file
  JournalClose(handle);
  status = DosClose(handle) == kDosOk ? kIndexOk : kIndexCloseFailed;
}

DosHandle IndexFileHandle(const IndexWorkArea& work) {
  if (work.size() * sizeof(work[0]) < static_cast<size_t>(kHandleField) + 2) return kNoHandle;
  const auto* bytes = reinterpret_cast<const uint8_t*>(work.data());
  return GetSigned16(bytes + kHandleField);
}

void IndexRefreshRoot(IndexWorkArea& work, int16_t& status) {
  Tree t;
  if (!ViewTree(work, t) || Handle(t) < 0) {
    status = kIndexInvalid;
    return;
  }
  uint8_t field[4];
  uint32_t got = 0;
  if (DosReadAt(Handle(t), kHeaderRootOffset, field, sizeof field, got) != kDosOk ||
      got != sizeof field) {
    status = kIndexIoError;
    return;
  }
  uint32_t root = Get32(field);
  if (root != RootOffset(t)) {
    SetRootOffset(t, root);
    SetOwnOffset(RootCache(t), 0);  // the cache held the old root
  }
  status = kIndexOk;
}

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

void IndexInsert(const std::string& key, IndexWorkArea& work, int32_t& data, int16_t& status) {
  SafePointScope whole;  // a polite signal waits until every write of the insert is made
  Tree t;
  if (!ViewTree(work, t)) {
    status = kIndexInvalid;
    return;
  }
  status = Descend(t, key, kBlank, t.key_length);
  if (status == kIndexOk) {
    data = static_cast<int32_t>(EntryData(t, CursorEntry(t)));
    status = kIndexPresent;
    return;
  }
  if (status != kIndexAbsent) return;
  Put32(t.w + kPendingDataField, static_cast<uint32_t>(data));
  Put32(t.w + kPendingRightField, 0);
  Put32(t.w + kPendingLeftField, 0);
  if (!BeginPlan(t)) {
    status = kIndexIoError;
    return;
  }
  status = FinishPlan(t, InsertPending(t), true);
}

namespace {

// The forward walks' first step: the cursor of the work area moved on (its
// status), or 1 for a work area that was never opened.
int16_t ViewAndStepForward(IndexWorkArea& work, Tree& t) {
  if (!ViewTree(work, t)) return kIndexAbsent;
  return StepForward(t);
}

}  // namespace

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

namespace {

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

void IndexDelete(const std::string& key, IndexWorkArea& work, int32_t& data, int16_t& status) {
  SafePointScope whole;  // a polite signal waits until every write of the deletion is made
  Tree t;
  if (!ViewTree(work, t) || Descend(t, key, kBlank, t.key_length) != kIndexOk) {
    status = kIndexAbsent;
    return;
  }
  uint8_t* found = CursorEntry(t);
  data = static_cast<int32_t>(EntryData(t, found));
  status = kIndexIoError;
  if (!BeginPlan(t)) return;
  status = FinishPlan(t, RemoveFound(t), false);
}
