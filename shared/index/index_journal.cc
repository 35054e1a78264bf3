#include "index_journal.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>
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
constexpr int kIndexNumberField = 16;
constexpr int kChecksumField = 24;
constexpr int kHeadSize = 32;
constexpr uint32_t kInProgress = 1;
constexpr uint32_t kDone = 0;
constexpr int kWriteHeadSize = 4 + 4;  // offset, length
// The mapping of a record file grows in steps of this much: one step holds the
// record of an insert that splits three levels of this system's trees.
constexpr uint32_t kMappingStep = 16 * 1024;
// Far more than an operation of the deepest tree writes, and than a flush of
// the most nodes write-back lets wait (each with the bytes it replaces): a
// longer file is no record of this engine.
constexpr int64_t kLargestRecord = 2 * static_cast<int64_t>(kIndexLargestWriteBack) + (64 << 20);
// A flush's record is stored in pieces of this much.
constexpr size_t kFlushPieceSize = 64 * 1024;

constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

// A record's checksum: FNV-1a over 8-byte little-endian words, in four lanes
// (word i in lane i % 4, the last words padded with zeros) folded together with
// the length at the end: a record is stored before every operation, and four
// lanes let the processor multiply four words at a time. The bytes may come
// in pieces.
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
      Fold(block_, 1);
      pending_ = 0;
    }
    size_t blocks = length / kBlock;
    Fold(bytes, blocks);
    bytes += blocks * kBlock;
    length -= blocks * kBlock;
    std::memcpy(block_, bytes, length);
    pending_ = length;
  }
  uint64_t Finish() {
    std::memset(block_ + pending_, 0, kBlock - pending_);
    Fold(block_, 1);
    uint64_t hash = lanes_[0];
    for (int lane = 1; lane < 4; ++lane) hash = (hash ^ lanes_[lane]) * kFnvPrime;
    return (hash ^ total_) * kFnvPrime;
  }

 private:
  static constexpr size_t kBlock = 32;
  // The lanes stay in registers over a run of blocks.
  void Fold(const uint8_t* bytes, size_t blocks) {
    uint64_t a = lanes_[0], b = lanes_[1], c = lanes_[2], d = lanes_[3];
    for (size_t i = 0; i < blocks; ++i, bytes += kBlock) {
      a = (a ^ DecodeFixed64(bytes)) * kFnvPrime;
      b = (b ^ DecodeFixed64(bytes + 8)) * kFnvPrime;
      c = (c ^ DecodeFixed64(bytes + 16)) * kFnvPrime;
      d = (d ^ DecodeFixed64(bytes + 24)) * kFnvPrime;
    }
    lanes_[0] = a;
    lanes_[1] = b;
    lanes_[2] = c;
    lanes_[3] = d;
  }
  uint64_t lanes_[4] = {kFnvBasis, kFnvBasis ^ 1, kFnvBasis ^ 2, kFnvBasis ^ 3};
  uint8_t block_[kBlock] = {};
  size_t pending_ = 0;
  uint64_t total_ = 0;
};

// The head's fields the checksum covers besides the body: its length, the
// number of writes, the index's number.
void AddHeadFields(BodyChecksum& checksum, const uint8_t* head) {
  checksum.Add(head + kBodyLengthField, kChecksumField - kBodyLengthField);
}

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

// Stores the pieces, each at its offset, in order.
bool Store(const Journal& journal, const DosBytes* pieces, size_t count) {
  if (journal.mapped) return DosStoreMapped(journal.file, pieces, count) == kDosOk;
  for (size_t i = 0; i < count; ++i) {
    if (!WriteWhole(journal.file, pieces[i].offset, static_cast<const uint8_t*>(pieces[i].bytes),
                    pieces[i].count)) {
      return false;
    }
  }
  return true;
}

const uint8_t kInProgressField[4] = {kInProgress, 0, 0, 0};
const uint8_t kDoneField[4] = {kDone, 0, 0, 0};

// The record of an operation as the pieces it is stored in: the head saying
// done, the body (the header before, each write's offset and length, the bytes
// it puts and those it replaces), and last the head's state once more, saying
// in progress. The head, the header and the first write's offset and length
// are laid out together; the rest is taken from where it is. Kept between
// operations: no allocation per operation.
struct RecordPieces {
  std::vector<uint8_t> small;  // the head, the header before, every write's offset and length
  std::vector<DosBytes> pieces;
  uint32_t length = 0;
};
RecordPieces layout;

bool LayOutRecord(uint64_t index_number, const uint8_t* header_before, const JournalWrite* writes,
                  int count) {
  constexpr size_t kFirstWriteHead = kHeadSize + kIndexHeaderSize;
  layout.small.resize(kFirstWriteHead + static_cast<size_t>(count) * kWriteHeadSize);
  uint8_t* head = layout.small.data();
  std::memcpy(head + kHeadSize, header_before, kIndexHeaderSize);
  layout.pieces.clear();
  uint64_t at = kFirstWriteHead;
  BodyChecksum checksum;  // what the record makes: the replaced bytes are left out
  for (int i = 0; i < count; ++i) {
    const JournalWrite& write = writes[i];
    uint8_t* write_head = head + kFirstWriteHead + static_cast<size_t>(i) * kWriteHeadSize;
    EncodeFixed32(write_head, write.offset);
    EncodeFixed32(write_head + 4, write.length);
    if (i == 0) {
      layout.pieces.push_back({0, head, kFirstWriteHead + kWriteHeadSize});
      checksum.Add(head + kHeadSize, kIndexHeaderSize + kWriteHeadSize);
    } else {
      layout.pieces.push_back({static_cast<uint32_t>(at), write_head, kWriteHeadSize});
      checksum.Add(write_head, kWriteHeadSize);
    }
    at += kWriteHeadSize;
    layout.pieces.push_back({static_cast<uint32_t>(at), write.bytes, write.length});
    checksum.Add(write.bytes, write.length);
    at += write.length;
    if (ReplacesBytes(write.offset, write.length, header_before)) {
      if (write.before == nullptr) return false;
      layout.pieces.push_back({static_cast<uint32_t>(at), write.before, write.length});
      at += write.length;
    }
    if (at > kLargestRecord) return false;
  }
  if (count == 0) {
    layout.pieces.push_back({0, head, kFirstWriteHead});
    checksum.Add(head + kHeadSize, kIndexHeaderSize);
  }
  layout.pieces.push_back({kStateField, kInProgressField, sizeof kInProgressField});
  std::memcpy(head, kMagic, sizeof kMagic);
  std::memcpy(head + kStateField, kDoneField, sizeof kDoneField);
  EncodeFixed32(head + kBodyLengthField, static_cast<uint32_t>(at - kHeadSize));
  EncodeFixed32(head + kCountField, static_cast<uint32_t>(count));
  Put64(head + kIndexNumberField, index_number);
  AddHeadFields(checksum, head);
  Put64(head + kChecksumField, checksum.Finish());
  layout.length = static_cast<uint32_t>(at);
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

// Reads the writes of a record (head and body, whole), and the checksum of
// what it makes: the head's fields, the header before, each write and the
// bytes it puts. The bytes a write replaces are left out: they are only ever
// compared with the index itself. False when the body is not laid out as the
// head says.
bool ReadWrites(const uint8_t* record, uint64_t size, Recorded& out, uint64_t& checksum) {
  if (size < kHeadSize + kIndexHeaderSize) return false;
  uint64_t body_length = DecodeFixed32(record + kBodyLengthField);
  if (body_length < kIndexHeaderSize || kHeadSize + body_length > size) return false;
  const uint8_t* body = record + kHeadSize;
  BodyChecksum sum;
  out.index_number = DecodeFixed64(record + kIndexNumberField);
  out.header_before = body;
  sum.Add(body, kIndexHeaderSize);
  uint32_t count = DecodeFixed32(record + kCountField);
  uint64_t at = kIndexHeaderSize;
  for (uint32_t i = 0; i < count; ++i) {
    if (at + kWriteHeadSize > body_length) return false;
    JournalWrite write{DecodeFixed32(body + at), DecodeFixed32(body + at + 4), nullptr, nullptr};
    bool replaces = ReplacesBytes(write.offset, write.length, out.header_before);
    if (at + kWriteHeadSize + write.length * (replaces ? 2ull : 1ull) > body_length) return false;
    sum.Add(body + at, kWriteHeadSize + write.length);
    at += kWriteHeadSize;
    write.bytes = body + at;
    at += write.length;
    if (replaces) {
      write.before = body + at;
      at += write.length;
    }
    out.writes.push_back(write);
  }
  AddHeadFields(sum, record);
  checksum = sum.Finish();
  return at == body_length;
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
  uint64_t checksum = 0;
  if (state != kInProgress || !ReadWrites(head, bytes.size(), out, checksum) ||
      checksum != DecodeFixed64(head + kChecksumField)) {
    return SetAside("a damaged record");
  }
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
  std::vector<uint32_t> taken;  // a flush's record names thousands: each once, sorted after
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
      taken.push_back(write.offset);
    }
  }
  std::sort(taken.begin(), taken.end());
  taken.erase(std::unique(taken.begin(), taken.end()), taken.end());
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
  std::unordered_set<uint32_t> looked_at;  // each place once, against all that goes there
  for (size_t i = 0; i < recorded.writes.size(); ++i) {
    const JournalWrite& write = recorded.writes[i];
    if (write.offset == 0) continue;  // the header was looked at whole
    if (!looked_at.insert(write.offset).second) continue;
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

uint64_t JournalChecksum(const uint8_t* record, size_t size) {
  Recorded recorded;
  uint64_t checksum = 0;
  return ReadWrites(record, size, recorded, checksum) ? checksum : 0;
}

bool JournalBegin(DosHandle index_handle, const char* index_name, const uint8_t* header_before,
                  const JournalWrite* writes, int count) {
  Journal* journal = Open(index_handle, index_name);
  if (journal == nullptr || journal->in_progress) return false;
  if (!LayOutRecord(journal->index_number, header_before, writes, count)) return false;
  uint32_t length = layout.length;
  if (journal->mapped &&
      DosMapWrites(journal->file, (length / kMappingStep + 1) * kMappingStep) != kDosOk) {
    return false;
  }
  // Whole, saying done, before it says in progress: a record cut short on the
  // way is taken for done, and not one write of its operation has been made.
  if (!Store(*journal, layout.pieces.data(), layout.pieces.size())) return false;
  journal->in_progress = true;
  return true;
}

namespace {

// A record stored from front to back in pieces of kFlushPieceSize, each put
// with one write where it goes in the file.
class RecordWriter {
 public:
  explicit RecordWriter(DosHandle file) : file_(file), piece_(kFlushPieceSize) {}

  bool Put(const uint8_t* bytes, size_t length) {
    while (length > 0) {
      size_t taken = std::min(length, piece_.size() - filled_);
      std::memcpy(piece_.data() + filled_, bytes, taken);
      filled_ += taken;
      bytes += taken;
      length -= taken;
      if (filled_ == piece_.size() && !Write()) return false;
    }
    return true;
  }
  // Puts length bytes that the index file holds at offset. The nodes a flush
  // replaces come in the order of their offsets, level by level, and lie
  // close together: they are read a piece of the file at a time.
  bool PutFromIndex(DosHandle index, uint64_t offset, uint32_t length) {
    if (offset < ahead_at_ || offset + length > ahead_at_ + ahead_.size()) {
      ahead_.resize(std::max<size_t>(kFlushPieceSize, length));
      uint32_t got = 0;
      if (DosReadAt(index, offset, ahead_.data(), static_cast<uint32_t>(ahead_.size()), got) !=
              kDosOk ||
          got < length) {
        return false;
      }
      ahead_.resize(got);
      ahead_at_ = offset;
    }
    return Put(ahead_.data() + (offset - ahead_at_), length);
  }
  bool Finish() { return filled_ == 0 || Write(); }

 private:
  bool Write() {
    bool written = WriteWhole(file_, at_, piece_.data(), static_cast<uint32_t>(filled_));
    at_ += filled_;
    filled_ = 0;
    return written;
  }
  DosHandle file_;
  std::vector<uint8_t> piece_;
  size_t filled_ = 0;
  uint64_t at_ = 0;
  std::vector<uint8_t> ahead_;  // the index's bytes from ahead_at_ on
  uint64_t ahead_at_ = 0;
};

void EncodeWriteHead(uint8_t* head, const JournalWrite& write) {
  EncodeFixed32(head, write.offset);
  EncodeFixed32(head + 4, write.length);
}

}  // namespace

bool JournalBeginFlush(DosHandle index_handle, const char* index_name, const uint8_t* header_before,
                       const JournalWriteList& writes) {
  Journal* journal = Open(index_handle, index_name);
  if (journal == nullptr || journal->in_progress) return false;
  // The record's length and checksum first, from what the writes put.
  BodyChecksum checksum;
  checksum.Add(header_before, kIndexHeaderSize);
  uint64_t body_length = kIndexHeaderSize;
  uint8_t write_head[kWriteHeadSize];
  for (size_t i = 0; i < writes.Count(); ++i) {
    JournalWrite write = writes.At(i);
    EncodeWriteHead(write_head, write);
    checksum.Add(write_head, kWriteHeadSize);
    checksum.Add(write.bytes, write.length);
    bool replaces = ReplacesBytes(write.offset, write.length, header_before);
    body_length += kWriteHeadSize + write.length * (replaces ? 2ull : 1ull);
  }
  if (kHeadSize + body_length > kLargestRecord || writes.Count() > UINT32_MAX) return false;
  uint8_t head[kHeadSize];
  std::memcpy(head, kMagic, sizeof kMagic);
  std::memcpy(head + kStateField, kDoneField, sizeof kDoneField);
  EncodeFixed32(head + kBodyLengthField, static_cast<uint32_t>(body_length));
  EncodeFixed32(head + kCountField, static_cast<uint32_t>(writes.Count()));
  Put64(head + kIndexNumberField, journal->index_number);
  AddHeadFields(checksum, head);
  Put64(head + kChecksumField, checksum.Finish());
  // Then the record itself, saying done until it is whole.
  RecordWriter record(journal->file);
  bool stored = record.Put(head, kHeadSize) && record.Put(header_before, kIndexHeaderSize);
  for (size_t i = 0; stored && i < writes.Count(); ++i) {
    JournalWrite write = writes.At(i);
    EncodeWriteHead(write_head, write);
    stored = record.Put(write_head, kWriteHeadSize) && record.Put(write.bytes, write.length) &&
             (!ReplacesBytes(write.offset, write.length, header_before) ||
              record.PutFromIndex(index_handle, write.offset, write.length));
  }
  if (!stored || !record.Finish() ||
      !WriteWhole(journal->file, kStateField, kInProgressField, sizeof kInProgressField)) {
    return false;
  }
  journal->in_progress = true;
  return true;
}

void JournalEnd(DosHandle index_handle) {
  // Its record may go on saying in progress: making the writes again changes
  // nothing, and the next operation's record replaces it before any write.
  if (Journal* journal = Find(index_handle)) journal->in_progress = false;
}

bool JournalUndone(DosHandle index_handle) {
  Journal* journal = Find(index_handle);
  if (journal == nullptr) return true;
  const DosBytes done{kStateField, kDoneField, sizeof kDoneField};
  if (!Store(*journal, &done, 1)) return false;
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
