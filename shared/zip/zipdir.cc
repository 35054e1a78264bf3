#include "zipdir.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <utility>

#include "coding.h"
#include "dosserv.h"
#include "zipformat.h"

namespace {

// The central directory is outside input: a claimed count or size must not
// decide how much memory or reading a walk spends. As many entries as a table
// takes (32 bytes each in memory), and 256 MiB of directory bytes read for
// them however long their names and extra fields claim to be. A directory
// past either bound cannot be checked, and its archive's reading is
// incomplete.
constexpr size_t kMaxCentralEntries = kMaxMembers;
constexpr uint64_t kMaxCentralBytesRead = uint64_t{256} << 20;

// Scans (before the first header, and for a data descriptor) read in chunks
// of up to this many bytes.
constexpr uint32_t kScanChunkSize = 64 * 1024;

int32_t max_members = kMaxMembers;  // the bounds in force
uint64_t max_table_text_bytes = kMaxTableTextBytes;

uint64_t bytes_read_total = 0;     // the bytes the walks asked for
uint64_t bytes_fetched_total = 0;  // the bytes they read from the files
uint64_t fetches_total = 0;        // and in how many reads

// What the walk needs of a central directory entry: the member's CRC and
// compressed size, by the file offset of its local header. An entry whose
// ZIP64 values are missing is not usable: where its member lies is unknown.
struct CentralEntry {
  uint64_t local_offset = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint32_t crc = 0;
  bool usable = false;
};

// The central directory as a walk holds it.
struct CentralDirectory {
  bool loaded = false;
  bool end_record = false;  // the file has an end of central directory record
  bool found = false;       // the end record led to a directory
  bool truncated = false;   // the bounds stopped its reading
  uint64_t shift = 0;
  std::vector<CentralEntry> entries;    // in directory order
  std::vector<CentralEntry> by_offset;  // the usable ones, sorted by local_offset
};

// The walk asks for small pieces (a probe, a fixed part, a name) close to one
// another; they are served from blocks read ahead of them, so an archive of
// small members costs a read or two, not three a member. After a jump over
// a large member the next block is small: a header is all that stands there.
constexpr uint32_t kBlockSize = 64 * 1024;
constexpr uint32_t kShortBlockSize = 4 * 1024;

// Bytes of the file read ahead of the walk. Its room is never cleared: every
// byte of it is read before it is used.
class Block {
 public:
  size_t size() const { return size_; }
  const uint8_t* data() const { return bytes_.get(); }
  uint8_t* data() { return bytes_.get(); }
  // Room for count bytes; what it held is lost when it grows.
  void resize(size_t count) {
    if (count > room_) {
      bytes_.reset(new uint8_t[count]);
      room_ = count;
    }
    size_ = count;
  }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t room_ = 0;
  size_t size_ = 0;
};

struct Walk {
  DosHandle handle = kNoHandle;
  const uint8_t* memory = nullptr;  // the archive's bytes, for an archive held in memory
  uint64_t size = 0;
  int16_t error = 0;  // the first failed read's DOS error code
  CentralDirectory central;
  Block block;  // bytes of the file from block_offset on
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
  uint64_t size = 0;  // uncompressed; without a directory, the data's own length
  uint64_t next = 0;
};

// Reads count bytes at offset from the file itself. False when they are not
// all there or the read fails.
bool FetchExact(Walk& walk, uint64_t offset, uint8_t* buffer, uint32_t count) {
  if (walk.memory != nullptr) {
    if (offset > walk.size || count > walk.size - offset) return false;
    std::memcpy(buffer, walk.memory + offset, count);
    return true;
  }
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
  if (walk.memory != nullptr) {  // wanted never passes the end of the bytes
    std::memcpy(walk.block.data(), walk.memory + offset, wanted);
    return wanted >= count;
  }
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

// Where count bytes at offset stand in what is read of the file, read when
// they are not there yet; valid until the walk's next read. False when they
// are not all there or the read fails.
bool PeekExact(Walk& walk, uint64_t offset, uint32_t count, const uint8_t*& bytes) {
  if (offset > walk.size || count > walk.size - offset) return false;
  if (walk.memory != nullptr) {
    bytes = walk.memory + offset;
  } else {
    bool in_block = offset >= walk.block_offset &&
                    offset - walk.block_offset <= walk.block.size() &&
                    count <= walk.block.size() - (offset - walk.block_offset);
    if (!in_block && !FillBlock(walk, offset, count)) return false;
    bytes = walk.block.data() + (offset - walk.block_offset);
  }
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
// starts, name (when given) its stored name as read (valid until the walk's
// next read). False at the end of the directory or where no entry stands.
bool ReadCentralEntry(Walk& walk, uint64_t offset, uint64_t end, CentralEntry& entry,
                      uint64_t& next, std::string_view* name) {
  const uint8_t* fixed = nullptr;
  if (offset > end || end - offset < kCentralHeaderSize) return false;
  if (!PeekExact(walk, offset, kCentralHeaderSize, fixed)) return false;
  if (DecodeFixed32(fixed) != kCentralHeaderSignature) return false;
  CentralHeaderFields header = DecodeCentralHeader(fixed);
  entry.usable = true;
  if (NeedsZip64Values(header)) {
    std::vector<uint8_t> extra;
    if (!ReadExtraField(walk, offset + kCentralHeaderSize + header.name_length, header.extra_length,
                        extra))
      return false;
    entry.usable = TakeCentralZip64Values(extra.data(), extra.size(), header);
  }
  if (name != nullptr) {
    const uint8_t* bytes = nullptr;
    if (!PeekExact(walk, offset + kCentralHeaderSize, header.name_length, bytes)) return false;
    *name = std::string_view(reinterpret_cast<const char*>(bytes), header.name_length);
  }
  entry.crc = header.crc;
  entry.compressed_size = header.compressed_size;
  entry.uncompressed_size = header.uncompressed_size;
  entry.local_offset = header.local_header_offset;
  next = offset + CentralHeaderLength(header);
  return true;
}

// Finds the directory and reads its entries in directory order, within the
// bounds: room(count) first, with as many entries as the directory's bytes in
// the file can hold at most (its stated count may claim any number), then
// take(entry, name) for each (name as read, empty unless with_names). claim
// and start receive where the directory stands.
template <typename Room, typename Take>
void ForEachCentralEntry(Walk& walk, bool with_names, CentralDirectoryClaim& claim, uint64_t& start,
                         Room room, Take take) {
  CentralDirectory& central = walk.central;
  central.loaded = true;
  ZipReadAt read = ReaderOf(walk);
  if (!ClaimCentralDirectory(read, walk.size, claim)) return;
  central.end_record = true;
  if (!LocateCentralDirectory(read, claim, start)) return;
  central.found = true;
  room(static_cast<size_t>(std::min<uint64_t>(
      {claim.entries, (claim.end - start) / kCentralHeaderSize, kMaxCentralEntries})));
  uint64_t offset = start;
  uint64_t read_before = bytes_read_total;
  size_t taken = 0;
  CentralEntry entry;
  std::string_view name;
  uint64_t next = 0;
  while (ReadCentralEntry(walk, offset, claim.end, entry, next, with_names ? &name : nullptr)) {
    if (taken >= kMaxCentralEntries || bytes_read_total - read_before >= kMaxCentralBytesRead) {
      central.truncated = true;
      break;
    }
    take(entry, name);
    taken += 1;
    offset = next;
  }
}

// Reads the directory's entries in directory order (with their names when
// names is given), within the bounds, and shifts their local offsets by the
// bytes before the archive that the offsets leave out.
void LoadCentralDirectory(Walk& walk, std::vector<std::string>* names = nullptr) {
  CentralDirectory& central = walk.central;
  CentralDirectoryClaim claim;
  uint64_t start = 0;
  ForEachCentralEntry(
      walk, names != nullptr, claim, start,
      [&](size_t room) {
        central.entries.reserve(room);
        if (names != nullptr) names->reserve(room);
      },
      [&](const CentralEntry& entry, std::string_view name) {
        central.entries.push_back(entry);
        if (names != nullptr) names->emplace_back(name);
      });
  if (!central.found) return;
  ZipReadAt read = ReaderOf(walk);
  uint64_t lowest = UINT64_MAX;
  for (const CentralEntry& e : central.entries) {
    if (e.usable) lowest = std::min(lowest, e.local_offset);
  }
  if (lowest == UINT64_MAX) return;
  central.shift = LocalOffsetShift(read, start, claim.stated_start, lowest);
  for (CentralEntry& e : central.entries) {
    if (e.usable) e.local_offset += central.shift;
    // A listing asks for no entry by its offset.
    if (e.usable && names == nullptr) central.by_offset.push_back(e);
  }
  std::sort(
      central.by_offset.begin(), central.by_offset.end(),
      [](const CentralEntry& a, const CentralEntry& b) { return a.local_offset < b.local_offset; });
}

const CentralDirectory& Central(Walk& walk) {
  if (!walk.central.loaded) LoadCentralDirectory(walk);
  return walk.central;
}

const CentralEntry* FindCentralEntry(Walk& walk, uint64_t local_offset) {
  const std::vector<CentralEntry>& sorted = Central(walk).by_offset;
  auto found = std::lower_bound(
      sorted.begin(), sorted.end(), local_offset,
      [](const CentralEntry& entry, uint64_t offset) { return entry.local_offset < offset; });
  if (found == sorted.end() || found->local_offset != local_offset) return nullptr;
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
  span.size = at - data_start;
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
      span.size = at - data_start;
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
  span.size = entry->uncompressed_size;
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
  span.size = header.uncompressed_size;
  span.next = data_start + header.compressed_size;
  return true;
}

// Scans the file byte by byte for the first local header signature, in chunks
// that start small and double, so that a short stub costs little.
bool ScanForFirstHeader(Walk& walk, uint64_t& position) {
  std::vector<uint8_t> chunk;
  uint64_t chunk_size = 256;
  for (uint64_t base = 0; base + kSignatureSize <= walk.size;) {
    uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(chunk_size, walk.size - base));
    chunk.resize(count);
    if (!ReadExact(walk, base, chunk.data(), count)) return false;
    for (uint32_t i = 0; i + kSignatureSize <= count; ++i) {
      if (chunk[i] != 'P' || DecodeFixed32(&chunk[i]) != kLocalHeaderSignature) continue;
      position = base + i;
      return true;
    }
    if (count < kSignatureSize) break;
    base += count - (kSignatureSize - 1);  // a signature may straddle two chunks
    chunk_size = std::min<uint64_t>(chunk_size * 2, kScanChunkSize);
  }
  return false;
}

// Where the walk starts: offset 0 when a header stands there; else the lowest
// local header the central directory names (a stub of any length before the
// archive); else the first signature a byte scan finds.
bool FindFirstHeader(Walk& walk, uint64_t& position) {
  position = 0;
  if (SignatureAt(walk, 0, kLocalHeaderSignature)) return true;
  for (const CentralEntry& entry : Central(walk).by_offset) {
    if (!SignatureAt(walk, entry.local_offset, kLocalHeaderSignature)) continue;
    position = entry.local_offset;
    return true;
  }
  return ScanForFirstHeader(walk, position);
}

// False when the table cannot take the entry: its bound is reached.
bool AppendEntry(MemberTable& table, const LocalHeader& header, const MemberSpan& span,
                 const std::string& label) {
  uint64_t text = header.name.size() + label.size();
  if (table.next_free >= max_members || table.text_bytes + text > max_table_text_bytes) {
    table.overflowed = true;
    return false;
  }
  auto number = static_cast<size_t>(table.next_free);
  if (number >= table.entries.size()) table.entries.resize(number + 1);
  MemberEntry& entry = table.entries[number];
  entry.name = header.name;
  entry.crc_text = CrcText(span.crc);
  entry.crc_known = span.crc != 0 || span.size == 0;
  entry.date_text = DateText(header.date);
  entry.label = label;
  entry.offset = header.offset;
  table.next_free += 1;
  table.text_bytes += text;
  return true;
}

// How the walk went, for the check that it missed nothing.
struct WalkEnd {
  bool stopped_early = false;    // a header it could not read whole, or the table's bound
  uint64_t position = 0;         // where the last header's member ended
  std::vector<uint64_t> walked;  // the offsets of the headers listed, ascending
};

// Yes when every member the archive holds was listed: every usable local
// header the directory names was walked, the directory names none it cannot
// place, and without a directory the walk ran to the end of the file. An
// empty archive (an end record naming no directory entry) holds nothing.
bool WalkWasComplete(Walk& walk, const WalkEnd& end) {
  if (end.stopped_early) return false;
  const CentralDirectory& central = Central(walk);
  if (!central.found) return end.position == walk.size || end.walked.empty();
  if (central.truncated || central.by_offset.size() != central.entries.size()) return false;
  size_t w = 0;
  for (const CentralEntry& entry : central.by_offset) {
    while (w < end.walked.size() && end.walked[w] < entry.local_offset) ++w;
    if (w == end.walked.size() || end.walked[w] != entry.local_offset) return false;
  }
  return true;
}

void WalkHeaders(Walk& walk, const std::string& label, MemberTable& table,
                 DirectoryReading& reading) {
  uint64_t position = 0;
  LocalHeader header;  // one for the walk: its name buffer is reused
  MemberSpan span;
  WalkEnd end;
  bool at_header = FindFirstHeader(walk, position);
  reading.zip = at_header || Central(walk).end_record;
  while (at_header) {
    if (!ReadLocalHeader(walk, position, header) || !MeasureMember(walk, header, span) ||
        !AppendEntry(table, header, span, label)) {
      end.stopped_early = true;
      break;
    }
    end.walked.push_back(position);
    position = span.next;
    end.position = position;
    at_header = SignatureAt(walk, position, kLocalHeaderSignature);
  }
  reading.complete = WalkWasComplete(walk, end);
}

// Opens the archive for reading and finds its size.
int16_t OpenWalk(const std::string& archive, bool sharing, Walk& walk) {
  int16_t error = DosOpen(archive, DosAccess::kRead, ArchiveShare(sharing), walk.handle);
  if (error != 0) return error;
  int64_t size = 0;
  error = DosFileSize(walk.handle, size);
  walk.size = size > 0 ? static_cast<uint64_t>(size) : 0;
  if (error != 0) DosClose(walk.handle);
  return error;
}

}  // namespace

DosShare ArchiveShare(bool sharing) { return sharing ? DosShare::kDenyNone : DosShare::kCompat; }

void ClearMemberTable(MemberTable& table) { table = MemberTable(); }

void EmptyMemberTable(MemberTable& table) {
  table.next_free = 0;
  table.text_bytes = 0;
  table.overflowed = false;
}

DirectoryReading ReadMemberDirectoryInMemory(const std::vector<uint8_t>& archive,
                                             const std::string& label, MemberTable& table) {
  DirectoryReading reading;
  Walk walk;
  walk.memory = archive.data();
  walk.size = archive.size();
  WalkHeaders(walk, label, table, reading);
  return reading;
}

DirectoryReading ReadMemberDirectory(const std::string& archive, bool sharing,
                                     const std::string& label, MemberTable& table) {
  DirectoryReading reading;
  // An archive the services layer read ahead (a build's) is walked in memory.
  std::vector<uint8_t> bytes;
  if (DosTakeReadAhead(archive, reading.error, bytes)) {
    if (reading.error != 0) {
      reading.complete = false;
      return reading;
    }
    return ReadMemberDirectoryInMemory(bytes, label, table);
  }
  Walk walk;
  reading.error = OpenWalk(archive, sharing, walk);
  if (reading.error != 0) {
    reading.complete = false;
    return reading;
  }
  WalkHeaders(walk, label, table, reading);
  DosClose(walk.handle);
  if (walk.error != 0) {
    reading.error = walk.error;
    reading.complete = false;
  }
  return reading;
}

namespace {

// The end of the file, where the end record stands and, in archives of a few
// dozen members, the whole central directory: such a listing costs one read.
void ReadTail(Walk& walk) {
  uint64_t offset = walk.size > kShortBlockSize ? walk.size - kShortBlockSize : 0;
  FillBlock(walk, offset, static_cast<uint32_t>(walk.size - offset));
}

}  // namespace

namespace {

// The listing of the archive open for the walk; the handle stays open.
int16_t ListCentralDirectory(Walk& walk, CentralListing& listing) {
  ReadTail(walk);
  std::vector<std::string> names;
  LoadCentralDirectory(walk, &names);
  const CentralDirectory& central = walk.central;
  listing.found = central.found;
  listing.complete = !central.truncated;
  listing.shift = central.shift;
  listing.file_size = walk.size;
  listing.entries.reserve(central.entries.size());
  for (size_t i = 0; i < central.entries.size(); ++i) {
    const CentralEntry& entry = central.entries[i];
    listing.entries.push_back(CentralPlace{entry.usable ? entry.local_offset : UINT64_MAX,
                                           std::move(names[i]), entry.crc, entry.compressed_size,
                                           entry.uncompressed_size});
  }
  return walk.error;
}

}  // namespace

int16_t ReadCentralListing(const std::string& archive, bool sharing, CentralListing& listing) {
  listing = CentralListing();
  Walk walk;
  int16_t error = OpenWalk(archive, sharing, walk);
  if (error != 0) return error;
  error = ListCentralDirectory(walk, listing);
  DosClose(walk.handle);
  return error;
}

int16_t ReadCentralListingOf(DosHandle handle, int64_t size, CentralListing& listing) {
  listing = CentralListing();
  Walk walk;
  walk.handle = handle;
  walk.size = size > 0 ? static_cast<uint64_t>(size) : 0;
  return ListCentralDirectory(walk, listing);
}

int16_t VisitCentralDirectory(DosHandle handle, int64_t size, const CentralVisit& visit,
                              CentralVisitEnd& end) {
  end = CentralVisitEnd();
  Walk walk;
  walk.handle = handle;
  walk.size = size > 0 ? static_cast<uint64_t>(size) : 0;
  ReadTail(walk);
  CentralDirectoryClaim claim;
  uint64_t start = 0;
  ForEachCentralEntry(
      walk, true, claim, start, [](size_t) {},
      [&](const CentralEntry& entry, std::string_view name) {
        visit(CentralEntryView{name, entry.crc, entry.compressed_size, entry.uncompressed_size});
      });
  end.found = walk.central.found;
  end.complete = !walk.central.truncated;
  return walk.error;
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

void SetMemberTableBoundsForTest(int32_t entries, uint64_t text_bytes) {
  max_members = entries;
  max_table_text_bytes = text_bytes;
}

uint64_t ZipBytesReadForTest() { return bytes_read_total; }

uint64_t ZipBytesFetchedForTest() { return bytes_fetched_total; }

uint64_t ZipReadsForTest() { return fetches_total; }
