#include "zipdir.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>

#include "coding.h"
#include "dosserv.h"

namespace {

constexpr uint32_t kLocalHeaderSignature = 0x04034B50;    // 50 4B 03 04
constexpr uint32_t kCentralHeaderSignature = 0x02014B50;  // 50 4B 01 02
constexpr uint32_t kDescriptorSignature = 0x08074B50;     // 50 4B 07 08
constexpr uint32_t kEndRecordSignature = 0x06054B50;      // 50 4B 05 06
constexpr uint32_t kZip64EndRecordSignature = 0x06064B50;
constexpr uint32_t kZip64LocatorSignature = 0x07064B50;

constexpr uint32_t kSignatureSize = 4;
constexpr uint32_t kLocalHeaderSize = 30;
constexpr uint32_t kCentralHeaderSize = 46;
constexpr uint32_t kEndRecordSize = 22;
constexpr uint32_t kMaxCommentSize = 65535;
constexpr uint32_t kZip64LocatorSize = 20;
constexpr uint32_t kZip64EndRecordSize = 56;

constexpr uint16_t kDeferredSizesFlag = 1 << 3;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint32_t kSizeInZip64Extra = 0xFFFFFFFF;

// A data descriptor holds CRC-32, compressed size and uncompressed size, the
// sizes 4 bytes each (8 in ZIP64), optionally after its own signature.
constexpr uint32_t kDescriptorSize32 = 4 + 4 + 4;
constexpr uint32_t kDescriptorSize64 = 4 + 8 + 8;

// The central directory is outside input: a claimed count or size must not
// decide how much memory or reading a walk spends. 65536 entries (24 bytes
// each in memory) is far beyond the 801 members a table takes; 64 MiB bounds
// the bytes read for them however long their names and extra fields claim to
// be.
constexpr size_t kMaxCentralEntries = 65536;
constexpr uint64_t kMaxCentralBytesRead = uint64_t{64} << 20;

// Scans (before the first header, and for a data descriptor) read in chunks
// of up to this many bytes.
constexpr uint32_t kScanChunkSize = 64 * 1024;

uint64_t bytes_read_total = 0;

// What the walk needs of a central directory entry: the member's CRC and
// compressed size, by the file offset of its local header.
struct CentralEntry {
  uint64_t local_offset = 0;
  uint32_t crc = 0;
  uint64_t compressed_size = 0;
};

struct Walk {
  DosHandle handle = kNoHandle;
  uint64_t size = 0;
  int16_t error = 0;  // the first failed read's DOS error code
  bool central_loaded = false;
  std::vector<CentralEntry> central;  // sorted by local_offset
};

struct LocalHeader {
  uint64_t offset = 0;
  uint16_t flags = 0;
  uint16_t date = 0;
  uint32_t crc = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint16_t name_length = 0;
  uint16_t extra_length = 0;
  std::string name;
};

// A member as the walk lists it: its CRC, and where the next header may start.
struct MemberSpan {
  uint32_t crc = 0;
  uint64_t next = 0;
};

// Reads exactly count bytes at offset, never asking for bytes past the end of
// the file. False when they are not all there or the read fails.
bool ReadExact(Walk& walk, uint64_t offset, void* buffer, uint32_t count) {
  if (count == 0) return offset <= walk.size;
  if (offset > walk.size || count > walk.size - offset) return false;
  uint32_t got = 0;
  int16_t error = DosReadAt(walk.handle, offset, buffer, count, got);
  bytes_read_total += got;
  if (error != 0) {
    walk.error = error;
    return false;
  }
  return got == count;
}

bool ReadFixed32At(Walk& walk, uint64_t offset, uint32_t& value) {
  uint8_t bytes[4];
  if (!ReadExact(walk, offset, bytes, sizeof bytes)) return false;
  value = DecodeFixed32(bytes);
  return true;
}

bool SignatureAt(Walk& walk, uint64_t offset, uint32_t signature) {
  uint32_t value = 0;
  return ReadFixed32At(walk, offset, value) && value == signature;
}

// ---------------------------------------------------------------------------
// ZIP64 extended information (extra block ID 1): 64-bit values for the fields
// that read FFFFFFFFh, in the order uncompressed size, compressed size, local
// header offset.

bool FindZip64Block(const std::vector<uint8_t>& extra, size_t& start, size_t& length) {
  size_t at = 0;
  while (at + 4 <= extra.size()) {
    uint16_t id = DecodeFixed16(&extra[at]);
    size_t block = DecodeFixed16(&extra[at + 2]);
    if (block > extra.size() - at - 4) return false;
    if (id == kZip64ExtraId) {
      start = at + 4;
      length = block;
      return true;
    }
    at += 4 + block;
  }
  return false;
}

// Replaces each field that reads FFFFFFFFh with the next 64-bit value of the
// block. False when the block is missing or too short for them.
bool TakeZip64Values(const std::vector<uint8_t>& extra, std::initializer_list<uint64_t*> fields) {
  size_t at = 0, length = 0;
  if (!FindZip64Block(extra, at, length)) return false;
  size_t end = at + length;
  for (uint64_t* field : fields) {
    if (*field != kSizeInZip64Extra) continue;
    if (end - at < 8) return false;
    *field = DecodeFixed64(&extra[at]);
    at += 8;
  }
  return true;
}

bool ReadExtraField(Walk& walk, uint64_t offset, uint16_t length, std::vector<uint8_t>& extra) {
  extra.resize(length);
  return ReadExact(walk, offset, extra.data(), length);
}

// ---------------------------------------------------------------------------
// The central directory, read once per walk and only when a header needs it.

// Searches bytes (the file's last ones, from tail_start) backwards for the
// end record: the last signature whose comment ends exactly at the end of the
// file, else the last signature there at all.
bool SearchEndRecord(const std::vector<uint8_t>& bytes, uint64_t tail_start, uint64_t& record) {
  bool found = false;
  size_t tail = bytes.size();
  for (size_t i = tail - kEndRecordSize + 1; i-- > 0;) {
    if (DecodeFixed32(&bytes[i]) != kEndRecordSignature) continue;
    bool exact = i + kEndRecordSize + DecodeFixed16(&bytes[i + 20]) == tail;
    if (!found || exact) record = tail_start + i;
    if (exact) return true;
    found = true;
  }
  return found;
}

// The end of central directory record lies within the file's last 22 + 65535
// bytes. Most archives have no comment, so the last 22 bytes are tried first.
bool FindEndRecord(Walk& walk, uint64_t& record) {
  if (walk.size < kEndRecordSize) return false;
  std::vector<uint8_t> bytes(kEndRecordSize);
  uint64_t tail_start = walk.size - kEndRecordSize;
  if (!ReadExact(walk, tail_start, bytes.data(), kEndRecordSize)) return false;
  if (DecodeFixed32(bytes.data()) == kEndRecordSignature && DecodeFixed16(&bytes[20]) == 0) {
    record = tail_start;
    return true;
  }
  uint32_t tail = static_cast<uint32_t>(
      std::min<uint64_t>(walk.size, uint64_t{kEndRecordSize} + kMaxCommentSize));
  bytes.resize(tail);
  tail_start = walk.size - tail;
  if (!ReadExact(walk, tail_start, bytes.data(), tail)) return false;
  return SearchEndRecord(bytes, tail_start, record);
}

// Where the central directory ends and how long it says it is and where it
// says it starts (offsets relative to the archive's first byte).
struct CentralClaim {
  uint64_t end = 0;
  uint64_t size = 0;
  uint64_t stated_start = 0;
};

// A ZIP64 end record, when its locator stands before the end record, replaces
// the 32-bit values. It is looked for where the locator says and directly
// before the locator (where it stands when bytes precede the archive).
void TakeZip64EndRecord(Walk& walk, uint64_t end_record, CentralClaim& claim) {
  if (end_record < kZip64LocatorSize + kZip64EndRecordSize) return;
  uint64_t locator = end_record - kZip64LocatorSize;
  uint8_t bytes[kZip64EndRecordSize];
  if (!ReadExact(walk, locator, bytes, kZip64LocatorSize)) return;
  if (DecodeFixed32(bytes) != kZip64LocatorSignature) return;
  uint64_t stated = DecodeFixed64(bytes + 8);
  uint64_t adjacent = locator - kZip64EndRecordSize;
  for (uint64_t at : {stated, adjacent}) {
    if (at > adjacent) continue;
    if (!ReadExact(walk, at, bytes, kZip64EndRecordSize)) continue;
    if (DecodeFixed32(bytes) != kZip64EndRecordSignature) continue;
    claim.end = at;
    claim.size = DecodeFixed64(bytes + 40);
    claim.stated_start = DecodeFixed64(bytes + 48);
    return;
  }
}

bool ClaimCentralDirectory(Walk& walk, CentralClaim& claim) {
  uint64_t end_record = 0;
  if (!FindEndRecord(walk, end_record)) return false;
  uint8_t bytes[kEndRecordSize];
  if (!ReadExact(walk, end_record, bytes, kEndRecordSize)) return false;
  claim.end = end_record;
  claim.size = DecodeFixed32(bytes + 12);
  claim.stated_start = DecodeFixed32(bytes + 16);
  TakeZip64EndRecord(walk, end_record, claim);
  return true;
}

// The directory normally ends where its end record starts; when its claimed
// size does not lead to a directory header, its claimed offset is tried.
bool LocateCentralDirectory(Walk& walk, const CentralClaim& claim, uint64_t& start) {
  if (claim.size <= claim.end &&
      SignatureAt(walk, claim.end - claim.size, kCentralHeaderSignature)) {
    start = claim.end - claim.size;
    return true;
  }
  if (claim.stated_start < claim.end &&
      SignatureAt(walk, claim.stated_start, kCentralHeaderSignature)) {
    start = claim.stated_start;
    return true;
  }
  return false;
}

// Reads one directory entry at offset; next receives where the following one
// starts. False at the end of the directory or where no entry stands; usable
// is false for an entry whose ZIP64 values are missing.
bool ReadCentralEntry(Walk& walk, uint64_t offset, uint64_t end, CentralEntry& entry, bool& usable,
                      uint64_t& next) {
  uint8_t fixed[kCentralHeaderSize];
  if (offset > end || end - offset < kCentralHeaderSize) return false;
  if (!ReadExact(walk, offset, fixed, kCentralHeaderSize)) return false;
  if (DecodeFixed32(fixed) != kCentralHeaderSignature) return false;
  uint16_t name_length = DecodeFixed16(fixed + 28);
  uint16_t extra_length = DecodeFixed16(fixed + 30);
  uint16_t comment_length = DecodeFixed16(fixed + 32);
  uint64_t uncompressed = DecodeFixed32(fixed + 24);
  entry.crc = DecodeFixed32(fixed + 16);
  entry.compressed_size = DecodeFixed32(fixed + 20);
  entry.local_offset = DecodeFixed32(fixed + 42);
  usable = true;
  if (uncompressed == kSizeInZip64Extra || entry.compressed_size == kSizeInZip64Extra ||
      entry.local_offset == kSizeInZip64Extra) {
    std::vector<uint8_t> extra;
    if (!ReadExtraField(walk, offset + kCentralHeaderSize + name_length, extra_length, extra))
      return false;
    usable = TakeZip64Values(extra, {&uncompressed, &entry.compressed_size, &entry.local_offset});
  }
  next = offset + kCentralHeaderSize + name_length + extra_length + comment_length;
  return true;
}

// Bytes before the archive (a self-extracting stub) shift every local header
// offset the directory states by the same amount. The shift is taken only when
// it, and not the stated offset, leads the first entry to a local header.
void ApplyOffsetShift(Walk& walk, uint64_t shift) {
  if (shift == 0 || walk.central.empty()) return;
  uint64_t first = walk.central.front().local_offset;
  if (SignatureAt(walk, first, kLocalHeaderSignature)) return;
  if (!SignatureAt(walk, first + shift, kLocalHeaderSignature)) return;
  for (CentralEntry& entry : walk.central) entry.local_offset += shift;
}

void LoadCentralDirectory(Walk& walk) {
  walk.central_loaded = true;
  CentralClaim claim;
  uint64_t offset = 0;
  if (!ClaimCentralDirectory(walk, claim) || !LocateCentralDirectory(walk, claim, offset)) return;
  uint64_t start = offset;
  uint64_t read_before = bytes_read_total;
  CentralEntry entry;
  bool usable = false;
  uint64_t next = 0;
  while (walk.central.size() < kMaxCentralEntries &&
         bytes_read_total - read_before < kMaxCentralBytesRead &&
         ReadCentralEntry(walk, offset, claim.end, entry, usable, next)) {
    if (usable) walk.central.push_back(entry);
    offset = next;
  }
  std::sort(
      walk.central.begin(), walk.central.end(),
      [](const CentralEntry& a, const CentralEntry& b) { return a.local_offset < b.local_offset; });
  ApplyOffsetShift(walk, start - claim.stated_start);
}

const CentralEntry* FindCentralEntry(Walk& walk, uint64_t local_offset) {
  if (!walk.central_loaded) LoadCentralDirectory(walk);
  auto found = std::lower_bound(
      walk.central.begin(), walk.central.end(), local_offset,
      [](const CentralEntry& entry, uint64_t offset) { return entry.local_offset < offset; });
  if (found == walk.central.end() || found->local_offset != local_offset) return nullptr;
  return &*found;
}

// ---------------------------------------------------------------------------
// Data descriptors.

// The length of the data descriptor at data_end: 12 bytes (16 with its
// signature), or 20 (24) in ZIP64; the long form only when a local header
// follows it and none follows the short one.
uint64_t DescriptorLength(Walk& walk, uint64_t data_end) {
  uint64_t signature = SignatureAt(walk, data_end, kDescriptorSignature) ? kSignatureSize : 0;
  uint64_t short_form = signature + kDescriptorSize32;
  uint64_t long_form = signature + kDescriptorSize64;
  if (SignatureAt(walk, data_end + short_form, kLocalHeaderSignature)) return short_form;
  if (SignatureAt(walk, data_end + long_form, kLocalHeaderSignature)) return long_form;
  return short_form;
}

// True when a descriptor whose fields start at fields records the data
// between data_start and descriptor as its compressed size (8-byte sizes when
// wide); crc receives its CRC.
bool DescriptorFits(Walk& walk, uint64_t data_start, uint64_t descriptor, uint64_t fields,
                    bool wide, uint32_t& crc) {
  uint8_t bytes[12];
  if (descriptor < data_start || !ReadExact(walk, fields, bytes, wide ? 12 : 8)) return false;
  uint64_t size = wide ? DecodeFixed64(bytes + 4) : DecodeFixed32(bytes + 4);
  crc = DecodeFixed32(bytes);
  return size == descriptor - data_start;
}

// A signed descriptor starting at at. When both widths fit, the following
// header decides, as after a directory-measured member.
bool SignedDescriptorAt(Walk& walk, uint64_t data_start, uint64_t at, MemberSpan& span) {
  uint64_t fields = at + kSignatureSize;
  bool narrow = DescriptorFits(walk, data_start, at, fields, false, span.crc);
  bool wide = DescriptorFits(walk, data_start, at, fields, true, span.crc);
  if (narrow && wide) {
    span.next = at + DescriptorLength(walk, at);
  } else if (narrow || wide) {
    span.next = fields + (narrow ? kDescriptorSize32 : kDescriptorSize64);
  }
  return narrow || wide;
}

// An unsigned descriptor ending at end (where a header, a directory record or
// the end of the file follows).
bool UnsignedDescriptorEndingAt(Walk& walk, uint64_t data_start, uint64_t end, MemberSpan& span) {
  for (uint64_t size : {kDescriptorSize32, kDescriptorSize64}) {
    if (end < size) continue;
    uint64_t at = end - size;
    if (DescriptorFits(walk, data_start, at, at, size == kDescriptorSize64, span.crc)) {
      span.next = end;
      return true;
    }
  }
  return false;
}

bool IsRecordSignature(uint32_t value) {
  return value == kLocalHeaderSignature || value == kCentralHeaderSignature ||
         value == kEndRecordSignature || value == kZip64EndRecordSignature;
}

// Without a directory entry for a deferred header: scans forward from the data
// for the first descriptor whose compressed size is exactly its distance from
// the data start. Reads the data, but only for such a damaged archive.
bool ScanForDescriptor(Walk& walk, uint64_t data_start, MemberSpan& span) {
  std::vector<uint8_t> chunk(kScanChunkSize + kSignatureSize - 1);
  for (uint64_t base = data_start; base < walk.size; base += kScanChunkSize) {
    uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(chunk.size(), walk.size - base));
    if (!ReadExact(walk, base, chunk.data(), count)) return false;
    for (uint32_t i = 0; i < kScanChunkSize && i + kSignatureSize <= count; ++i) {
      if (chunk[i] != 'P' || chunk[i + 1] != 'K') continue;
      uint32_t value = DecodeFixed32(&chunk[i]);
      if (value == kDescriptorSignature && SignedDescriptorAt(walk, data_start, base + i, span))
        return true;
      if (IsRecordSignature(value) && UnsignedDescriptorEndingAt(walk, data_start, base + i, span))
        return true;
    }
  }
  return UnsignedDescriptorEndingAt(walk, data_start, walk.size, span);
}

// ---------------------------------------------------------------------------
// The walk.

// Reads the fixed part and the name of the header at offset (its signature
// already seen). False when they run past the end of the file.
bool ReadLocalHeader(Walk& walk, uint64_t offset, LocalHeader& header) {
  uint8_t fixed[kLocalHeaderSize];
  if (!ReadExact(walk, offset, fixed, kLocalHeaderSize)) return false;
  header.offset = offset;
  header.flags = DecodeFixed16(fixed + 6);
  header.date = DecodeFixed16(fixed + 12);
  header.crc = DecodeFixed32(fixed + 14);
  header.compressed_size = DecodeFixed32(fixed + 18);
  header.uncompressed_size = DecodeFixed32(fixed + 22);
  header.name_length = DecodeFixed16(fixed + 26);
  header.extra_length = DecodeFixed16(fixed + 28);
  header.name.resize(header.name_length);
  return ReadExact(walk, offset + kLocalHeaderSize, header.name.data(), header.name_length);
}

// A local ZIP64 block holds both sizes, uncompressed first; a short one is
// read by the directory's rule (only the fields that read FFFFFFFFh).
bool TakeLocalZip64Sizes(Walk& walk, LocalHeader& header) {
  std::vector<uint8_t> extra;
  uint64_t at = header.offset + kLocalHeaderSize + header.name_length;
  if (!ReadExtraField(walk, at, header.extra_length, extra)) return false;
  size_t start = 0, length = 0;
  if (!FindZip64Block(extra, start, length)) return false;
  if (length >= 16) {
    header.uncompressed_size = DecodeFixed64(&extra[start]);
    header.compressed_size = DecodeFixed64(&extra[start + 8]);
    return true;
  }
  return TakeZip64Values(extra, {&header.uncompressed_size, &header.compressed_size});
}

// A member whose header cannot say its own size: the directory entry says it
// (and the CRC); the data descriptor after the data is skipped when the header
// defers to one.
bool MeasureFromDirectory(Walk& walk, const LocalHeader& header, uint64_t data_start,
                          MemberSpan& span) {
  bool deferred = (header.flags & kDeferredSizesFlag) != 0;
  const CentralEntry* entry = FindCentralEntry(walk, header.offset);
  if (entry == nullptr) return deferred && ScanForDescriptor(walk, data_start, span);
  if (entry->compressed_size > walk.size - data_start) return false;
  uint64_t data_end = data_start + entry->compressed_size;
  span.crc = entry->crc;
  span.next = deferred ? data_end + DescriptorLength(walk, data_end) : data_end;
  return true;
}

// Where the member's data ends and the next header may start. False when the
// member is not wholly within the file.
bool MeasureMember(Walk& walk, LocalHeader& header, MemberSpan& span) {
  uint64_t data_start = header.offset + kLocalHeaderSize + header.name_length + header.extra_length;
  if (data_start > walk.size) return false;
  if (header.flags & kDeferredSizesFlag)
    return MeasureFromDirectory(walk, header, data_start, span);
  bool in_zip64 =
      header.compressed_size == kSizeInZip64Extra || header.uncompressed_size == kSizeInZip64Extra;
  if (in_zip64 && !TakeLocalZip64Sizes(walk, header))
    return MeasureFromDirectory(walk, header, data_start, span);
  if (header.compressed_size > walk.size - data_start) return false;
  span.crc = header.crc;
  span.next = data_start + header.compressed_size;
  return true;
}

// Before the first header the file is probed in steps of 4 bytes from offset
// 0. The probes are read in chunks that start at 4 bytes and double, so an
// archive that starts at 0 costs one 4-byte read and a stub at most twice its
// own length.
bool FindFirstHeader(Walk& walk, uint64_t& position) {
  std::vector<uint8_t> chunk;
  uint64_t chunk_size = kSignatureSize;
  for (uint64_t base = 0; base + kSignatureSize <= walk.size; base += chunk_size) {
    chunk_size = std::min<uint64_t>(chunk_size * (base == 0 ? 1 : 2), kScanChunkSize);
    uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(chunk_size, walk.size - base));
    chunk.resize(count);
    if (!ReadExact(walk, base, chunk.data(), count)) return false;
    for (uint32_t i = 0; i + kSignatureSize <= count; i += kSignatureSize) {
      if (DecodeFixed32(&chunk[i]) != kLocalHeaderSignature) continue;
      position = base + i;
      return true;
    }
  }
  return false;
}

void AppendEntry(MemberTable& table, const LocalHeader& header, uint32_t crc,
                 const std::string& label) {
  MemberEntry& entry = table.entries[static_cast<size_t>(table.next_free)];
  entry.name = header.name;
  entry.crc_text = CrcText(crc);
  entry.date_text = DateText(header.date);
  entry.label = label;
  table.next_free += 1;
}

void WalkHeaders(Walk& walk, const std::string& label, MemberTable& table) {
  if (table.next_free < 0 || table.next_free >= kMaxMembers) return;
  if (table.entries.size() < kMaxMembers) table.entries.resize(kMaxMembers);
  uint64_t position = 0;
  LocalHeader header;  // one for the walk: its name buffer is reused
  MemberSpan span;
  bool at_header = FindFirstHeader(walk, position);
  while (at_header && table.next_free < kMaxMembers) {
    if (!ReadLocalHeader(walk, position, header) || !MeasureMember(walk, header, span)) return;
    AppendEntry(table, header, span.crc, label);
    position = span.next;
    at_header = SignatureAt(walk, position, kLocalHeaderSignature);
  }
}

}  // namespace

void ClearMemberTable(MemberTable& table) {
  table.entries.assign(kMaxMembers, MemberEntry());
  table.next_free = 0;
}

int16_t ReadMemberDirectory(const std::string& archive, bool sharing, const std::string& label,
                            MemberTable& table) {
  Walk walk;
  DosShare share = sharing ? DosShare::kDenyNone : DosShare::kCompat;
  int16_t error = DosOpen(archive, DosAccess::kRead, share, walk.handle);
  if (error != 0) return error;
  int64_t size = 0;
  error = DosFileSize(walk.handle, size);
  if (error == 0) {
    walk.size = size > 0 ? static_cast<uint64_t>(size) : 0;
    WalkHeaders(walk, label, table);
    error = walk.error;
  }
  DosClose(walk.handle);
  return error;
}

std::string CrcText(uint32_t crc) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(crc));
  return text;
}

std::string DateText(uint16_t dos_date) {
  unsigned day = dos_date & 0x1F;
  unsigned month = (dos_date >> 5) & 0x0F;
  std::string year = std::to_string((dos_date >> 9) + 80);
  char text[8];
  std::snprintf(text, sizeof text, "%02u%02u", month, day);
  return text + year.substr(year.size() - 2);
}

uint64_t ZipBytesReadForTest() { return bytes_read_total; }
