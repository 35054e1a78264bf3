#include "zipdir.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "coding.h"
#include "dosserv.h"
#include "zipformat.h"

namespace {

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

uint64_t bytes_read_total = 0;     // the bytes the walks asked for
uint64_t bytes_fetched_total = 0;  // the bytes they read from the files
uint64_t fetches_total = 0;        // and in how many reads

// What the walk needs of a central directory entry: the member's CRC and
// compressed size, by the file offset of its local header.
struct CentralEntry {
  uint64_t local_offset = 0;
  uint32_t crc = 0;
  uint64_t compressed_size = 0;
};

// The walk asks for small pieces (a probe, a fixed part, a name) close to one
// another; they are served from blocks read ahead of them, so an archive of
// small members costs a read or two, not three a member. After a jump over
// a large member the next block is small: a header is all that stands there.
constexpr uint32_t kBlockSize = 64 * 1024;
constexpr uint32_t kShortBlockSize = 4 * 1024;

struct Walk {
  DosHandle handle = kNoHandle;
  uint64_t size = 0;
  int16_t error = 0;  // the first failed read's DOS error code
  bool central_loaded = false;
  std::vector<CentralEntry> central;  // sorted by local_offset
  std::vector<uint8_t> block;         // bytes of the file from block_offset on
  uint64_t block_offset = 0;
};

// A local header's fixed part (sizes widened by its ZIP64 block), where it
// stands, and its name.
struct LocalHeader : LocalHeaderFields {
  uint64_t offset = 0;
  std::string name;
};

// A member as the walk lists it: its CRC, and where the next header may start.
struct MemberSpan {
  uint32_t crc = 0;
  uint64_t next = 0;
};

// Reads count bytes at offset from the file itself. False when they are not
// all there or the read fails.
bool FetchExact(Walk& walk, uint64_t offset, uint8_t* buffer, uint32_t count) {
  uint32_t got = 0;
  int16_t error = DosReadAt(walk.handle, offset, buffer, count, got);
  bytes_fetched_total += got;
  fetches_total += 1;
  if (error != 0) {
    walk.error = error;
    return false;
  }
  return got == count;
}

// Reads a block at offset holding at least count bytes, as far as the file
// goes. A read that fails part-way has read up to the failing spot: when the
// bytes asked for came before it, the walk goes on with them, as it would
// have had it read them alone.
bool FillBlock(Walk& walk, uint64_t offset, uint32_t count) {
  uint64_t block_end = walk.block_offset + walk.block.size();
  bool far_jump = offset > block_end && offset - block_end >= kShortBlockSize;
  uint32_t wanted = std::max(count, far_jump ? kShortBlockSize : kBlockSize);
  wanted = static_cast<uint32_t>(std::min<uint64_t>(wanted, walk.size - offset));
  walk.block.resize(wanted);
  walk.block_offset = offset;
  uint32_t got = 0;
  int16_t error = DosReadAt(walk.handle, offset, walk.block.data(), wanted, got);
  bytes_fetched_total += got;
  fetches_total += 1;
  walk.block.resize(got);
  if (got >= count) return true;
  if (error != 0) walk.error = error;
  return false;
}

// Reads exactly count bytes at offset, never asking for bytes past the end of
// the file. False when they are not all there or the read fails.
bool ReadExact(Walk& walk, uint64_t offset, void* buffer, uint32_t count) {
  if (count == 0) return offset <= walk.size;
  if (offset > walk.size || count > walk.size - offset) return false;
  auto* bytes = static_cast<uint8_t*>(buffer);
  bool in_block = offset >= walk.block_offset && offset - walk.block_offset <= walk.block.size() &&
                  count <= walk.block.size() - (offset - walk.block_offset);
  if (!in_block) {
    if (count > kBlockSize) {
      if (!FetchExact(walk, offset, bytes, count)) return false;
      bytes_read_total += count;
      return true;
    }
    if (!FillBlock(walk, offset, count)) return false;
  }
  std::memcpy(bytes, walk.block.data() + (offset - walk.block_offset), count);
  bytes_read_total += count;
  return true;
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
// The central directory, read once per walk and only when a header needs it.

ZipReadAt ReaderOf(Walk& walk) {
  return [&walk](uint64_t offset, uint8_t* buffer, uint32_t count) {
    return ReadExact(walk, offset, buffer, count);
  };
}

bool ReadExtraField(Walk& walk, uint64_t offset, uint16_t length, std::vector<uint8_t>& extra) {
  extra.resize(length);
  return ReadExact(walk, offset, extra.data(), length);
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
  CentralHeaderFields header = DecodeCentralHeader(fixed);
  usable = true;
  if (NeedsZip64Values(header)) {
    std::vector<uint8_t> extra;
    if (!ReadExtraField(walk, offset + kCentralHeaderSize + header.name_length, header.extra_length,
                        extra))
      return false;
    usable = TakeCentralZip64Values(extra.data(), extra.size(), header);
  }
  entry.crc = header.crc;
  entry.compressed_size = header.compressed_size;
  entry.local_offset = header.local_header_offset;
  next = offset + CentralHeaderLength(header);
  return true;
}

void LoadCentralDirectory(Walk& walk) {
  walk.central_loaded = true;
  ZipReadAt read = ReaderOf(walk);
  CentralDirectoryClaim claim;
  uint64_t start = 0;
  if (!ClaimCentralDirectory(read, walk.size, claim) || !LocateCentralDirectory(read, claim, start))
    return;
  uint64_t offset = start;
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
  if (walk.central.empty()) return;
  std::sort(
      walk.central.begin(), walk.central.end(),
      [](const CentralEntry& a, const CentralEntry& b) { return a.local_offset < b.local_offset; });
  uint64_t shift =
      LocalOffsetShift(read, start, claim.stated_start, walk.central.front().local_offset);
  for (CentralEntry& central_entry : walk.central) central_entry.local_offset += shift;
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
  uint8_t bytes[zip_descriptor::kCompressedSize + 8];
  uint32_t count = zip_descriptor::kCompressedSize + (wide ? 8 : 4);
  if (descriptor < data_start || !ReadExact(walk, fields, bytes, count)) return false;
  const uint8_t* size_field = bytes + zip_descriptor::kCompressedSize;
  uint64_t size = wide ? DecodeFixed64(size_field) : DecodeFixed32(size_field);
  crc = DecodeFixed32(bytes + zip_descriptor::kCrc);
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
  static_cast<LocalHeaderFields&>(header) = DecodeLocalHeader(fixed);
  header.offset = offset;
  header.name.resize(header.name_length);
  return ReadExact(walk, offset + kLocalHeaderSize, header.name.data(), header.name_length);
}

// The header's sizes from its ZIP64 block. False when the extra field cannot
// be read or holds no usable block.
bool ReadLocalZip64Sizes(Walk& walk, LocalHeader& header) {
  std::vector<uint8_t> extra;
  uint64_t at = header.offset + kLocalHeaderSize + header.name_length;
  if (!ReadExtraField(walk, at, header.extra_length, extra)) return false;
  return TakeLocalZip64Sizes(extra.data(), extra.size(), header);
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
  bool in_zip64 = header.compressed_size == kValueInZip64Extra ||
                  header.uncompressed_size == kValueInZip64Extra;
  if (in_zip64 && !ReadLocalZip64Sizes(walk, header))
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

// Formatted by hand: the builder forms these texts for every member it reads.
std::string CrcText(uint32_t crc) {
  static const char kHexDigits[] = "0123456789ABCDEF";
  std::string text(8, '0');
  for (size_t i = text.size(); i-- > 0; crc >>= 4) text[i] = kHexDigits[crc & 0xF];
  return text;
}

namespace {

// The last two decimal digits of value, at text[at] and text[at + 1].
void PutTwoDigits(std::string& text, size_t at, unsigned value) {
  text[at] = static_cast<char>('0' + value / 10 % 10);
  text[at + 1] = static_cast<char>('0' + value % 10);
}

}  // namespace

std::string DateText(uint16_t dos_date) {
  unsigned day = dos_date & 0x1Fu;
  unsigned month = (dos_date >> 5) & 0x0Fu;
  unsigned year = (dos_date >> 9) + 80u;  // 80 to 207: the last two digits
  std::string text(6, '0');
  PutTwoDigits(text, 0, month);
  PutTwoDigits(text, 2, day);
  PutTwoDigits(text, 4, year);
  return text;
}

uint64_t ZipBytesReadForTest() { return bytes_read_total; }

uint64_t ZipBytesFetchedForTest() { return bytes_fetched_total; }

uint64_t ZipReadsForTest() { return fetches_total; }
