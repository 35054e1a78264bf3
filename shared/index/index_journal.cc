#include "index_journal.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "coding.h"
#include "dosserv_safe.h"
#include "fatal.h"
#include "index.h"
#include "safepoint.h"

namespace {

constexpr char kMagic[4] = {'K', 'I', 'V', 'J'};
constexpr int kStateField = 4;
constexpr int kBodyLengthField = 8;
constexpr int kCountField = 12;
constexpr int kChecksumField = 16;
constexpr int kIndexNumberField = 24;
constexpr int kHeadSize = 32;
constexpr uint32_t kInProgress = 1;
constexpr uint32_t kDone = 0;
constexpr int kWriteHeadSize = 4 + 4;  // offset, length
// The mapping of a record file grows in steps of this much: one step holds the
// record of any operation of this system's trees but the rarest deletions.
constexpr uint32_t kMappingStep = 64 * 1024;
// Far more than an operation of the deepest tree writes: a longer file is no
// record of this engine.
constexpr int64_t kLargestRecord = 64 << 20;

constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

}  // namespace

namespace {

// FNV-1a over 8-byte little-endian words, in four lanes (word i in lane i % 4,
// the last words padded with zeros) folded together with the length at the
// end: a record is stored before every operation, and four lanes let the
// processor multiply four words at a time. The bytes may come in pieces.
class BodyChecksum {
 public:
  void Add(const uint8_t* bytes, size_t length) {
    total_ += length;
    if (pending_ > 0) {
      size_t taken = std::min(length, kBlock - pending_);
      std::memcpy(block_ + pending_, bytes, taken);
      pending_ += taken;
      bytes += taken;
      length -= taken;
      if (pending_ < kBlock) return;
      Fold(block_);
      pending_ = 0;
    }
    for (; length >= kBlock; bytes += kBlock, length -= kBlock) Fold(bytes);
    std::memcpy(block_, bytes, length);
    pending_ = length;
  }
  uint64_t Finish() {
    std::memset(block_ + pending_, 0, kBlock - pending_);
    Fold(block_);
    uint64_t hash = lanes_[0];
    for (int lane = 1; lane < 4; ++lane) hash = (hash ^ lanes_[lane]) * kFnvPrime;
    return (hash ^ total_) * kFnvPrime;
  }

 private:
  static constexpr size_t kBlock = 32;
  void Fold(const uint8_t* block) {
    for (int lane = 0; lane < 4; ++lane) {
      lanes_[lane] = (lanes_[lane] ^ DecodeFixed64(block + 8 * lane)) * kFnvPrime;
    }
  }
  uint64_t lanes_[4] = {kFnvBasis, kFnvBasis ^ 1, kFnvBasis ^ 2, kFnvBasis ^ 3};
  uint8_t block_[kBlock] = {};
  size_t pending_ = 0;
  uint64_t total_ = 0;
};

}  // namespace

uint64_t JournalChecksum(const uint8_t* bytes, size_t length) {
  BodyChecksum checksum;
  checksum.Add(bytes, length);
  return checksum.Finish();
}

namespace {

void Put64(uint8_t* p, uint64_t value) {
  EncodeFixed32(p, static_cast<uint32_t>(value));
  EncodeFixed32(p + 4, static_cast<uint32_t>(value >> 32));
}

uint32_t EndOfFileIn(const uint8_t* header) {
  return DecodeFixed32(header + kHeaderEndOfFileOffset);
}

// Whether a write of the operation replaces bytes of the index: it lies inside
// the index's end of file before the operation.
bool ReplacesBytes(uint32_t offset, uint32_t length, const uint8_t* header_before) {
  return static_cast<uint64_t>(offset) + length <= EndOfFileIn(header_before);
}

bool WriteWhole(DosHandle handle, uint64_t offset, const uint8_t* bytes, uint32_t length) {
  uint32_t written = 0;
  return DosWriteAt(handle, offset, bytes, length, written) == kDosOk && written == length;
}

// ---------------------------------------------------------------------------
// The records of this program's open indexes.

// The open journals of this program, one per index handle that has written.
struct Journal {
  DosHandle index = kNoHandle;
  DosHandle file = kNoHandle;
  std::string name;
  uint64_t index_number = 0;
  bool mapped = false;       // stores go through a mapping of the file
  bool in_progress = false;  // the operation recorded last is neither made nor undone
};
std::vector<Journal> journals;

Journal* Find(DosHandle index_handle) {
  for (Journal& journal : journals) {
    if (journal.index == index_handle) return &journal;
  }
  return nullptr;
}

// The journal of the index, its file created at the first write: only where
// nothing stands, so that a link or a file someone put there is never written
// into (and a record another writer left in progress is never overwritten).
Journal* Open(DosHandle index_handle, const char* index_name) {
  if (Journal* journal = Find(index_handle)) return journal;
  Journal journal;
  journal.index = index_handle;
  journal.name = IndexJournalName(index_name);
  if (DosFileNumber(index_handle, journal.index_number) != kDosOk) return nullptr;
  int16_t error = DosCreateOwnFile(journal.name, journal.file);
  if (error == kDosFileExists) {
    WriteErrorLine("Not written, a file stands where the index's record goes", journal.name);
  }
  if (error != kDosOk) return nullptr;
  // A file system that cannot map it shared is written with a call per store.
  journal.mapped = DosMapWrites(journal.file, kMappingStep) == kDosOk;
  journals.push_back(journal);
  return &journals.back();
}

bool Store(const Journal& journal, uint32_t offset, const DosBytes* pieces, size_t count) {
  if (journal.mapped) return DosStoreMapped(journal.file, offset, pieces, count) == kDosOk;
  static std::vector<uint8_t> joined;
  joined.clear();
  for (size_t i = 0; i < count; ++i) {
    const auto* bytes = static_cast<const uint8_t*>(pieces[i].bytes);
    joined.insert(joined.end(), bytes, bytes + pieces[i].count);
  }
  return WriteWhole(journal.file, offset, joined.data(), static_cast<uint32_t>(joined.size()));
}

bool StoreState(const Journal& journal, uint32_t state) {
  uint8_t field[4];
  EncodeFixed32(field, state);
  const DosBytes piece{field, sizeof field};
  return Store(journal, kStateField, &piece, 1);
}

// The record of an operation as the pieces it is stored in, its state done:
// the head, then the body (the header before, each write's offset and length,
// the bytes it puts and those it replaces) taken from where they are. Kept
// between operations: no allocation per operation.
struct RecordPieces {
  uint8_t head[kHeadSize] = {};
  std::vector<uint8_t> write_heads;
  std::vector<DosBytes> pieces;
  uint32_t length = 0;
};
RecordPieces record;

bool LayOutRecord(uint64_t index_number, const uint8_t* header_before, const JournalWrite* writes,
                  int count) {
  record.write_heads.resize(static_cast<size_t>(count) * kWriteHeadSize);
  record.pieces.clear();
  record.pieces.push_back({record.head, kHeadSize});
  record.pieces.push_back({header_before, kIndexHeaderSize});
  for (int i = 0; i < count; ++i) {
    const JournalWrite& write = writes[i];
    uint8_t* write_head = record.write_heads.data() + static_cast<size_t>(i) * kWriteHeadSize;
    EncodeFixed32(write_head, write.offset);
    EncodeFixed32(write_head + 4, write.length);
    record.pieces.push_back({write_head, kWriteHeadSize});
    record.pieces.push_back({write.bytes, write.length});
    if (ReplacesBytes(write.offset, write.length, header_before)) {
      if (write.before == nullptr) return false;
      record.pieces.push_back({write.before, write.length});
    }
  }
  BodyChecksum checksum;
  uint64_t length = 0;
  for (size_t i = 1; i < record.pieces.size(); ++i) {
    checksum.Add(static_cast<const uint8_t*>(record.pieces[i].bytes), record.pieces[i].count);
    length += record.pieces[i].count;
  }
  if (kHeadSize + length > kLargestRecord) return false;
  uint8_t* head = record.head;
  std::memcpy(head, kMagic, sizeof kMagic);
  EncodeFixed32(head + kStateField, kDone);
  EncodeFixed32(head + kBodyLengthField, static_cast<uint32_t>(length));
  EncodeFixed32(head + kCountField, static_cast<uint32_t>(count));
  Put64(head + kChecksumField, checksum.Finish());
  Put64(head + kIndexNumberField, index_number);
  record.length = static_cast<uint32_t>(kHeadSize + length);
  return true;
}

// ---------------------------------------------------------------------------
// Reading a record back.

// A record read back from a file, its writes pointing into the file's bytes.
struct Recorded {
  uint64_t index_number = 0;
  const uint8_t* header_before = nullptr;
  std::vector<JournalWrite> writes;
};

// What stands under the record's name, and what becomes of it.
enum class Found {
  kNothing,   // no record in progress (none left, one done, a file left empty): removed
  kRecord,    // a record in progress: its writes are made again
  kSetAside,  // no record of this index's: renamed, never replayed
};

struct Verdict {
  Found found = Found::kNothing;
  const char* reason = "";  // why it is set aside
};

Verdict SetAside(const char* reason) { return {Found::kSetAside, reason}; }

bool AllZero(const std::vector<uint8_t>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// Parses the bytes of a record file: its writes, when it is whole and in
// progress. A program stopped before its first record leaves the file empty
// or all zeros (as its mapping was made).
Verdict ParseRecord(const std::vector<uint8_t>& bytes, Recorded& out) {
  if (bytes.size() < kHeadSize) return AllZero(bytes) ? Verdict{} : SetAside("no index record");
  const uint8_t* head = bytes.data();
  if (std::memcmp(head, kMagic, sizeof kMagic) != 0) {
    return AllZero(bytes) ? Verdict{} : SetAside("no index record");
  }
  uint32_t state = DecodeFixed32(head + kStateField);
  if (state == kDone) return Verdict{};
  uint64_t body_length = DecodeFixed32(head + kBodyLengthField);
  if (state != kInProgress || body_length < kIndexHeaderSize ||
      kHeadSize + body_length > bytes.size()) {
    return SetAside("a damaged record");
  }
  const uint8_t* body = head + kHeadSize;
  if (JournalChecksum(body, body_length) != DecodeFixed64(head + kChecksumField)) {
    return SetAside("a damaged record");
  }
  out.index_number = DecodeFixed64(head + kIndexNumberField);
  out.header_before = body;
  uint32_t count = DecodeFixed32(head + kCountField);
  uint64_t at = kIndexHeaderSize;
  for (uint32_t i = 0; i < count; ++i) {
    if (at + kWriteHeadSize > body_length) return SetAside("a damaged record");
    JournalWrite write{DecodeFixed32(body + at), DecodeFixed32(body + at + 4), nullptr, nullptr};
    at += kWriteHeadSize;
    bool replaces = ReplacesBytes(write.offset, write.length, out.header_before);
    if (at + write.length * (replaces ? 2ull : 1ull) > body_length) {
      return SetAside("a damaged record");
    }
    write.bytes = body + at;
    at += write.length;
    if (replaces) {
      write.before = body + at;
      at += write.length;
    }
    out.writes.push_back(write);
  }
  if (at != body_length) return SetAside("a damaged record");
  return {Found::kRecord, ""};
}

// The record file's bytes, when it is a file of this engine's to read: an
// ordinary file with one link, not too long.
Verdict ReadRecordFile(DosHandle file, std::vector<uint8_t>& bytes, bool& read) {
  int64_t size = 0;
  read = DosFileSize(file, size) == kDosOk && size >= 0;
  if (!read) return Verdict{};
  if (size > kLargestRecord) return SetAside("no index record");
  bytes.resize(static_cast<size_t>(size));
  uint32_t got = 0;
  read =
      DosReadAt(file, 0, bytes.data(), static_cast<uint32_t>(size), got) == kDosOk && got == size;
  return Verdict{};
}

// ---------------------------------------------------------------------------
// Whether a record in progress is one of this index, in the state it leaves.

// The index as the repair finds it.
struct IndexState {
  DosHandle handle = kNoHandle;
  uint64_t number = 0;
  int64_t size = 0;
  uint8_t header[kIndexHeaderSize] = {};
};

bool SameHeader(const uint8_t* a, const uint8_t* b) {
  return std::memcmp(a, b, kIndexHeaderSize) == 0;
}

bool SameShape(const uint8_t* a, const uint8_t* b) {
  return DecodeFixed16(a + kHeaderKeyLengthOffset) == DecodeFixed16(b + kHeaderKeyLengthOffset) &&
         DecodeFixed16(a + kHeaderOrderOffset) == DecodeFixed16(b + kHeaderOrderOffset);
}

// The header the index holds is one the operation started from or wrote.
bool HeaderIsTheOperations(const Recorded& recorded, const uint8_t* header) {
  if (SameHeader(header, recorded.header_before)) return true;
  for (const JournalWrite& write : recorded.writes) {
    if (write.offset == 0 && SameHeader(header, write.bytes)) return true;
  }
  return false;
}

// Every write is the header (of the same key length and order), or a whole
// node that names its own place, inside the index's old end of file or among
// the nodes the operation took from it: the ones right after it, as many as
// the header it wrote adds.
bool WritesFallInside(const Recorded& recorded) {
  const uint8_t* before = recorded.header_before;
  uint64_t key_length = DecodeFixed16(before + kHeaderKeyLengthOffset);
  uint64_t order = DecodeFixed16(before + kHeaderOrderOffset);
  if (key_length == 0 || order == 0) return false;
  // In 64 bits: a header's key length and order may be anything up to 65535.
  uint64_t node_size = kIndexNodeFixedSize + 2 * order * (key_length + kIndexEntryExtra);
  uint64_t old_end = EndOfFileIn(before);
  std::vector<uint32_t> taken;
  for (const JournalWrite& write : recorded.writes) {
    if (write.offset == 0) {
      if (write.length != kIndexHeaderSize || !SameShape(write.bytes, before)) return false;
      continue;
    }
    if (write.offset < kIndexHeaderSize || write.length != node_size ||
        (write.offset - kIndexHeaderSize) % node_size != 0 ||
        DecodeFixed32(write.bytes + kNodeOwnOffset) != write.offset) {
      return false;
    }
    if (write.before == nullptr) {
      if (write.offset < old_end) return false;  // across the old end of file
      if (std::find(taken.begin(), taken.end(), write.offset) == taken.end()) {
        taken.push_back(write.offset);
      }
    }
  }
  uint64_t new_end = old_end + taken.size() * node_size;
  for (uint32_t offset : taken) {
    if (offset + node_size > new_end) return false;
  }
  bool took_in_header = taken.empty();
  for (const JournalWrite& write : recorded.writes) {
    if (write.offset != 0) continue;
    uint64_t end = EndOfFileIn(write.bytes);
    if (end != old_end && end != new_end) return false;
    took_in_header |= end == new_end;
  }
  return took_in_header;
}

// The index is no shorter than before the operation and no longer than its
// writes make it, and in every place a write goes each byte is one the
// operation replaced there or put there (or, past the old end of file, a zero
// the file was extended with): a record of this index as it stood is
// consistent with any part of its writes made, and undone, in any order.
bool BytesAreTheOperations(const Recorded& recorded, const IndexState& index) {
  uint64_t old_end = EndOfFileIn(recorded.header_before);
  uint64_t new_end = old_end;
  for (const JournalWrite& write : recorded.writes) {
    new_end = std::max<uint64_t>(new_end, static_cast<uint64_t>(write.offset) + write.length);
  }
  if (index.size < 0 || static_cast<uint64_t>(index.size) < old_end ||
      static_cast<uint64_t>(index.size) > new_end) {
    return false;
  }
  std::vector<uint8_t> there;
  for (size_t i = 0; i < recorded.writes.size(); ++i) {
    const JournalWrite& write = recorded.writes[i];
    if (write.offset == 0) continue;  // the header was looked at whole
    bool first = true;                // each place is looked at once, against all that goes there
    for (size_t j = 0; j < i; ++j) first &= recorded.writes[j].offset != write.offset;
    if (!first) continue;
    there.resize(write.length);
    uint32_t got = 0;
    if (DosReadAt(index.handle, write.offset, there.data(), write.length, got) != kDosOk) {
      return false;
    }
    for (uint32_t b = 0; b < got; ++b) {
      bool known = write.before != nullptr ? there[b] == write.before[b] : there[b] == 0;
      for (size_t j = i; j < recorded.writes.size() && !known; ++j) {
        const JournalWrite& other = recorded.writes[j];
        known = other.offset == write.offset && there[b] == other.bytes[b];
      }
      if (!known) return false;
    }
  }
  return true;
}

Verdict JudgeAgainstIndex(const Recorded& recorded, const IndexState& index) {
  if (index.number != recorded.index_number || !SameShape(index.header, recorded.header_before)) {
    return SetAside("the record of another index");
  }
  if (!WritesFallInside(recorded)) return SetAside("writes outside the index");
  if (!HeaderIsTheOperations(recorded, index.header) || !BytesAreTheOperations(recorded, index)) {
    return SetAside("the record of another state of the index");
  }
  return {Found::kRecord, ""};
}

// Opens the index the record names and reads what the judgement needs; false
// when the index is not there (a record of an index that is gone mends
// nothing), status 6 in repair when it cannot be read.
bool OpenIndexState(const std::string& index_name, IndexState& index, int16_t& repair) {
  repair = kIndexOk;
  int16_t error = DosOpen(index_name, DosAccess::kReadWrite, DosShare::kDenyNone, index.handle);
  if (error == kDosFileNotFound || error == kDosPathNotFound) return false;
  uint32_t got = 0;
  if (error != kDosOk || DosFileNumber(index.handle, index.number) != kDosOk ||
      DosFileSize(index.handle, index.size) != kDosOk ||
      DosReadAt(index.handle, 0, index.header, kIndexHeaderSize, got) != kDosOk ||
      got != kIndexHeaderSize) {
    if (error == kDosOk) DosClose(index.handle);
    repair = kIndexIoError;
    return false;
  }
  return true;
}

// Renames what stands under the record's name out of the way, with a line on
// standard error: 0, or 6 when it cannot be moved (nothing may be written).
int16_t MoveAside(const std::string& name, const char* reason) {
  std::string moved_to;
  if (DosRenameAside(name, moved_to) != kDosOk) {
    WriteErrorLine(std::string("Cannot set aside, ") + reason, name);
    return kIndexIoError;
  }
  std::string base = moved_to.substr(moved_to.find_last_of('/') + 1);
  WriteErrorLine("Set aside as " + base + ", " + reason, name);
  return kIndexOk;
}

const char* NotOwnReason(DosNotOwn why) {
  switch (why) {
    case DosNotOwn::kLink:
      return "a symbolic link";
    case DosNotOwn::kNotOrdinary:
      return "not an ordinary file";
    case DosNotOwn::kOtherLinks:
      return "a file with other links";
    case DosNotOwn::kOwn:
      break;
  }
  return "";
}

// Judges the record file open on file and mends the index from it: the
// repair's status, and the verdict (what becomes of the file).
int16_t RepairFrom(DosHandle file, const std::string& index_name, Verdict& verdict) {
  std::vector<uint8_t> bytes;
  bool read = false;
  verdict = ReadRecordFile(file, bytes, read);
  if (verdict.found == Found::kSetAside) return kIndexOk;
  if (!read) return kIndexIoError;
  Recorded recorded;
  verdict = ParseRecord(bytes, recorded);
  if (verdict.found != Found::kRecord) return kIndexOk;
  IndexState index;
  int16_t repair = kIndexOk;
  if (!OpenIndexState(index_name, index, repair)) {
    verdict = Verdict{};
    return repair;
  }
  verdict = JudgeAgainstIndex(recorded, index);
  bool made = true;
  if (verdict.found == Found::kRecord) {
    for (const JournalWrite& write : recorded.writes) {
      made = made && WriteWhole(index.handle, write.offset, write.bytes, write.length);
    }
  }
  made = DosClose(index.handle) == kDosOk && made;
  return made ? kIndexOk : kIndexIoError;
}

}  // namespace

std::string IndexJournalName(const std::string& index_name) { return index_name + ".JNL"; }

bool JournalBegin(DosHandle index_handle, const char* index_name, const uint8_t* header_before,
                  const JournalWrite* writes, int count) {
  Journal* journal = Open(index_handle, index_name);
  if (journal == nullptr || journal->in_progress) return false;
  if (!LayOutRecord(journal->index_number, header_before, writes, count)) return false;
  uint32_t length = record.length;
  if (journal->mapped &&
      DosMapWrites(journal->file, (length / kMappingStep + 1) * kMappingStep) != kDosOk) {
    return false;
  }
  // Whole, saying done, before it says in progress: a record cut short on the
  // way is taken for done, and not one write of its operation has been made.
  if (!Store(*journal, 0, record.pieces.data(), record.pieces.size())) return false;
  if (!StoreState(*journal, kInProgress)) return false;
  journal->in_progress = true;
  return true;
}

bool JournalEnd(DosHandle index_handle) {
  Journal* journal = Find(index_handle);
  if (journal == nullptr) return true;
  if (!StoreState(*journal, kDone)) return false;
  journal->in_progress = false;
  return true;
}

bool JournalPending(DosHandle index_handle) {
  Journal* journal = Find(index_handle);
  return journal != nullptr && journal->in_progress;
}

void JournalClose(DosHandle index_handle) {
  for (auto it = journals.begin(); it != journals.end(); ++it) {
    if (it->index != index_handle) continue;
    if (!it->in_progress) DosKillOwnFile(it->file, it->name);
    DosClose(it->file);
    journals.erase(it);
    return;
  }
}

int16_t RepairIndex(const std::string& index_name) {
  SafePointScope whole;  // a polite signal waits until the repair is made
  std::string name = IndexJournalName(index_name);
  DosHandle file = kNoHandle;
  DosNotOwn why = DosNotOwn::kOwn;
  int16_t error = DosOpenOwnFile(name, file, why);
  if (error == kDosFileNotFound || error == kDosPathNotFound) return kIndexOk;
  if (why != DosNotOwn::kOwn) return MoveAside(name, NotOwnReason(why));
  if (error != kDosOk) return kIndexIoError;
  Verdict verdict;
  int16_t repair = RepairFrom(file, index_name, verdict);
  if (repair == kIndexOk && verdict.found == Found::kSetAside) {
    repair = MoveAside(name, verdict.reason);
  } else if (repair == kIndexOk) {
    DosKillOwnFile(file, name);
  }
  DosClose(file);
  return repair;
}
