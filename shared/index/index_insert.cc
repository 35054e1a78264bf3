// Insertion: the pending entry carried up the cursor until a node takes it,
// splitting full nodes on the way.
#include "index_internal.h"

namespace index_internal {

namespace {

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

}  // namespace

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

}  // namespace index_internal
