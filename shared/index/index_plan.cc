// An operation's writes: gathered in memory while it runs (the plan), then put
// in an order that keeps every key reachable between any two of them, recorded
// beside the index, and made.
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

}  // namespace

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

}  // namespace index_internal
