// Writing one member's data out: stored members copied, the others decoded
// (unzip_decoders.h: deflate, BZip2, LZMA, XZ, Zstandard; unzip_ppmd.h: PPMd), the CRC-32
// computed over what is written and checked against the central directory's.
// Deflate64, encrypted members and any other method are refused before a byte
// is written.
//
// The output is bounded twice: never more than the member's stated size (a
// member whose data runs longer is damaged, and caught at its first extra
// byte) and never more than max_bytes (a member stating more is refused before
// a byte is written, so a ZIP bomb is cut off at once). The data is read only
// from the range the central directory gives, in fixed-size pieces.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "unzip_central.h"

namespace unzip {

// The default bound on the bytes one extraction writes: 256 MiB.
constexpr uint64_t kDefaultMaxBytes = uint64_t{256} << 20;

// Writes member's data from archive_fd to out_fd. True when all of it was
// written and its size and CRC-32 are those stated; false with error set to a
// one-line reason otherwise (out_fd may then hold part of the data).
bool ExtractMemberData(int archive_fd, const ZipMember& member, int out_fd, uint64_t max_bytes,
                       std::string& error);

// The same, the data appended to out in memory (out may then hold part of it
// on failure).
bool ExtractMemberData(int archive_fd, const ZipMember& member, std::vector<uint8_t>& out,
                       uint64_t max_bytes, std::string& error);

}  // namespace unzip
