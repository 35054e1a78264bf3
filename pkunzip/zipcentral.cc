#include "zipcentral.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "coding.h"

namespace pkunzip {
namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;

// Fixed parts of the records, in bytes.
constexpr uint64_t kEndSize = 22;             // end of central directory record
constexpr uint64_t kMaxCommentSize = 0xffff;  // the archive comment after it
constexpr uint64_t kZip64LocatorSize = 20;
constexpr uint64_t kZip64EndSize = 56;
constexpr uint64_t kCentralSize = 46;
constexpr uint64_t kLocalSize = 30;

constexpr uint16_t kZip64ExtraTag = 0x0001;
constexpr uint32_t kZip64Marker32 = 0xffffffff;

// Where the central directory lies, and how many headers it claims.
struct CentralDirectory {
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t entries = 0;
  uint64_t end = 0;  // where the records after it (ZIP64 or classic end) begin
};

// The position of the classic end record: scanning back from the end, the
// first signature whose comment reaches exactly to the end of the file, else
// the last one whose comment fits inside the file.
bool FindEndRecord(int fd, uint64_t file_size, uint64_t& position) {
  if (file_size < kEndSize) return false;
  uint64_t tail_size = std::min(file_size, kEndSize + kMaxCommentSize);
  std::vector<uint8_t> tail(tail_size);
  uint64_t tail_start = file_size - tail_size;
  if (!ReadAt(fd, tail_start, tail.data(), tail.size())) return false;
  bool found_fitting = false;
  for (uint64_t i = tail_size - kEndSize + 1; i-- > 0;) {
    if (DecodeFixed32(&tail[i]) != kEndSignature) continue;
    uint64_t record_end = tail_start + i + kEndSize + DecodeFixed16(&tail[i + 20]);
    if (record_end == file_size) {
      position = tail_start + i;
      return true;
    }
    if (record_end < file_size && !found_fitting) {
      position = tail_start + i;
      found_fitting = true;
    }
  }
  return found_fitting;
}

// Replaces the classic values by those of the ZIP64 end record when a locator
// stands right before the classic end record.
bool ReadZip64End(int fd, uint64_t end_position, CentralDirectory& directory, std::string& error) {
  if (end_position < kZip64LocatorSize) return true;
  uint8_t locator[kZip64LocatorSize];
  uint64_t locator_position = end_position - kZip64LocatorSize;
  if (!ReadAt(fd, locator_position, locator, sizeof locator) ||
      DecodeFixed32(locator) != kZip64LocatorSignature) {
    return true;  // no ZIP64 records: the classic values stand
  }
  uint64_t record_position = DecodeFixed64(locator + 8);
  uint8_t record[kZip64EndSize];
  if (record_position > locator_position || locator_position - record_position < kZip64EndSize ||
      !ReadAt(fd, record_position, record, sizeof record) ||
      DecodeFixed32(record) != kZip64EndSignature) {
    error = "damaged ZIP64 end of central directory";
    return false;
  }
  directory.entries = DecodeFixed64(record + 32);
  directory.size = DecodeFixed64(record + 40);
  directory.offset = DecodeFixed64(record + 48);
  directory.end = record_position;
  return true;
}

bool LocateCentralDirectory(int fd, uint64_t file_size, CentralDirectory& directory,
                            std::string& error) {
  uint64_t end_position = 0;
  uint8_t end[kEndSize];
  if (!FindEndRecord(fd, file_size, end_position) || !ReadAt(fd, end_position, end, sizeof end)) {
    error = "not a ZIP archive (no end of central directory)";
    return false;
  }
  directory.entries = DecodeFixed16(end + 10);
  directory.size = DecodeFixed32(end + 12);
  directory.offset = DecodeFixed32(end + 16);
  directory.end = end_position;
  if (!ReadZip64End(fd, end_position, directory, error)) return false;
  if (directory.offset > directory.end || directory.size > directory.end - directory.offset) {
    error = "damaged archive (central directory outside the file)";
    return false;
  }
  return true;
}

// Applies the ZIP64 extra field of a central header: each value whose 32-bit
// (or 16-bit) field holds the marker follows in the extra field, in order.
bool ApplyZip64Extra(const uint8_t* extra, uint16_t extra_length, uint32_t size32,
                     uint32_t compressed32, uint32_t offset32, ZipMember& member) {
  uint32_t at = 0;
  while (extra_length - at >= 4) {
    uint16_t tag = DecodeFixed16(extra + at);
    uint16_t length = DecodeFixed16(extra + at + 2);
    at += 4;
    if (length > extra_length - at) return false;
    if (tag == kZip64ExtraTag) {
      const uint8_t* field = extra + at;
      uint16_t left = length;
      for (auto [value32, target] : {std::pair{size32, &member.uncompressed_size},
                                     std::pair{compressed32, &member.compressed_size},
                                     std::pair{offset32, &member.local_header_offset}}) {
        if (value32 != kZip64Marker32) continue;
        if (left < 8) return false;
        *target = DecodeFixed64(field);
        field += 8;
        left -= 8;
      }
      return true;
    }
    at += length;
  }
  return true;
}

// Reads the central header at position (inside directory); next receives the
// position of the header after it.
bool ReadCentralHeader(int fd, const CentralDirectory& directory, uint64_t position,
                       ZipMember& member, uint64_t& next, std::string& error) {
  uint64_t directory_end = directory.offset + directory.size;
  uint8_t header[kCentralSize];
  if (directory_end - position < kCentralSize || !ReadAt(fd, position, header, sizeof header) ||
      DecodeFixed32(header) != kCentralSignature) {
    error = "damaged archive (bad central directory header)";
    return false;
  }
  uint16_t name_length = DecodeFixed16(header + 28);
  uint16_t extra_length = DecodeFixed16(header + 30);
  uint16_t comment_length = DecodeFixed16(header + 32);
  uint64_t variable_length = uint64_t{name_length} + extra_length + comment_length;
  if (directory_end - position - kCentralSize < variable_length) {
    error = "damaged archive (central directory header runs past its end)";
    return false;
  }
  std::vector<uint8_t> name_and_extra(name_length + extra_length);
  if (!ReadAt(fd, position + kCentralSize, name_and_extra.data(), name_and_extra.size())) {
    error = "cannot read the central directory";
    return false;
  }
  member = ZipMember{};
  member.name.assign(name_and_extra.begin(), name_and_extra.begin() + name_length);
  member.flags = DecodeFixed16(header + 8);
  member.method = DecodeFixed16(header + 10);
  member.crc32 = DecodeFixed32(header + 16);
  uint32_t compressed32 = DecodeFixed32(header + 20);
  uint32_t size32 = DecodeFixed32(header + 24);
  uint32_t offset32 = DecodeFixed32(header + 42);
  member.compressed_size = compressed32;
  member.uncompressed_size = size32;
  member.local_header_offset = offset32;
  if (!ApplyZip64Extra(name_and_extra.data() + name_length, extra_length, size32, compressed32,
                       offset32, member)) {
    error = "damaged archive (bad ZIP64 extra field)";
    return false;
  }
  next = position + kCentralSize + variable_length;
  return true;
}

// Finds the member's data behind its local header; the data must end before
// the central directory.
bool LocateData(int fd, const CentralDirectory& directory, ZipMember& member, std::string& error) {
  uint8_t local[kLocalSize];
  uint64_t at = member.local_header_offset;
  if (at > directory.offset || directory.offset - at < kLocalSize ||
      !ReadAt(fd, at, local, sizeof local) || DecodeFixed32(local) != kLocalSignature) {
    error = "damaged archive (bad local header)";
    return false;
  }
  uint64_t data_offset = at + kLocalSize + DecodeFixed16(local + 26) + DecodeFixed16(local + 28);
  if (data_offset > directory.offset || member.compressed_size > directory.offset - data_offset) {
    error = "damaged archive (member data outside the file)";
    return false;
  }
  member.data_offset = data_offset;
  return true;
}

}  // namespace

// Reads exactly length bytes at offset; false on a short read or a failure.
bool ReadAt(int fd, uint64_t offset, uint8_t* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t got = pread(fd, buffer + done, length - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

std::string BareName(const std::string& stored_name) {
  size_t slash = stored_name.rfind('/');
  return slash == std::string::npos ? stored_name : stored_name.substr(slash + 1);
}

bool EqualIgnoringAsciiCase(const std::string& a, const std::string& b) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool FindZipMember(int fd, uint64_t file_size, const std::string& wanted, ZipMember& member,
                   std::string& error) {
  CentralDirectory directory;
  if (!LocateCentralDirectory(fd, file_size, directory, error)) return false;
  // The stated count is only a hint: the walk is bounded by the directory's
  // size, which lies inside the file, and every header takes 46 bytes or more.
  uint64_t position = directory.offset;
  uint64_t directory_end = directory.offset + directory.size;
  for (uint64_t seen = 0; seen < directory.entries && position < directory_end; ++seen) {
    uint64_t next = 0;
    if (!ReadCentralHeader(fd, directory, position, member, next, error)) return false;
    if (EqualIgnoringAsciiCase(BareName(member.name), wanted)) {
      return LocateData(fd, directory, member, error);
    }
    position = next;
  }
  error = "member not found";
  return false;
}

}  // namespace pkunzip
