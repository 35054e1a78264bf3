// Deletion: an entry taken out of its leaf (an inner one replaced by its
// successor first), and the rebalancing that keeps every node but the root at
// least half full.
#include "index_internal.h"

namespace index_internal {

namespace {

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

}  // namespace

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

}  // namespace index_internal
