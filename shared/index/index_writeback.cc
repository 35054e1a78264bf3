// Write-back (index.h): the nodes a writer that holds its index alone changes
// wait in memory, with nodes it read, within a bound; a flush puts the changed
// ones in the file together, recorded beside the index first as one operation
// (index_journal.h).
//
// A held node is one slot: its image (the bytes writing through would have
// put in the file, insignificant slots and all) and three marks. Changed: the
// file holds an older image. Fresh: the file as last flushed cannot reach it
// (it was appended since, or taken off the free chain as flushed), so it may
// be written before anything names it. Released: it was last written as a node
// put on the free chain.
#include <algorithm>
#include <memory>

#include "dosserv_safe.h"
#include "index_internal.h"
#include "safepoint.h"

namespace index_internal {

namespace {

struct Slot {
  uint32_t offset = 0;  // 0: the slot is free
  bool changed = false;
  bool fresh = false;
  bool released = false;
};

// Node images live in chunks that never move, so a pointer to one stays good
// until its slot is let go.
constexpr size_t kSlotsPerChunk = 64;

// A flush's index writes: runs of nodes that lie one after another go in one
// write of up to this much (held in memory beside the nodes for the flush).
constexpr size_t kRunBytes = 64 * 1024;

// The runs of one group that go to the services layer in one call: a group
// holds up to the whole bound, and copying it whole doubled a build's memory.
constexpr size_t kGroupCallBytes = 256 * 1024;

// When the bound is reached, nodes are let go a sixteenth of it at a time:
// the fewer are let go, the more of the next reads find their node held.
uint64_t RoomMade(uint64_t bound) { return bound - bound / 16; }

}  // namespace

struct WriteBack {
  DosHandle handle = kNoHandle;
  size_t node_size = 0;
  uint64_t bound = 0;
  uint64_t generation = 0;
  uint8_t flushed_header[kIndexHeaderSize] = {};  // the header as the file holds it
  std::vector<std::unique_ptr<uint8_t[]>> chunks;
  std::vector<Slot> slots;
  std::vector<uint32_t> free_slots;
  std::vector<uint32_t> slot_of;  // by node number: its slot + 1, 0 when not held
  size_t held = 0;                // slots in use
  size_t changed = 0;             // of them changed
  size_t hand = 0;                // where the last letting-go stopped
};

namespace {

std::vector<std::unique_ptr<WriteBack>> write_backs;

uint8_t* Image(WriteBack& back, size_t slot) {
  return back.chunks[slot / kSlotsPerChunk].get() + (slot % kSlotsPerChunk) * back.node_size;
}

// The memory the write-back holds: the images of the slots in use and the
// tables.
uint64_t HeldBytes(const WriteBack& back) {
  return back.held * back.node_size + back.slots.size() * sizeof(Slot) +
         back.slot_of.size() * sizeof(uint32_t);
}

// The node number of a node offset, or -1 when no node starts there.
int64_t NodeNumber(const WriteBack& back, uint32_t offset) {
  if (offset < kIndexHeaderSize || (offset - kIndexHeaderSize) % back.node_size != 0) return -1;
  return (offset - kIndexHeaderSize) / back.node_size;
}

// The slot holding the node at offset, or -1.
int64_t SlotOf(const WriteBack& back, uint32_t offset) {
  int64_t number = NodeNumber(back, offset);
  if (number < 0 || static_cast<uint64_t>(number) >= back.slot_of.size()) return -1;
  return static_cast<int64_t>(back.slot_of[static_cast<size_t>(number)]) - 1;
}

void LetGo(WriteBack& back, size_t slot) {
  Slot& s = back.slots[slot];
  back.slot_of[static_cast<size_t>(NodeNumber(back, s.offset))] = 0;
  s = Slot();
  back.free_slots.push_back(static_cast<uint32_t>(slot));
  back.held -= 1;
}

// Lets go of unchanged nodes, leaves first (the levels above them are few and
// read by every descent), until the memory held is at most target.
void LetGoUnchanged(WriteBack& back, uint64_t target) {
  for (bool leaves : {true, false}) {
    if (back.held == back.changed) return;  // nothing unchanged to let go
    size_t count = back.slots.size();
    for (size_t step = 0; step < count && HeldBytes(back) > target; ++step) {
      size_t slot = (back.hand + step) % count;
      const Slot& s = back.slots[slot];
      if (s.offset == 0 || s.changed) continue;
      if (leaves && Leftmost(Image(back, slot)) != 0) continue;
      LetGo(back, slot);
      back.hand = slot + 1;
    }
  }
}

// The slot for the node at offset: the one holding it, else a free one.
size_t TakeSlot(WriteBack& back, uint32_t offset) {
  int64_t held = SlotOf(back, offset);
  if (held >= 0) return static_cast<size_t>(held);
  size_t slot = 0;
  if (!back.free_slots.empty()) {
    slot = back.free_slots.back();
    back.free_slots.pop_back();
  } else {
    slot = back.slots.size();
    if (slot % kSlotsPerChunk == 0) {
      back.chunks.push_back(
          std::make_unique_for_overwrite<uint8_t[]>(kSlotsPerChunk * back.node_size));
    }
    back.slots.emplace_back();
  }
  auto number = static_cast<size_t>(NodeNumber(back, offset));
  if (number >= back.slot_of.size()) back.slot_of.resize(number + 1, 0);
  back.slot_of[number] = static_cast<uint32_t>(slot + 1);
  back.slots[slot].offset = offset;
  back.held += 1;
  return slot;
}

uint32_t FlushedEnd(const WriteBack& back) {
  return Get32(back.flushed_header + kHeaderEndOfFileOffset);
}

// A changed node's place in a flush: how far above the leaves it lies (0 for
// a leaf), found down its leftmost children.
int HeightOf(const Tree& t, WriteBack& back, const uint8_t* node) {
  int height = 0;
  uint32_t child = Leftmost(node);
  uint8_t fixed[kIndexNodeFixedSize];
  while (child != 0 && height < t.height) {
    int64_t slot = SlotOf(back, child);
    const uint8_t* below = slot >= 0 ? Image(back, static_cast<size_t>(slot)) : fixed;
    uint32_t got = 0;
    if (slot < 0 && (DosReadAt(back.handle, child, fixed, sizeof fixed, got) != kDosOk ||
                     got != sizeof fixed)) {
      break;
    }
    child = Leftmost(below);
    ++height;
  }
  return height;
}

// One write of a flush: a held node's slot, or one of the header images.
constexpr uint32_t kHeaderWrite = 0xFFFFFFF0u;

struct FlushPlan : JournalWriteList {
  WriteBack* back = nullptr;
  std::vector<uint32_t> order;  // slots, or kHeaderWrite + a header's number
  uint8_t headers[3][kIndexHeaderSize] = {};
  // Where each group of writes that may go in any order among themselves
  // ends in order: the fresh nodes, the changed nodes of one level, the nodes
  // put on the free chain (a header is a group of its own).
  std::vector<size_t> group_ends;

  size_t Count() const override { return order.size(); }
  JournalWrite At(size_t i) const override {
    uint32_t item = order[i];
    if (item >= kHeaderWrite) return {0, kIndexHeaderSize, headers[item - kHeaderWrite], nullptr};
    return {back->slots[item].offset, static_cast<uint32_t>(back->node_size), Image(*back, item),
            nullptr};
  }
};

bool SameHeader(const uint8_t* a, const uint8_t* b) {
  return std::memcmp(a, b, kIndexHeaderSize) == 0;
}

// The writes of a flush, in the order that keeps the keys as flushed
// reachable: a header that takes the new nodes (with the old root), the fresh
// nodes, the header that names a new root, the changed nodes from the top
// level down, the nodes put on the free chain, and the final header.
void PlanFlush(const Tree& t, WriteBack& back, FlushPlan& flush) {
  flush.back = &back;
  std::vector<uint32_t> fresh, released;
  std::vector<std::pair<int, uint32_t>> old;  // height, slot
  for (size_t slot = 0; slot < back.slots.size(); ++slot) {
    const Slot& s = back.slots[slot];
    if (s.offset == 0 || !s.changed) continue;
    auto n = static_cast<uint32_t>(slot);
    if (s.fresh) {
      fresh.push_back(n);
    } else if (s.released) {
      released.push_back(n);
    } else {
      old.emplace_back(HeightOf(t, back, Image(back, slot)), n);
    }
  }
  auto by_offset = [&](uint32_t a, uint32_t b) {
    return back.slots[a].offset < back.slots[b].offset;
  };
  std::sort(fresh.begin(), fresh.end(), by_offset);
  std::sort(released.begin(), released.end(), by_offset);
  std::sort(old.begin(), old.end(), [&](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : by_offset(a.second, b.second);
  });

  const uint8_t* before = back.flushed_header;
  const uint8_t* final_header = Header(t);
  uint8_t* taking = flush.headers[0];
  uint8_t* rooted = flush.headers[1];
  std::memcpy(flush.headers[2], final_header, kIndexHeaderSize);
  std::memcpy(taking, final_header, kIndexHeaderSize);
  Put32(taking + kHeaderRootOffset, Get32(before + kHeaderRootOffset));
  std::memcpy(rooted, final_header, kIndexHeaderSize);
  if (!released.empty()) {
    // Nodes put on the free chain join it only once nothing names them.
    Put32(taking + kHeaderFreeChainOffset, Get32(before + kHeaderFreeChainOffset));
    Put32(rooted + kHeaderFreeChainOffset, Get32(before + kHeaderFreeChainOffset));
  }
  const uint8_t* last = before;
  auto header = [&](int number) {
    if (SameHeader(flush.headers[number], last)) return;
    flush.order.push_back(kHeaderWrite + static_cast<uint32_t>(number));
    last = flush.headers[number];
  };
  auto end_group = [&] { flush.group_ends.push_back(flush.order.size()); };
  header(0);
  flush.order.insert(flush.order.end(), fresh.begin(), fresh.end());
  end_group();
  header(1);
  for (size_t i = 0; i < old.size(); ++i) {
    if (i > 0 && old[i].first != old[i - 1].first) end_group();
    flush.order.push_back(old[i].second);
  }
  end_group();
  flush.order.insert(flush.order.end(), released.begin(), released.end());
  end_group();
  header(2);
}

// Makes the flush's writes, in the plan's order but for the nodes of one
// group, which go to the services layer together (it may write them in any
// order, and on a network file system join those that lie close together):
// the nodes that lie one after another in one write each, a header alone.
bool WriteFlush(WriteBack& back, const FlushPlan& flush) {
  std::vector<std::vector<uint8_t>> runs;
  std::vector<uint64_t> run_at;
  size_t runs_bytes = 0;
  auto write_group = [&] {
    std::vector<DosBytes> pieces;
    for (size_t r = 0; r < runs.size(); ++r) {
      pieces.push_back({static_cast<uint32_t>(run_at[r]), runs[r].data(),
                        static_cast<uint32_t>(runs[r].size())});
    }
    bool made = pieces.empty() || DosWriteAtMany(back.handle, pieces.data(), pieces.size()) == 0;
    runs.clear();
    run_at.clear();
    runs_bytes = 0;
    return made;
  };
  size_t group = 0;
  for (size_t i = 0; i < flush.Count(); ++i) {
    for (; group < flush.group_ends.size() && flush.group_ends[group] <= i; ++group) {
      if (!write_group()) return false;
    }
    JournalWrite write = flush.At(i);
    if (write.offset == 0) {  // a header goes alone, between the groups
      uint32_t written = 0;
      if (!write_group() || DosWriteAt(back.handle, 0, write.bytes, write.length, written) != 0 ||
          written != write.length) {
        return false;
      }
      continue;
    }
    bool joins = !runs.empty() && run_at.back() + runs.back().size() == write.offset &&
                 runs.back().size() + write.length <= kRunBytes;
    // The nodes of a group may go in any order: a group too large for one
    // call goes in several, one after another.
    if (!joins && runs_bytes + write.length > kGroupCallBytes && !write_group()) return false;
    if (!joins) {
      runs.emplace_back();
      run_at.push_back(write.offset);
    }
    runs.back().insert(runs.back().end(), write.bytes, write.bytes + write.length);
    runs_bytes += write.length;
  }
  return write_group();
}

}  // namespace

WriteBack* WriteBackOf(const Tree& t) {
  if (write_backs.empty()) return nullptr;
  DosHandle handle = Handle(t);
  for (const auto& back : write_backs) {
    if (back->handle == handle) return back.get();
  }
  return nullptr;
}

uint8_t* HeldNode(WriteBack& back, uint32_t offset) {
  int64_t slot = SlotOf(back, offset);
  return slot >= 0 ? Image(back, static_cast<size_t>(slot)) : nullptr;
}

void KeepReadNode(const Tree& t, WriteBack& back, uint32_t offset, const uint8_t* node) {
  if (NodeNumber(back, offset) < 0 || !KeysAscend(t, node)) return;
  if (HeldBytes(back) + back.node_size > back.bound) LetGoUnchanged(back, RoomMade(back.bound));
  if (HeldBytes(back) + back.node_size > back.bound) return;  // changed nodes fill it
  size_t slot = TakeSlot(back, offset);
  std::memcpy(Image(back, slot), node, back.node_size);
}

int16_t TakePlannedWrites(const Tree& t, WriteBack& back) {
  uint32_t flushed_end = FlushedEnd(back);
  for (const PlannedWrite& write : plan.writes) {
    if (write.role == WriteRole::kHeader) continue;  // the work area's header is the index's
    size_t slot = TakeSlot(back, write.offset);
    Slot& s = back.slots[slot];
    // A node the file as flushed cannot reach: appended since, or taken off
    // the free chain as flushed (a node that was in the tree then, put on the
    // free chain since and taken again, stays reachable there).
    bool taken = PlanAllocated(write.offset) || write.offset >= flushed_end;
    s.fresh = s.changed ? s.fresh || write.offset >= flushed_end : taken;
    s.released = write.role == WriteRole::kReleased;
    if (!s.changed) back.changed += 1;
    s.changed = true;
    std::memcpy(Image(back, slot), plan.images.data() + write.at, back.node_size);
  }
  if (HeldBytes(back) <= back.bound) return kIndexOk;
  LetGoUnchanged(back, RoomMade(back.bound));
  if (HeldBytes(back) <= back.bound) return kIndexOk;
  if (!FlushWaiting(t, back)) return kIndexIoError;
  LetGoUnchanged(back, RoomMade(back.bound));
  return kIndexOk;
}

bool FlushWaiting(const Tree& t, WriteBack& back) {
  if (JournalPending(back.handle)) return false;  // a flush's writes failed: nothing more
  if (back.changed == 0 && SameHeader(Header(t), back.flushed_header)) {
    back.generation += 1;
    return true;
  }
  SafePointScope whole;  // a polite signal waits until the flush is made
  FlushPlan flush;
  PlanFlush(t, back, flush);
  if (!JournalBeginFlush(back.handle, reinterpret_cast<const char*>(t.w + kNameField),
                         back.flushed_header, flush)) {
    return false;  // nothing written: the flush may be tried again
  }
  // A write that fails leaves the record in progress, for the next writer.
  if (!WriteFlush(back, flush)) return false;
  JournalEnd(back.handle);
  for (uint32_t item : flush.order) {
    if (item >= kHeaderWrite) continue;
    Slot& s = back.slots[item];
    s.changed = s.fresh = s.released = false;
  }
  back.changed = 0;
  std::memcpy(back.flushed_header, Header(t), kIndexHeaderSize);
  back.generation += 1;
  return true;
}

void EndWriteBack(DosHandle handle) {
  std::erase_if(write_backs, [&](const auto& back) { return back->handle == handle; });
}

}  // namespace index_internal

using index_internal::EndWriteBack;
using index_internal::FlushWaiting;
using index_internal::Handle;
using index_internal::Header;
using index_internal::Tree;
using index_internal::ViewTree;
using index_internal::WriteBack;
using index_internal::WriteBackOf;

void IndexWriteBack(IndexWorkArea& work, uint64_t bound_bytes, int16_t& status) {
  Tree t;
  if (!ViewTree(work, t) || Handle(t) < 0) {
    status = kIndexInvalid;
    return;
  }
  bound_bytes = std::min(bound_bytes, kIndexLargestWriteBack);
  WriteBack* back = WriteBackOf(t);
  status = kIndexOk;
  if (bound_bytes == 0) {
    if (back == nullptr) return;
    if (!FlushWaiting(t, *back)) {
      status = kIndexIoError;
      return;
    }
    EndWriteBack(Handle(t));
    return;
  }
  if (back == nullptr) {
    auto made = std::make_unique<WriteBack>();
    made->handle = Handle(t);
    made->node_size = static_cast<size_t>(t.node_size);
    // Between operations the work area's header is the one the file holds.
    std::memcpy(made->flushed_header, Header(t), kIndexHeaderSize);
    back = made.get();
    index_internal::write_backs.push_back(std::move(made));
  }
  back->bound = bound_bytes;
  if (index_internal::HeldBytes(*back) > bound_bytes) {
    index_internal::LetGoUnchanged(*back, bound_bytes);
    if (index_internal::HeldBytes(*back) > bound_bytes && !FlushWaiting(t, *back)) {
      status = kIndexIoError;
      return;
    }
    index_internal::LetGoUnchanged(*back, index_internal::RoomMade(bound_bytes));
  }
}

void IndexFlush(IndexWorkArea& work, int16_t& status) {
  Tree t;
  if (!ViewTree(work, t) || Handle(t) < 0) {
    status = kIndexInvalid;
    return;
  }
  WriteBack* back = WriteBackOf(t);
  status = back == nullptr || FlushWaiting(t, *back) ? kIndexOk : kIndexIoError;
}

uint64_t IndexFlushGeneration(const IndexWorkArea& work) {
  DosHandle handle = IndexFileHandle(work);
  for (const auto& back : index_internal::write_backs) {
    if (handle >= 0 && back->handle == handle) return back->generation;
  }
  return 0;
}
