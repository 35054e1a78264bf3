/*
 * Decodes the little-endian headers of a ZIP archive and finds its central directory through a
 * caller-supplied read function. The search runs from the back of the file: the end record gives a
 * claim about the directory, a ZIP64 end record may replace that claim, and the directory's start
 * is accepted only where a central header signature stands. Decoded headers can still hold marker
 * values in their size and offset fields, which the ZIP64 functions then replace from the extra
 * field. Failures are reported by return value.
 */
#include "zipformat.h"

#include <algorithm>
#include <vector>

#include "coding.h"

// The caller must supply the whole fixed part of the header, since neither its length nor its
// signature is checked here.
LocalHeaderFields DecodeLocalHeader(const uint8_t* fixed) {
  LocalHeaderFields header;
  header.flags = DecodeFixed16(fixed + zip_local::kFlags);
  header.method = DecodeFixed16(fixed + zip_local::kMethod);
  header.date = DecodeFixed16(fixed + zip_local::kDate);
  header.crc = DecodeFixed32(fixed + zip_local::kCrc);
  header.compressed_size = DecodeFixed32(fixed + zip_local::kCompressedSize);
  header.uncompressed_size = DecodeFixed32(fixed + zip_local::kUncompressedSize);
  header.name_length = DecodeFixed16(fixed + zip_local::kNameLength);
  header.extra_length = DecodeFixed16(fixed + zip_local::kExtraLength);
  return header;
}

CentralHeaderFields DecodeCentralHeader(const uint8_t* fixed) {
  CentralHeaderFields header;
  header.flags = DecodeFixed16(fixed + zip_central::kFlags);
  header.method = DecodeFixed16(fixed + zip_central::kMethod);
  header.crc = DecodeFixed32(fixed + zip_central::kCrc);
  header.compressed_size = DecodeFixed32(fixed + zip_central::kCompressedSize);
  header.uncompressed_size = DecodeFixed32(fixed + zip_central::kUncompressedSize);
  header.local_header_offset = DecodeFixed32(fixed + zip_central::kLocalHeaderOffset);
  header.name_length = DecodeFixed16(fixed + zip_central::kNameLength);
  header.extra_length = DecodeFixed16(fixed + zip_central::kExtraLength);
  header.comment_length = DecodeFixed16(fixed + zip_central::kCommentLength);
  return header;
}

// Distance from this header to the one after it. The sum starts from a 64-bit value, so the three
// 16-bit lengths cannot overflow it.
uint64_t CentralHeaderLength(const CentralHeaderFields& header) {
  return uint64_t{kCentralHeaderSize} + header.name_length + header.extra_length +
         header.comment_length;
}

// ---------------------------------------------------------------------------
// The ZIP64 extra field.

bool FindZip64Block(const uint8_t* extra, size_t length, size_t& start, size_t& data_length) {
  size_t at = 0;
  while (length - at >= kExtraBlockHeaderSize) {
    uint16_t id = DecodeFixed16(extra + at + zip_extra::kId);
    size_t block = DecodeFixed16(extra + at + zip_extra::kDataLength);
    // Keeps at <= length, so the unsigned subtraction in the loop condition cannot wrap. A block
    // that claims more data than remains ends the search as a failure.
    if (block > length - at - kExtraBlockHeaderSize) return false;
    if (id == kZip64ExtraId) {
      start = at + kExtraBlockHeaderSize;
      data_length = block;
      return true;
    }
    at += kExtraBlockHeaderSize + block;
  }
  return false;
}

// The order of fields matters: the block stores values only for fields that hold the marker, one
// after another. If only the second of two fields is marked, the first 8 bytes belong to it. With
// no marked field the extra data is not looked at and the result is true. On false, earlier fields
// may already have been replaced.
bool TakeZip64Values(const uint8_t* extra, size_t length, std::initializer_list<uint64_t*> fields) {
  if (std::none_of(fields.begin(), fields.end(),
                   [](const uint64_t* field) { return *field == kValueInZip64Extra; }))
    return true;
  size_t at = 0, data_length = 0;
  if (!FindZip64Block(extra, length, at, data_length)) return false;
  size_t end = at + data_length;
  for (uint64_t* field : fields) {
    if (*field != kValueInZip64Extra) continue;
    if (end - at < 8) return false;
    *field = DecodeFixed64(extra + at);
    at += 8;
  }
  return true;
}

bool TakeCentralZip64Values(const uint8_t* extra, size_t length, CentralHeaderFields& header) {
  return TakeZip64Values(
      extra, length,
      {&header.uncompressed_size, &header.compressed_size, &header.local_header_offset});
}

bool NeedsZip64Values(const CentralHeaderFields& header) {
  return header.uncompressed_size == kValueInZip64Extra ||
         header.compressed_size == kValueInZip64Extra ||
         header.local_header_offset == kValueInZip64Extra;
}

// Unlike TakeZip64Values, this fails when there is no ZIP64 block, even if neither size is marked.
// A block of 16 bytes or more supplies both sizes whatever the header held; a shorter one supplies
// just the marked sizes.
bool TakeLocalZip64Sizes(const uint8_t* extra, size_t length, LocalHeaderFields& header) {
  size_t start = 0, data_length = 0;
  if (!FindZip64Block(extra, length, start, data_length)) return false;
  if (data_length >= 16) {
    header.uncompressed_size = DecodeFixed64(extra + start);
    header.compressed_size = DecodeFixed64(extra + start + 8);
    return true;
  }
  return TakeZip64Values(extra, length, {&header.uncompressed_size, &header.compressed_size});
}

// ---------------------------------------------------------------------------
// Finding the central directory.

bool SignatureAt(const ZipReadAt& read, uint64_t offset, uint32_t signature) {
  uint8_t bytes[kSignatureSize];
  // A failed read counts as a mismatch, and the short circuit keeps unread bytes from being
  // decoded.
  return read(offset, bytes, kSignatureSize) && DecodeFixed32(bytes) == signature;
}

namespace {

// Searches bytes (the file's last ones, from tail_start) backwards for the
// end record: the last signature whose comment ends exactly at the end of the
// file, else the last signature there at all.
bool SearchEndRecord(const std::vector<uint8_t>& bytes, uint64_t tail_start, uint64_t& record) {
  bool found = false;
  size_t tail = bytes.size();
  // Needs at least kEndRecordSize bytes, which FindEndRecord ensures. With 30 bytes and a 22-byte
  // record, i runs from 8 down to 0; a signature at 3 is exact if its comment length is 5, as 3 +
  // 22 + 5 = 30.
  for (size_t i = tail - kEndRecordSize + 1; i-- > 0;) {
    if (DecodeFixed32(&bytes[i]) != kEndRecordSignature) continue;
    bool exact = i + kEndRecordSize + DecodeFixed16(&bytes[i + zip_end::kCommentLength]) == tail;
    // The first hit, nearest the end of the file, stays as the fallback unless an exact one turns
    // up further forward.
    if (!found || exact) record = tail_start + i;
    if (exact) return true;
    found = true;
  }
  return found;
}

// Most archives have no comment, so the last 22 bytes are tried first.
bool FindEndRecord(const ZipReadAt& read, uint64_t file_size, uint64_t& record) {
  if (file_size < kEndRecordSize) return false;
  std::vector<uint8_t> bytes(kEndRecordSize);
  uint64_t tail_start = file_size - kEndRecordSize;
  if (!read(tail_start, bytes.data(), kEndRecordSize)) return false;
  if (DecodeFixed32(bytes.data()) == kEndRecordSignature &&
      DecodeFixed16(&bytes[zip_end::kCommentLength]) == 0) {
    record = tail_start;
    return true;
  }
  // The comment length is a 16-bit field, so the record cannot start further back than this, and
  // the buffer stays small for huge files.
  uint32_t tail = static_cast<uint32_t>(
      std::min<uint64_t>(file_size, uint64_t{kEndRecordSize} + kMaxEndCommentSize));
  bytes.resize(tail);
  tail_start = file_size - tail;
  if (!read(tail_start, bytes.data(), tail)) return false;
  return SearchEndRecord(bytes, tail_start, record);
}

// Where the locator says the ZIP64 end record is, and directly before the
// locator (where it stands when bytes precede the archive).
void TakeZip64EndRecord(const ZipReadAt& read, uint64_t end_record, CentralDirectoryClaim& claim) {
  // Ensures that neither subtraction below wraps. On every early return the claim keeps the values
  // from the ordinary end record.
  if (end_record < kZip64LocatorSize + kZip64EndRecordSize) return;
  uint64_t locator = end_record - kZip64LocatorSize;
  uint8_t bytes[kZip64EndRecordSize];
  if (!read(locator, bytes, kZip64LocatorSize)) return;
  if (DecodeFixed32(bytes) != kZip64LocatorSignature) return;
  // Must be decoded before the loop, which reads into the same buffer.
  uint64_t stated = DecodeFixed64(bytes + zip64_locator::kEndRecordOffset);
  uint64_t adjacent = locator - kZip64EndRecordSize;
  for (uint64_t at : {stated, adjacent}) {
    // A record starting later than adjacent would overlap the locator.
    if (at > adjacent) continue;
    if (!read(at, bytes, kZip64EndRecordSize)) continue;
    if (DecodeFixed32(bytes) != kZip64EndRecordSignature) continue;
    claim.end = at;
    claim.entries = DecodeFixed64(bytes + zip64_end::kEntries);
    claim.size = DecodeFixed64(bytes + zip64_end::kDirectorySize);
    claim.stated_start = DecodeFixed64(bytes + zip64_end::kDirectoryOffset);
    return;
  }
}

}  // namespace

bool ClaimCentralDirectory(const ZipReadAt& read, uint64_t file_size,
                           CentralDirectoryClaim& claim) {
  uint64_t end_record = 0;
  if (!FindEndRecord(read, file_size, end_record)) return false;
  uint8_t bytes[kEndRecordSize];
  if (!read(end_record, bytes, kEndRecordSize)) return false;
  claim.end = end_record;
  claim.entries = DecodeFixed16(bytes + zip_end::kEntries);
  claim.size = DecodeFixed32(bytes + zip_end::kDirectorySize);
  claim.stated_start = DecodeFixed32(bytes + zip_end::kDirectoryOffset);
  // Runs last because it overwrites the narrower 16-bit and 32-bit values set above, and moves
  // claim.end to the ZIP64 record, which then bounds the directory.
  TakeZip64EndRecord(read, end_record, claim);
  return true;
}

bool LocateCentralDirectory(const ZipReadAt& read, const CentralDirectoryClaim& claim,
                            uint64_t& start) {
  // Counting back from the end is tried first because it still works when bytes precede the
  // archive and the stated offset is off. With size 0 this probes the end record itself, whose
  // signature differs.
  if (claim.size <= claim.end &&
      SignatureAt(read, claim.end - claim.size, kCentralHeaderSignature)) {
    start = claim.end - claim.size;
    return true;
  }
  if (claim.stated_start < claim.end &&
      SignatureAt(read, claim.stated_start, kCentralHeaderSignature)) {
    start = claim.stated_start;
    return true;
  }
  return false;
}

// Returns what to add to stored local header offsets. If the directory is stated at 1000 but found
// at 1100, the shift is 100, used only if no local header stands at the stored offset and one
// stands 100 bytes later. If found at 900, the shift wraps and adding it subtracts 100. Zero also
// means that no shift could be confirmed.
uint64_t LocalOffsetShift(const ZipReadAt& read, uint64_t start, uint64_t stated_start,
                          uint64_t lowest_local_offset) {
  uint64_t shift = start - stated_start;  // modulo 2^64: bytes may also be missing
  if (shift == 0) return 0;
  if (SignatureAt(read, lowest_local_offset, kLocalHeaderSignature)) return 0;
  if (!SignatureAt(read, lowest_local_offset + shift, kLocalHeaderSignature)) return 0;
  return shift;
}
