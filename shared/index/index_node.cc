// Reading and writing nodes: every node read is checked before it is used;
// while an operation is planned its writes go to the plan. Taking a node (from
// the free chain or the end of the file) and releasing one.
#include "index_internal.h"

namespace index_internal {

namespace {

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

}  // namespace

// Keeps the node as the file holds it before the running operation changes it
// (for the check that its keys ascend, and for the operation's record). A node
// that write-back holds needs none: it was checked when it came in, or this
// program wrote it.
void NoteBefore(const Tree& t, WriteBack* back, uint32_t offset, const uint8_t* node) {
  if (!plan.active || (back != nullptr && HeldNode(*back, offset) != nullptr)) return;
  NoteNodeBefore(t, offset, node);
}

// Reads the node at offset into node buffer 1: from the root cache when it is
// the current root and the cache holds it, else from the file (or, for a node
// the running operation wrote, from its plan; with write-back on, from the
// nodes it holds: the file lags behind them). While an operation runs, a node
// read as the file holds it is kept as it was before the operation.
bool ReadNode(const Tree& t, uint32_t offset) {
  uint8_t* buffer = Buffer1(t);
  Put32(t.w + kNodeInHandField, offset);
  WriteBack* back = WriteBackOf(t);
  if (RootCacheHolds(t, offset)) {
    std::memcpy(buffer, RootCache(t), static_cast<size_t>(t.node_size));
    if (PlannedImage(offset) == nullptr) NoteBefore(t, back, offset, buffer);
    return true;
  }
  if (offset < kIndexHeaderSize) return false;
  uint32_t size = static_cast<uint32_t>(t.node_size);
  if (const uint8_t* planned = PlannedImage(offset)) {
    std::memcpy(buffer, planned, size);
    return NodeIsSound(t, buffer, offset);
  }
  if (const uint8_t* held = back != nullptr ? HeldNode(*back, offset) : nullptr) {
    std::memcpy(buffer, held, size);
    return true;
  }
  uint32_t got = 0;
  if (DosReadAt(Handle(t), offset, buffer, size, got) != kDosOk || got != size) return false;
  if (!NodeIsSound(t, buffer, offset)) return false;
  if (back != nullptr) KeepReadNode(t, *back, offset, buffer);
  NoteBefore(t, back, offset, buffer);
  return true;
}

// Puts a whole node at its own offset into the running operation's plan (the
// engine writes nothing outside one); a node of the current root is copied into
// the root cache first.
bool WriteNode(const Tree& t, const uint8_t* node) {
  uint32_t offset = OwnOffset(node);
  if (offset < kIndexHeaderSize || !plan.active) return false;  // never over the header
  uint8_t* cache = RootCache(t);
  if (offset == RootOffset(t) && cache != node) {
    std::memcpy(cache, node, static_cast<size_t>(t.node_size));
  }
  AddToPlan(offset, plan.releasing ? WriteRole::kReleased : WriteRole::kNode, node,
            static_cast<uint32_t>(t.node_size));
  return true;
}

namespace {

bool WriteHeader(const Tree& t) {
  if (!plan.active) return false;
  AddToPlan(0, WriteRole::kHeader, Header(t), kIndexHeaderSize);
  return true;
}

}  // namespace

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

}  // namespace index_internal
