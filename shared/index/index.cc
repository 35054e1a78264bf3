// The work area, opening and closing an index, and the operations that change
// it. The engine's other files: index_internal.h.
#include "index.h"

#include <algorithm>
#include <cstring>

#include "index_internal.h"
#include "safepoint.h"

namespace index_internal {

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

}  // namespace index_internal

using index_internal::BeginPlan;
using index_internal::Bytes;
using index_internal::CreateIndexFile;
using index_internal::CursorEntry;
using index_internal::Descend;
using index_internal::EndWriteBack;
using index_internal::EntryData;
using index_internal::FinishPlan;
using index_internal::FlushWaiting;
using index_internal::Get16;
using index_internal::Get32;
using index_internal::GetSigned16;
using index_internal::Handle;
using index_internal::Header;
using index_internal::InsertPending;
using index_internal::kBlank;
using index_internal::KeepHandle;
using index_internal::kFixedPartSize;
using index_internal::kHandleField;
using index_internal::kPendingDataField;
using index_internal::kPendingLeftField;
using index_internal::kPendingRightField;
using index_internal::LayOutWorkArea;
using index_internal::LoadHeader;
using index_internal::Put16;
using index_internal::Put32;
using index_internal::RemoveFound;
using index_internal::RootCache;
using index_internal::RootOffset;
using index_internal::SetOwnOffset;
using index_internal::SetRootOffset;
using index_internal::Tree;
using index_internal::ViewTree;
using index_internal::WriteBack;
using index_internal::WriteBackOf;

// ---------------------------------------------------------------------------
// The operations.

void IndexWorkSize(int16_t K, int16_t N, int16_t H, int16_t& words) {
  int node_size = IndexNodeSize(K, N);
  words = static_cast<int16_t>((kFixedPartSize + K + 6 * H + 4 * node_size + 1) / 2);
}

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
  bool flushed = true;
  if (WriteBack* back = WriteBackOf(t)) {
    flushed = FlushWaiting(t, *back);
    EndWriteBack(handle);
  }
  Put16(t.w + kHandleField, -1);  // a second close must not close another file
  JournalClose(handle);
  status = DosClose(handle) == kDosOk && flushed ? kIndexOk : kIndexCloseFailed;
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
  status = kIndexOk;
  if (WriteBackOf(t) != nullptr) return;  // held alone: the root is this program's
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

void IndexReloadHeader(IndexWorkArea& work, int16_t& status) {
  Tree t;
  if (!ViewTree(work, t) || Handle(t) < 0 || WriteBackOf(t) != nullptr) {
    status = kIndexInvalid;
    return;
  }
  // As at the open: a file shorter than a header, or one of another shape, is
  // no index for this work area.
  uint8_t header[kIndexHeaderSize];
  uint32_t got = 0;
  uint8_t* held = Header(t);
  if (DosReadAt(Handle(t), 0, header, sizeof header, got) != kDosOk || got != sizeof header ||
      Get16(header + kHeaderKeyLengthOffset) != Get16(held + kHeaderKeyLengthOffset) ||
      Get16(header + kHeaderOrderOffset) != Get16(held + kHeaderOrderOffset)) {
    status = kIndexInvalid;
    return;
  }
  std::memcpy(held, header, sizeof header);
  SetOwnOffset(RootCache(t), 0);
  status = kIndexOk;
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
