// The ZIP format as the member directory reader and the extraction tool both
// read it: every record's signature, size and field offsets, the decoding of
// the fixed parts, the ZIP64 extra field, and how the central directory is
// found (with the shift of offsets that bytes before the archive cause).
//
// All integers are little-endian. A record starts with its 4-byte signature,
// the bytes 50 4B ("PK") and two more; the value of those 4 bytes is given.
// Fields that read FFFFFFFFh (kValueInZip64Extra) hold their real 64-bit value
// in the ZIP64 extra field, or in the ZIP64 end record for the end record's.
//
// Nothing decoded here is trusted: the callers check every offset and length
// against the file before they use it. The functions that read go through a
// ZipReadAt, which must refuse any range not wholly within the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>

// ---------------------------------------------------------------------------
// Signatures.

constexpr uint32_t kLocalHeaderSignature = 0x04034B50;     // 50 4B 03 04
constexpr uint32_t kCentralHeaderSignature = 0x02014B50;   // 50 4B 01 02
constexpr uint32_t kDescriptorSignature = 0x08074B50;      // 50 4B 07 08
constexpr uint32_t kEndRecordSignature = 0x06054B50;       // 50 4B 05 06
constexpr uint32_t kZip64EndRecordSignature = 0x06064B50;  // 50 4B 06 06
constexpr uint32_t kZip64LocatorSignature = 0x07064B50;    // 50 4B 06 07
constexpr uint32_t kSignatureSize = 4;

// General purpose flags and compression methods.
constexpr uint16_t kEncryptedFlag = 1 << 0;
constexpr uint16_t kDeferredSizesFlag = 1 << 3;  // CRC and sizes in a data descriptor
constexpr uint16_t kStoredMethod = 0;
constexpr uint16_t kDeflatedMethod = 8;

// A 32-bit size or offset whose value stands in the ZIP64 extra field.
constexpr uint32_t kValueInZip64Extra = 0xFFFFFFFF;

// ---------------------------------------------------------------------------
// Local file header, kLocalHeaderSize bytes, followed by the name (n bytes),
// the extra field (e bytes) and the member's data:
//   offset width field
//   0      4     signature 50 4B 03 04
//   4      2     version needed to extract
//   6      2     general purpose flags
//   8      2     compression method
//   10     2     last modification time (DOS time word)
//   12     2     last modification date (DOS date word)
//   14     4     CRC-32 (0 when bit 3 of the flags defers it to a data descriptor)
//   18     4     compressed size (0 when deferred; FFFFFFFFh: in the ZIP64 extra field)
//   22     4     uncompressed size (0 when deferred; FFFFFFFFh: in the ZIP64 extra field)
//   26     2     name length n
//   28     2     extra field length e
//   30     n     name, as stored ("/" between directory parts)
//   30 + n e     extra field
namespace zip_local {
constexpr uint32_t kFlags = 6;
constexpr uint32_t kMethod = 8;
constexpr uint32_t kDate = 12;
constexpr uint32_t kCrc = 14;
constexpr uint32_t kCompressedSize = 18;
constexpr uint32_t kUncompressedSize = 22;
constexpr uint32_t kNameLength = 26;
constexpr uint32_t kExtraLength = 28;
}  // namespace zip_local
constexpr uint32_t kLocalHeaderSize = 4 + 2 + 2 + 2 + 2 + 2 + 4 + 4 + 4 + 2 + 2;
static_assert(kLocalHeaderSize == 30);

// Data descriptor, after the data of a member whose header defers its CRC and
// sizes (flag bit 3), optionally after its own signature 50 4B 07 08:
//   offset width field
//   0      4     CRC-32
//   4      4     compressed size (8 bytes in ZIP64)
//   8      4     uncompressed size (8 bytes, at 12, in ZIP64)
namespace zip_descriptor {
constexpr uint32_t kCrc = 0;
constexpr uint32_t kCompressedSize = 4;
}  // namespace zip_descriptor
constexpr uint32_t kDescriptorSize32 = 4 + 4 + 4;
constexpr uint32_t kDescriptorSize64 = 4 + 8 + 8;

// Central directory header, kCentralHeaderSize bytes, one per member, followed
// by the name (n bytes), the extra field (e bytes) and the comment (c bytes):
//   offset width field
//   0      4     signature 50 4B 01 02
//   4      2     version made by
//   6      2     version needed to extract
//   8      2     general purpose flags
//   10     2     compression method
//   12     2     last modification time
//   14     2     last modification date
//   16     4     CRC-32
//   20     4     compressed size (FFFFFFFFh: in the ZIP64 extra field)
//   24     4     uncompressed size (FFFFFFFFh: in the ZIP64 extra field)
//   28     2     name length n
//   30     2     extra field length e
//   32     2     comment length c
//   34     2     disk number where the member starts
//   36     2     internal attributes
//   38     4     external attributes
//   42     4     offset of the local header (FFFFFFFFh: in the ZIP64 extra field)
//   46     n     name, then e extra field bytes, then c comment bytes
namespace zip_central {
constexpr uint32_t kFlags = 8;
constexpr uint32_t kMethod = 10;
constexpr uint32_t kCrc = 16;
constexpr uint32_t kCompressedSize = 20;
constexpr uint32_t kUncompressedSize = 24;
constexpr uint32_t kNameLength = 28;
constexpr uint32_t kExtraLength = 30;
constexpr uint32_t kCommentLength = 32;
constexpr uint32_t kLocalHeaderOffset = 42;
}  // namespace zip_central
constexpr uint32_t kCentralHeaderSize =
    4 + 2 + 2 + 2 + 2 + 2 + 2 + 4 + 4 + 4 + 2 + 2 + 2 + 2 + 2 + 4 + 4;
static_assert(kCentralHeaderSize == 46);

// End of central directory record, kEndRecordSize bytes, the last record of
// the file but for its comment (c bytes, at most kMaxEndCommentSize):
//   offset width field
//   0      4     signature 50 4B 05 06
//   4      2     number of this disk
//   6      2     disk where the central directory starts
//   8      2     directory entries on this disk
//   10     2     directory entries in all
//   12     4     size of the central directory
//   16     4     offset of the central directory from the archive's first byte
//   20     2     comment length c
//   22     c     comment
namespace zip_end {
constexpr uint32_t kEntries = 10;
constexpr uint32_t kDirectorySize = 12;
constexpr uint32_t kDirectoryOffset = 16;
constexpr uint32_t kCommentLength = 20;
}  // namespace zip_end
constexpr uint32_t kEndRecordSize = 4 + 2 + 2 + 2 + 2 + 4 + 4 + 2;
static_assert(kEndRecordSize == 22);
constexpr uint32_t kMaxEndCommentSize = 0xFFFF;

// ZIP64 end of central directory locator, kZip64LocatorSize bytes, directly
// before the end record:
//   offset width field
//   0      4     signature 50 4B 06 07
//   4      4     disk with the ZIP64 end record
//   8      8     offset of the ZIP64 end record from the archive's first byte
//   16     4     number of disks
namespace zip64_locator {
constexpr uint32_t kEndRecordOffset = 8;
}  // namespace zip64_locator
constexpr uint32_t kZip64LocatorSize = 4 + 4 + 8 + 4;
static_assert(kZip64LocatorSize == 20);

// ZIP64 end of central directory record, kZip64EndRecordSize bytes and any
// extensible data, normally directly before the locator:
//   offset width field
//   0      4     signature 50 4B 06 06
//   4      8     size of the rest of the record
//   12     2     version made by
//   14     2     version needed to extract
//   16     4     number of this disk
//   20     4     disk where the central directory starts
//   24     8     directory entries on this disk
//   32     8     directory entries in all
//   40     8     size of the central directory
//   48     8     offset of the central directory from the archive's first byte
namespace zip64_end {
constexpr uint32_t kEntries = 32;
constexpr uint32_t kDirectorySize = 40;
constexpr uint32_t kDirectoryOffset = 48;
}  // namespace zip64_end
constexpr uint32_t kZip64EndRecordSize = 4 + 8 + 2 + 2 + 4 + 4 + 8 + 8 + 8 + 8;
static_assert(kZip64EndRecordSize == 56);

// Extra field: a sequence of blocks, each
//   offset width field
//   0      2     block ID (0001h: ZIP64 extended information)
//   2      2     data length d
//   4      d     data
// The ZIP64 block holds 8-byte values, in this order, for those of the
// uncompressed size, the compressed size and the local header offset whose
// 32-bit field reads FFFFFFFFh (a local header's block normally holds both
// sizes).
namespace zip_extra {
constexpr uint32_t kId = 0;
constexpr uint32_t kDataLength = 2;
}  // namespace zip_extra
constexpr uint32_t kExtraBlockHeaderSize = 2 + 2;
constexpr uint16_t kZip64ExtraId = 0x0001;

// ---------------------------------------------------------------------------
// Decoding the fixed parts.

struct LocalHeaderFields {
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t date = 0;
  uint32_t crc = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint16_t name_length = 0;
  uint16_t extra_length = 0;
};

// fixed: the kLocalHeaderSize bytes of a local header.
LocalHeaderFields DecodeLocalHeader(const uint8_t* fixed);

struct CentralHeaderFields {
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint64_t local_header_offset = 0;
  uint16_t name_length = 0;
  uint16_t extra_length = 0;
  uint16_t comment_length = 0;
};

// fixed: the kCentralHeaderSize bytes of a central directory header.
CentralHeaderFields DecodeCentralHeader(const uint8_t* fixed);

// The bytes a central header takes with its name, extra field and comment.
uint64_t CentralHeaderLength(const CentralHeaderFields& header);

// ---------------------------------------------------------------------------
// The ZIP64 extra field.

// Finds the ZIP64 block in an extra field of length bytes: start and
// data_length receive where its data starts and how long it is. False when
// there is none, or a block before it runs past the end of the field.
bool FindZip64Block(const uint8_t* extra, size_t length, size_t& start, size_t& data_length);

// Replaces each field that reads FFFFFFFFh with the next 8-byte value of the
// ZIP64 block, in the order given. True when no field reads FFFFFFFFh (the
// extra field is then not looked at); false when the block is missing or too
// short for them.
bool TakeZip64Values(const uint8_t* extra, size_t length, std::initializer_list<uint64_t*> fields);

// The central header's sizes and local header offset from its extra field.
bool TakeCentralZip64Values(const uint8_t* extra, size_t length, CentralHeaderFields& header);

// True when a central header has values in its ZIP64 extra field.
bool NeedsZip64Values(const CentralHeaderFields& header);

// A local header's sizes from its extra field: a block of 16 bytes or more
// holds both (uncompressed first), a shorter one only those that read
// FFFFFFFFh.
bool TakeLocalZip64Sizes(const uint8_t* extra, size_t length, LocalHeaderFields& header);

// ---------------------------------------------------------------------------
// Finding the central directory.

// Reads exactly count bytes at offset of the archive into buffer. False when
// they are not all within the file or the read fails.
using ZipReadAt = std::function<bool(uint64_t offset, uint8_t* buffer, uint32_t count)>;

// True when the 4 bytes at offset are signature.
bool SignatureAt(const ZipReadAt& read, uint64_t offset, uint32_t signature);

// What the end record (and the ZIP64 end record, when one stands before it)
// claims of the central directory.
struct CentralDirectoryClaim {
  uint64_t end = 0;           // where the directory ends: the (ZIP64) end record
  uint64_t size = 0;          // its stated size
  uint64_t stated_start = 0;  // its stated offset from the archive's first byte
  uint64_t entries = 0;       // its stated number of entries
};

// The end record is the last signature in the file's last 22 + 65535 bytes
// whose comment ends exactly at the end of the file, else the last signature
// there at all; a ZIP64 end record, when its locator stands before the end
// record, replaces the 32-bit values (it is looked for where the locator says
// and directly before the locator). False when there is no end record.
bool ClaimCentralDirectory(const ZipReadAt& read, uint64_t file_size, CentralDirectoryClaim& claim);

// Where the central directory starts: normally where its end record starts
// less its size (bytes before the archive move it without changing its stated
// offset); when no directory header stands there, at its stated offset. False
// when no directory header stands at either.
bool LocateCentralDirectory(const ZipReadAt& read, const CentralDirectoryClaim& claim,
                            uint64_t& start);

// What to add to every local header offset the directory states. Bytes before
// the archive (a self-extracting stub, an archive appended to a program) that
// its offsets do not count shift them all by start - stated_start; the shift
// is taken only when it, and not the stated offset, leads lowest_local_offset
// (the lowest the directory states) to a local header. 0 otherwise.
uint64_t LocalOffsetShift(const ZipReadAt& read, uint64_t start, uint64_t stated_start,
                          uint64_t lowest_local_offset);
