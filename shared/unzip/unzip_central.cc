#include "unzip_central.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include "coding.h"
#include "zipformat.h"

namespace unzip {
namespace {

// Where the central directory lies, from where it was found to where the
// records after it begin, and what the end record says of it.
struct CentralDirectory {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t stated_start = 0;  // differs from start when bytes precede the archive
  uint64_t entries = 0;       // the stated count
};

// The archive open on fd, read only within its file_size bytes.
ZipReadAt ReaderOf(int fd, uint64_t file_size) {
  return [fd, file_size](uint64_t offset, uint8_t* buffer, uint32_t count) {
    return offset <= file_size && count <= file_size - offset && ReadAt(fd, offset, buffer, count);
  };
}

bool LocateDirectory(const ZipReadAt& read, uint64_t file_size, CentralDirectory& directory,
                     std::string& error) {
  CentralDirectoryClaim claim;
  if (!ClaimCentralDirectory(read, file_size, claim)) {
    error = "not a ZIP archive (no end of central directory)";
    return false;
  }
  if (!LocateCentralDirectory(read, claim, directory.start)) {
    error = "damaged archive (no central directory where the end record says)";
    return false;
  }
  directory.end = claim.end;
  directory.stated_start = claim.stated_start;
  directory.entries = claim.entries;
  return true;
}

// Reads the central header at position (inside directory); next receives the
// position of the header after it.
bool ReadCentralHeader(const ZipReadAt& read, const CentralDirectory& directory, uint64_t position,
                       ZipMember& member, uint64_t& next, std::string& error) {
  uint8_t fixed[kCentralHeaderSize];
  if (directory.end - position < kCentralHeaderSize || !read(position, fixed, kCentralHeaderSize) ||
      DecodeFixed32(fixed) != kCentralHeaderSignature) {
    error = "damaged archive (bad central directory header)";
    return false;
  }
  CentralHeaderFields header = DecodeCentralHeader(fixed);
  if (CentralHeaderLength(header) > directory.end - position) {
    error = "damaged archive (central directory header runs past its end)";
    return false;
  }
  std::vector<uint8_t> name_and_extra(size_t{header.name_length} + header.extra_length);
  if (!read(position + kCentralHeaderSize, name_and_extra.data(),
            static_cast<uint32_t>(name_and_extra.size()))) {
    error = "cannot read the central directory";
    return false;
  }
  if (!TakeCentralZip64Values(name_and_extra.data() + header.name_length, header.extra_length,
                              header)) {
    error = "damaged archive (bad ZIP64 extra field)";
    return false;
  }
  member = ZipMember{};
  static_cast<CentralHeaderFields&>(member) = header;
  member.name.assign(name_and_extra.begin(), name_and_extra.begin() + header.name_length);
  next = position + CentralHeaderLength(header);
  return true;
}

// What the walk of the directory found: the first member of the wanted name,
// and the lowest local header offset stated (which decides the offset shift).
struct DirectoryWalk {
  bool found = false;
  ZipMember member;
  uint64_t lowest_local_offset = std::numeric_limits<uint64_t>::max();
};

// The stated count is only a hint: the walk is bounded by the directory, which
// lies inside the file, and every header takes 46 bytes or more. When bytes
// precede the archive the walk goes on past the member, for the lowest offset;
// a damaged header there only ends it.
bool WalkDirectory(const ZipReadAt& read, const CentralDirectory& directory,
                   const std::string& wanted, DirectoryWalk& walk, std::string& error) {
  bool shifted = directory.start != directory.stated_start;
  uint64_t position = directory.start;
  ZipMember entry;
  for (uint64_t seen = 0; seen < directory.entries && position < directory.end; ++seen) {
    uint64_t next = 0;
    std::string header_error;
    if (!ReadCentralHeader(read, directory, position, entry, next, header_error)) {
      if (!walk.found) error = header_error;
      return walk.found;
    }
    walk.lowest_local_offset = std::min(walk.lowest_local_offset, entry.local_header_offset);
    if (!walk.found && EqualIgnoringAsciiCase(BareName(entry.name), wanted)) {
      walk.member = entry;
      walk.found = true;
      if (!shifted) break;
    }
    position = next;
  }
  if (!walk.found) error = "member not found";
  return walk.found;
}

// Finds the member's data behind its local header; the data must end before
// the central directory.
bool LocateData(const ZipReadAt& read, const CentralDirectory& directory, ZipMember& member,
                std::string& error) {
  uint8_t fixed[kLocalHeaderSize];
  uint64_t at = member.local_header_offset;
  if (at > directory.start || directory.start - at < kLocalHeaderSize ||
      !read(at, fixed, kLocalHeaderSize) || DecodeFixed32(fixed) != kLocalHeaderSignature) {
    error = "damaged archive (bad local header)";
    return false;
  }
  LocalHeaderFields header = DecodeLocalHeader(fixed);
  uint64_t data_offset = at + kLocalHeaderSize + header.name_length + header.extra_length;
  if (data_offset > directory.start || member.compressed_size > directory.start - data_offset) {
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
  ZipReadAt read = ReaderOf(fd, file_size);
  CentralDirectory directory;
  DirectoryWalk walk;
  if (!LocateDirectory(read, file_size, directory, error) ||
      !WalkDirectory(read, directory, wanted, walk, error))
    return false;
  member = walk.member;
  member.local_header_offset +=
      LocalOffsetShift(read, directory.start, directory.stated_start, walk.lowest_local_offset);
  return LocateData(read, directory, member, error);
}

}  // namespace unzip
