// Finding one member of a ZIP archive through its central directory, the way
// the extraction tool needs it: the member's real sizes, CRC-32, method, flags
// and the offset of its data, all taken from the central directory (and its
// ZIP64 extra fields), never from the local header's size fields, which a
// streamed archive leaves zero.
//
// The directory is found as the member directory reader finds it
// (zipformat.h): bytes before the archive that its offsets do not count (a
// self-extracting stub, an archive appended to a program) are allowed for, so
// the tool extracts every member the programs list.
//
// Everything read from the archive is outside input. Every count, offset and
// length is checked against the file's size before it is used: the central
// directory must lie inside the file before its end record, each header and
// its name inside the central directory, and the member's data before the
// central directory. A check that fails is a damaged archive, reported as a
// value with a one-line reason; nothing here crashes, loops or allocates by a
// size the archive states.
#pragma once

#include <cstdint>
#include <string>

#include "zipformat.h"

namespace unzip {

// One member as the central directory describes it (sizes and local header
// offset taken from its ZIP64 extra field where they stand there), with
// data_offset resolved through its local header.
struct ZipMember : CentralHeaderFields {
  std::string name;          // the whole stored name, directory part included
  uint64_t data_offset = 0;  // first byte of the member's (compressed) data
};

// Reads exactly length bytes at offset; false on a short read or a failure.
bool ReadAt(int fd, uint64_t offset, uint8_t* buffer, size_t length);

// The part of a stored name after its last "/".
std::string BareName(const std::string& stored_name);

// True when a and b are equal ignoring ASCII case (other bytes compare as they
// are).
bool EqualIgnoringAsciiCase(const std::string& a, const std::string& b);

// Looks through the central directory of the archive open on fd (file_size
// bytes long) for the first member whose bare name equals wanted ignoring ASCII
// case. True with member filled in; false with error set to a one-line reason
// (a damaged archive, or no such member).
bool FindZipMember(int fd, uint64_t file_size, const std::string& wanted, ZipMember& member,
                   std::string& error);

}  // namespace unzip
