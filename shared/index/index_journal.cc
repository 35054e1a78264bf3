#include "index_journal.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "coding.h"
#include "index.h"
#include "safepoint.h"

namespace {

constexpr char kMagic[4] = {'K', 'I', 'V', 'J'};
constexpr int kHeadSize = 24;
constexpr int kStateField = 4;
constexpr uint32_t kInProgress = 1;
constexpr uint32_t kDone = 0;
constexpr int kWriteHeadSize = 4 + 4;  // offset, length
// Far more than an operation of the deepest tree writes: a longer file is no
// record of this engine.
constexpr int64_t kLargestRecord = 4 << 20;

// FNV-1a over 8-byte little-endian words (the last one padded with zeros):
// a record is written for every split, so its checksum must cost little.
uint64_t Checksum(const uint8_t* bytes, size_t length) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < length; i += 8) {
    uint8_t word[8] = {};
    std::memcpy(word, bytes + i, std::min<size_t>(8, length - i));
    hash ^= DecodeFixed64(word);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

void Put64(uint8_t* p, uint64_t value) {
  EncodeFixed32(p, static_cast<uint32_t>(value));
  EncodeFixed32(p + 4, static_cast<uint32_t>(value >> 32));
}

// The open journals of this program, one per index handle that has written.
struct Journal {
  DosHandle index = kNoHandle;
  DosHandle file = kNoHandle;
  std::string name;
  bool in_progress = false;  // the operation recorded last has not made all its writes
  // The operation recorded last made all its writes, but its record still says
  // it is in progress: making them again would do no harm as long as no later
  // write touched one of its nodes, so the record is marked done only before
  // such a write (or replaced by the next record, or removed at the close).
  bool unmarked = false;
  std::vector<uint32_t> offsets;  // the nodes the record writes
};
std::vector<Journal> journals;
std::vector<uint8_t> record;  // kept between operations: no allocation per operation

Journal* Find(DosHandle index_handle) {
  for (Journal& journal : journals) {
    if (journal.index == index_handle) return &journal;
  }
  return nullptr;
}

Journal* Open(DosHandle index_handle, const char* index_name) {
  if (Journal* journal = Find(index_handle)) return journal;
  Journal journal;
  journal.index = index_handle;
  journal.name = IndexJournalName(index_name);
  if (DosOpenOrCreate(journal.name, DosAccess::kReadWrite, DosShare::kDenyNone, journal.file) !=
      kDosOk) {
    return nullptr;
  }
  journals.push_back(journal);
  return &journals.back();
}

bool WriteWhole(DosHandle handle, uint64_t offset, const uint8_t* bytes, uint32_t length) {
  uint32_t written = 0;
  return DosWriteAt(handle, offset, bytes, length, written) == kDosOk && written == length;
}

bool MarkState(const Journal& journal, uint32_t state) {
  uint8_t field[4];
  EncodeFixed32(field, state);
  return WriteWhole(journal.file, kStateField, field, sizeof field);
}

// A record read back from a file: its writes, when it is whole and still in
// progress.
struct Recorded {
  const uint8_t* header_before = nullptr;
  std::vector<JournalWrite> writes;
};

bool ParseRecord(const std::vector<uint8_t>& bytes, Recorded& out) {
  if (bytes.size() < kHeadSize + kIndexHeaderSize) return false;
  const uint8_t* head = bytes.data();
  if (std::memcmp(head, kMagic, sizeof kMagic) != 0) return false;
  if (DecodeFixed32(head + kStateField) != kInProgress) return false;
  uint64_t body_length = DecodeFixed32(head + 8);
  if (body_length < kIndexHeaderSize || kHeadSize + body_length > bytes.size()) return false;
  const uint8_t* body = head + kHeadSize;
  if (Checksum(body, body_length) != DecodeFixed64(head + 16)) return false;
  out.header_before = body;
  uint32_t count = DecodeFixed32(head + 12);
  uint64_t at = kIndexHeaderSize;
  for (uint32_t i = 0; i < count; ++i) {
    if (at + kWriteHeadSize > body_length) return false;
    JournalWrite write{DecodeFixed32(body + at), DecodeFixed32(body + at + 4), nullptr};
    at += kWriteHeadSize;
    if (at + write.length > body_length) return false;
    // The header at 0, or whole nodes past it.
    bool header = write.offset == 0 && write.length == kIndexHeaderSize;
    if (!header && write.offset < kIndexHeaderSize) return false;
    write.bytes = body + at;
    at += write.length;
    out.writes.push_back(write);
  }
  return at == body_length;
}

// The record belongs to this index when its header is one the operation
// started from or wrote on the way; an index made anew since is left alone.
bool BelongsTo(const Recorded& recorded, const uint8_t* header) {
  if (std::memcmp(header, recorded.header_before, kIndexHeaderSize) == 0) return true;
  for (const JournalWrite& write : recorded.writes) {
    if (write.offset == 0 && std::memcmp(header, write.bytes, kIndexHeaderSize) == 0) return true;
  }
  return false;
}

bool ReadRecordFile(const std::string& name, std::vector<uint8_t>& bytes, bool& present) {
  present = false;
  DosHandle handle = kNoHandle;
  if (DosOpen(name, DosAccess::kRead, DosShare::kDenyNone, handle) != kDosOk) return true;
  present = true;
  int64_t size = 0;
  bool read = DosFileSize(handle, size) == kDosOk && size >= 0 && size <= kLargestRecord;
  if (read) {
    bytes.resize(static_cast<size_t>(size));
    uint32_t got = 0;
    read = DosReadAt(handle, 0, bytes.data(), static_cast<uint32_t>(size), got) == kDosOk &&
           got == size;
  }
  DosClose(handle);
  return read;
}

// Makes the recorded writes on the index file; true when there was nothing to
// make or all were made.
bool Replay(const std::string& index_name, const Recorded& recorded) {
  DosHandle index = kNoHandle;
  int16_t error = DosOpen(index_name, DosAccess::kReadWrite, DosShare::kDenyNone, index);
  if (error == kDosFileNotFound || error == kDosPathNotFound) return true;  // gone: nothing to mend
  if (error != kDosOk) return false;
  uint8_t header[kIndexHeaderSize];
  uint32_t got = 0;
  bool ok = DosReadAt(index, 0, header, kIndexHeaderSize, got) == kDosOk;
  if (ok && got == kIndexHeaderSize && BelongsTo(recorded, header)) {
    for (const JournalWrite& write : recorded.writes) {
      ok = ok && WriteWhole(index, write.offset, write.bytes, write.length);
    }
  }
  return DosClose(index) == kDosOk && ok;
}

}  // namespace

std::string IndexJournalName(const std::string& index_name) { return index_name + ".JNL"; }

bool JournalBegin(DosHandle index_handle, const char* index_name, const uint8_t* header_before,
                  const JournalWrite* writes, int count) {
  Journal* journal = Open(index_handle, index_name);
  if (journal == nullptr) return false;
  size_t length = kHeadSize + kIndexHeaderSize;
  for (int i = 0; i < count; ++i) length += kWriteHeadSize + writes[i].length;
  record.resize(length);
  uint8_t* head = record.data();
  std::memcpy(head, kMagic, sizeof kMagic);
  EncodeFixed32(head + kStateField, kInProgress);
  EncodeFixed32(head + 8, static_cast<uint32_t>(length - kHeadSize));
  EncodeFixed32(head + 12, static_cast<uint32_t>(count));
  uint8_t* at = head + kHeadSize;
  std::memcpy(at, header_before, kIndexHeaderSize);
  at += kIndexHeaderSize;
  for (int i = 0; i < count; ++i) {
    EncodeFixed32(at, writes[i].offset);
    EncodeFixed32(at + 4, writes[i].length);
    std::memcpy(at + kWriteHeadSize, writes[i].bytes, writes[i].length);
    at += kWriteHeadSize + writes[i].length;
  }
  Put64(head + 16, Checksum(head + kHeadSize, length - kHeadSize));
  journal->unmarked = false;
  journal->offsets.clear();
  for (int i = 0; i < count; ++i) {
    if (writes[i].offset != 0) journal->offsets.push_back(writes[i].offset);
  }
  // In progress from here on, whatever part of it reached the file: the
  // checksum tells a whole record from a part.
  journal->in_progress = true;
  if (WriteWhole(journal->file, 0, record.data(), static_cast<uint32_t>(length))) return true;
  // Not one write of the operation has been made: nothing waits for repair
  // (a part of the record that reached the file fails its checksum).
  MarkState(*journal, kDone);
  journal->in_progress = false;
  return false;
}

void JournalEnd(DosHandle index_handle) {
  Journal* journal = Find(index_handle);
  if (journal == nullptr) return;
  journal->in_progress = false;
  journal->unmarked = true;
}

bool JournalBeforeSingleWrite(DosHandle index_handle, uint32_t offset) {
  Journal* journal = Find(index_handle);
  if (journal == nullptr || !journal->unmarked) return true;
  if (std::find(journal->offsets.begin(), journal->offsets.end(), offset) ==
      journal->offsets.end()) {
    return true;
  }
  if (!MarkState(*journal, kDone)) return false;
  journal->unmarked = false;
  return true;
}

bool JournalPending(DosHandle index_handle) {
  Journal* journal = Find(index_handle);
  return journal != nullptr && journal->in_progress;
}

void JournalClose(DosHandle index_handle) {
  for (auto it = journals.begin(); it != journals.end(); ++it) {
    if (it->index != index_handle) continue;
    DosClose(it->file);
    if (!it->in_progress) KillFile(it->name);
    journals.erase(it);
    return;
  }
}

int16_t RepairIndex(const std::string& index_name) {
  SafePointScope whole;  // a polite signal waits until the repair is made
  std::string name = IndexJournalName(index_name);
  std::vector<uint8_t> bytes;
  bool present = false;
  if (!ReadRecordFile(name, bytes, present)) return kIndexIoError;
  if (!present) return kIndexOk;
  Recorded recorded;
  if (ParseRecord(bytes, recorded) && !Replay(index_name, recorded)) return kIndexIoError;
  KillFile(name);
  return kIndexOk;
}
