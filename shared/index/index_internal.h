// Pieces of the index engine shared between its own files; nothing outside the
// engine includes this.
//   index.cc          the work area, opening and closing, the changing operations
//   index_node.cc     reading and writing nodes, taking and releasing them
//   index_search.cc   searching, the descent, the cursor's walks, the look-ups
//   index_insert.cc   putting an entry in, splitting full nodes
//   index_delete.cc   taking an entry out, rebalancing
//   index_plan.cc     an operation's writes: planned, recorded, made in a safe order
//   index_journal.cc  the record of an operation in progress, beside the index
//   index_writeback.cc  changed nodes waiting in memory until a flush
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "coding.h"
#include "dosserv.h"
#include "index.h"
#include "index_journal.h"

namespace index_internal {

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
// bytes whatever the order. Every node the operation reads from the file is
// kept as it was (its image before), so that a write cut short can be undone.
enum class WriteRole : uint8_t { kNode, kReleased, kHeader };

struct PlannedWrite {
  uint32_t offset;
  WriteRole role;
  size_t at;  // of its image in Plan::images
  uint32_t length;
};

struct NodeBefore {
  uint32_t offset;
  size_t at;  // of its image in Plan::before_images
};

struct Plan {
  bool active = false;
  bool releasing = false;  // node writes are of nodes put on the free chain
  uint8_t header_before[kIndexHeaderSize] = {};
  std::vector<uint8_t> images;
  std::vector<PlannedWrite> writes;
  std::vector<uint8_t> before_images;
  std::vector<NodeBefore> befores;  // the nodes as the file held them, each once
  std::vector<uint32_t> allocated;  // nodes this operation took
  std::vector<JournalWrite> order;  // the writes as they go to the file
};

// The engine runs one operation at a time (a program of this system has one
// thread): the plan lives only while one runs. Its buffers are kept, so that
// operations after the first allocate nothing.
extern Plan plan;

inline uint16_t Get16(const uint8_t* p) { return DecodeFixed16(p); }
inline int16_t GetSigned16(const uint8_t* p) { return static_cast<int16_t>(DecodeFixed16(p)); }
inline uint32_t Get32(const uint8_t* p) { return DecodeFixed32(p); }
inline void Put16(uint8_t* p, int value) { EncodeFixed16(p, static_cast<uint16_t>(value)); }
inline void Put32(uint8_t* p, uint32_t value) { EncodeFixed32(p, value); }

inline uint8_t* Bytes(IndexWorkArea& work) { return reinterpret_cast<uint8_t*>(work.data()); }

// Field access.

inline uint8_t* At(const Tree& t, int position_field) { return t.w + Get16(t.w + position_field); }
inline uint8_t* Buffer1(const Tree& t) { return At(t, kPosBuffer1); }
inline uint8_t* Buffer2(const Tree& t) { return At(t, kPosBuffer2); }
inline uint8_t* Buffer3(const Tree& t) { return At(t, kPosBuffer3); }
inline uint8_t* RootCache(const Tree& t) { return At(t, kPosRootCache); }
inline uint8_t* KeyBuffer(const Tree& t) { return At(t, kPosKey); }

// The roles of two buffers are exchanged by exchanging their positions.
inline void SwapBuffers(const Tree& t, int field_a, int field_b) {
  uint16_t a = Get16(t.w + field_a);
  Put16(t.w + field_a, Get16(t.w + field_b));
  Put16(t.w + field_b, a);
}

inline uint8_t* Header(const Tree& t) { return t.w + kHeaderImage; }
inline uint32_t RootOffset(const Tree& t) { return Get32(Header(t) + kHeaderRootOffset); }
inline void SetRootOffset(const Tree& t, uint32_t offset) {
  Put32(Header(t) + kHeaderRootOffset, offset);
}
inline uint32_t EndOfFile(const Tree& t) { return Get32(Header(t) + kHeaderEndOfFileOffset); }
inline DosHandle Handle(const Tree& t) { return GetSigned16(t.w + kHandleField); }

inline void SetMark(const Tree& t, int mark, bool on) { t.w[mark] = on ? 1 : 0; }
inline bool Mark(const Tree& t, int mark) { return t.w[mark] != 0; }

inline uint32_t OwnOffset(const uint8_t* node) { return Get32(node + kNodeOwnOffset); }
inline uint32_t Leftmost(const uint8_t* node) { return Get32(node + kNodeLeftmostOffset); }
inline int Count(const uint8_t* node) { return Get16(node + kNodeCountOffset); }
inline void SetOwnOffset(uint8_t* node, uint32_t offset) { Put32(node + kNodeOwnOffset, offset); }
inline void SetLeftmost(uint8_t* node, uint32_t offset) {
  Put32(node + kNodeLeftmostOffset, offset);
}
inline void SetCount(uint8_t* node, int count) { Put16(node + kNodeCountOffset, count); }

inline uint8_t* Entry(const Tree& t, uint8_t* node, int slot) {
  return node + kNodeEntriesOffset + slot * t.entry_size;
}
inline uint32_t EntryData(const Tree& t, const uint8_t* entry) {
  return Get32(entry + EntryDataOffset(t.key_length));
}
inline uint32_t RightChild(const Tree& t, const uint8_t* entry) {
  return Get32(entry + EntryRightChildOffset(t.key_length));
}
inline void SetRightChild(const Tree& t, uint8_t* entry, uint32_t offset) {
  Put32(entry + EntryRightChildOffset(t.key_length), offset);
}
// Copies key and data, not the right child (which follows them).
inline void CopyKeyAndData(const Tree& t, uint8_t* to, const uint8_t* from) {
  std::memcpy(to, from, static_cast<size_t>(EntryRightChildOffset(t.key_length)));
}
// Moves count entries from slot `from` to slot `to` (the ranges may overlap).
inline void MoveEntries(const Tree& t, uint8_t* to_node, int to, uint8_t* from_node, int from,
                        int count) {
  if (count > 0) {
    std::memmove(Entry(t, to_node, to), Entry(t, from_node, from),
                 static_cast<size_t>(count) * static_cast<size_t>(t.entry_size));
  }
}

// The path stack: depth entries in use, entry depth - 1 on top.
inline int Depth(const Tree& t) { return GetSigned16(t.w + kDepthField); }
inline void SetDepth(const Tree& t, int depth) { Put16(t.w + kDepthField, depth); }
inline uint8_t* PathEntry(const Tree& t, int depth) {
  return At(t, kPosPath) + (depth - 1) * kPathEntrySize;
}
inline uint32_t PathOffset(const Tree& t, int depth) { return Get32(PathEntry(t, depth)); }
inline int PathSlot(const Tree& t, int depth) { return GetSigned16(PathEntry(t, depth) + 4); }
inline void SetPathSlot(const Tree& t, int depth, int slot) {
  Put16(PathEntry(t, depth) + 4, slot);
}

// Pushes a node offset with a slot; false (the tree is deeper than the path
// stack allows) when the depth would reach H. The cursor is then emptied.
inline bool Push(const Tree& t, uint32_t offset, int slot) {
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

// True when offset is the current root and the root cache holds it.
inline bool RootCacheHolds(const Tree& t, uint32_t offset) {
  return offset == RootOffset(t) && OwnOffset(RootCache(t)) == offset && offset != 0;
}

// ---------------------------------------------------------------------------
// Across the engine's files.

// index.cc
bool ViewTree(IndexWorkArea& work, Tree& t);

// index_node.cc
bool ReadNode(const Tree& t, uint32_t offset);
bool WriteNode(const Tree& t, const uint8_t* node);
bool Flush(const Tree& t);
bool Allocate(const Tree& t);
bool Release(const Tree& t);

// index_search.cc
int CompareKeys(const Tree& t, const uint8_t* a, const uint8_t* b);
bool SearchNode(const Tree& t, uint8_t* node, const uint8_t* key_bytes, int& slot);
int16_t Descend(const Tree& t, const std::string& key, char pad, int limit);
uint8_t* CursorEntry(const Tree& t);
int16_t StepForward(const Tree& t, bool node_in_hand = false);
bool KeysAscend(const Tree& t, const uint8_t* node);

// index_insert.cc
int16_t InsertPending(const Tree& t);

// index_delete.cc
int16_t RemoveFound(const Tree& t);

// index_plan.cc
const uint8_t* PlannedImage(uint32_t offset);
bool PlanAllocated(uint32_t offset);
void AddToPlan(uint32_t offset, WriteRole role, const uint8_t* bytes, uint32_t length);
void NoteNodeBefore(const Tree& t, uint32_t offset, const uint8_t* node);
bool BeginPlan(const Tree& t);
void DiscardPlan(const Tree& t);
int16_t FinishPlan(const Tree& t, int16_t status, bool inserting);

// index_writeback.cc: the write-back of an index, when it is on (index.h).
struct WriteBack;
// The write-back of the index open in t; null when it is off.
WriteBack* WriteBackOf(const Tree& t);
// The node that waits or is kept at offset, or null. Its image may be
// searched where it lies, but only changed through a plan.
uint8_t* HeldNode(WriteBack& back, uint32_t offset);
// Keeps a node just read from the file and found sound (room allowing, and
// when its keys ascend: a node that is kept is never checked again).
void KeepReadNode(const Tree& t, WriteBack& back, uint32_t offset, const uint8_t* node);
// Takes the finished plan's writes instead of writing them, and makes room
// (flushing when it must): 0, or 6 when a flush failed.
int16_t TakePlannedWrites(const Tree& t, WriteBack& back);
// Flushes every waiting change; false when the flush failed.
bool FlushWaiting(const Tree& t, WriteBack& back);
// Write-back ends for the index open on handle (nothing is flushed).
void EndWriteBack(DosHandle handle);

}  // namespace index_internal
