// An operation's writes: gathered in memory while it runs (the plan), then put
// in an order that keeps every key reachable between any two of them, recorded
// beside the index with the bytes they replace, and made; a write cut short is
// undone before the operation reports its failure.
#include <algorithm>

#include "index_internal.h"

namespace index_internal {

// The engine runs one operation at a time (a program of this system has one
// thread): the plan lives only while one runs. Its buffers are kept, so that
// operations after the first allocate nothing.
Plan plan;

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

// True when the running (or just finished) operation took the node at offset.
bool PlanAllocated(uint32_t offset) {
  return std::find(plan.allocated.begin(), plan.allocated.end(), offset) != plan.allocated.end();
}

namespace {

bool Allocated(uint32_t offset) { return PlanAllocated(offset); }

const uint8_t* NodeBeforeImage(uint32_t offset) {
  for (const NodeBefore& before : plan.befores) {
    if (before.offset == offset) return plan.before_images.data() + before.at;
  }
  return nullptr;
}

}  // namespace

// Keeps the node as the file holds it before the operation, the first time
// the operation reads it.
void NoteNodeBefore(const Tree& t, uint32_t offset, const uint8_t* node) {
  if (NodeBeforeImage(offset) != nullptr) return;
  size_t at = plan.before_images.size();
  plan.before_images.insert(plan.before_images.end(), node, node + t.node_size);
  plan.befores.push_back({offset, at});
}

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
  plan.before_images.clear();
  plan.befores.clear();
  plan.allocated.clear();
  // The descent left the node it ended in (the one the operation changes
  // first) in buffer 1, read before the plan began. Write-back checked the
  // nodes it holds when they came in.
  WriteBack* back = WriteBackOf(t);
  uint32_t first = Depth(t) > 0 ? PathOffset(t, Depth(t)) : 0;
  if (first != 0 && (back == nullptr || HeldNode(*back, first) == nullptr)) {
    NoteNodeBefore(t, first, Buffer1(t));
  }
  return true;
}

// Forgets the plan of an operation that writes nothing after all: the work
// area goes back to the file as it stands.
void DiscardPlan(const Tree& t) {
  plan.active = false;
  std::memcpy(Header(t), plan.header_before, kIndexHeaderSize);
  SetOwnOffset(RootCache(t), 0);
}

namespace {

bool SameHeader(const uint8_t* a, const uint8_t* b) {
  return std::memcmp(a, b, kIndexHeaderSize) == 0;
}

const uint8_t* FinalHeader() {
  for (auto it = plan.writes.rbegin(); it != plan.writes.rend(); ++it) {
    if (it->role == WriteRole::kHeader) return plan.images.data() + it->at;
  }
  return nullptr;
}

void Emit(const PlannedWrite& write) {
  plan.order.push_back({write.offset, write.length, plan.images.data() + write.at, nullptr});
}
void EmitHeader(const uint8_t* header) {
  plan.order.push_back({0, kIndexHeaderSize, header, nullptr});
}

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

// The nodes the operation changes are sound as read: their keys ascend. A
// node that fails (damaged by a write cut short before the operation's record
// could mend it, or by anything else) is never written on into.
bool ChangedNodesAreSound(const Tree& t) {
  for (const NodeBefore& before : plan.befores) {
    if (Allocated(before.offset)) continue;  // a free node holds no keys
    bool written = std::any_of(plan.writes.begin(), plan.writes.end(), [&](const PlannedWrite& w) {
      return w.offset == before.offset && w.role != WriteRole::kHeader;
    });
    if (written && !KeysAscend(t, plan.before_images.data() + before.at)) return false;
  }
  return true;
}

// Gives every write inside the index's old end of file the bytes it replaces:
// the header before, or the node as the operation read it. False when such a
// node was never read (it is then read now; a failed read fails the plan).
bool FindBytesReplaced(const Tree& t) {
  uint32_t old_end = Get32(plan.header_before + kHeaderEndOfFileOffset);
  for (const JournalWrite& write : plan.order) {
    if (write.offset == 0 || write.offset + write.length > old_end) continue;
    if (NodeBeforeImage(write.offset) != nullptr) continue;
    std::vector<uint8_t> node(write.length);
    uint32_t got = 0;
    if (DosReadAt(Handle(t), write.offset, node.data(), write.length, got) != kDosOk ||
        got != write.length) {
      return false;
    }
    NoteNodeBefore(t, write.offset, node.data());
  }
  for (JournalWrite& write : plan.order) {
    if (write.offset == 0) {
      write.before = plan.header_before;
    } else if (write.offset + write.length <= old_end) {
      write.before = NodeBeforeImage(write.offset);
    }
  }
  return true;
}

// Undoes the writes up to the one that failed, of which `made` bytes went: the
// bytes they replaced are put back, last first, and then the file is cut back
// to its old end when the operation appended to it. The undoing stops at the
// first write it cannot put back: what stands is then the operation's writes
// up to there, an order in which every key is still reachable, and the record
// makes the rest for the next writer. True when all of it is undone.
bool UndoWrites(DosHandle handle, size_t failed, uint32_t made) {
  bool appended = false;
  for (size_t i = failed + 1; i-- > 0;) {
    const JournalWrite& write = plan.order[i];
    uint32_t length = i == failed ? made : write.length;
    if (write.before == nullptr) {
      appended = true;
      continue;
    }
    uint32_t written = 0;
    if (length > 0 && (DosWriteAt(handle, write.offset, write.before, length, written) != kDosOk ||
                       written != length)) {
      return false;
    }
  }
  uint32_t old_end = Get32(plan.header_before + kHeaderEndOfFileOffset);
  return !appended || DosSetFileSize(handle, old_end) == kDosOk;
}

}  // namespace

// Ends the plan: a failed operation writes nothing; else its writes are
// recorded beside the index and go to the file in a safe order. A write that
// fails or goes part-way is undone at once; only when that fails too does the
// record stay in progress for the next writer, and nothing more is written.
int16_t FinishPlan(const Tree& t, int16_t status, bool inserting) {
  if (status != kIndexOk) {
    DiscardPlan(t);
    return status;
  }
  plan.active = false;
  if (!ChangedNodesAreSound(t)) {
    DiscardPlan(t);
    return inserting ? kIndexInvalid : kIndexIoError;
  }
  if (WriteBack* back = WriteBackOf(t)) return TakePlannedWrites(t, *back);
  plan.order.clear();
  uint8_t step[kIndexHeaderSize];
  if (inserting) {
    OrderInsert(step);
  } else {
    OrderDelete(step);
  }
  DosHandle handle = Handle(t);
  if (!FindBytesReplaced(t) ||
      !JournalBegin(handle, reinterpret_cast<const char*>(t.w + kNameField), plan.header_before,
                    plan.order.data(), static_cast<int>(plan.order.size()))) {
    DiscardPlan(t);
    return kIndexIoError;
  }
  for (size_t i = 0; i < plan.order.size(); ++i) {
    const JournalWrite& write = plan.order[i];
    uint32_t written = 0;
    if (DosWriteAt(handle, write.offset, write.bytes, write.length, written) != kDosOk ||
        written != write.length) {
      if (UndoWrites(handle, i, written)) JournalUndone(handle);
      DiscardPlan(t);
      return kIndexIoError;
    }
  }
  JournalEnd(handle);
  return kIndexOk;
}

}  // namespace index_internal
