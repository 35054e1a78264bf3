// The compression methods the extraction tool decodes itself, each through the
// library that real writers' data is made for: deflate (zlib, raw deflate),
// BZip2 (libbz2), LZMA (liblzma's raw LZMA1 decoder), XZ (liblzma's stream
// decoder) and Zstandard (libzstd). PPMd goes through libarchive instead
// (archive.h); stored members are copied.
//
// A decoder is driven a step at a time over the member's compressed bytes: it
// takes what input it can and fills the output it is offered. The caller
// bounds that output (never more than one byte past the member's stated size),
// so a stream that produces more than it states is caught at once, whatever
// the method. Every decoder's memory is bounded: LZMA's dictionary never
// exceeds what the member can produce, XZ's decoder has a memory limit, and
// Zstandard's window keeps libzstd's default limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "unzip_central.h"

namespace unzip {

// The compression methods beyond stored (0) and deflated (8).
constexpr uint16_t kDeflate64Method = 9;  // no library decodes it: unsupported
constexpr uint16_t kBzip2Method = 12;
constexpr uint16_t kLzmaMethod = 14;
constexpr uint16_t kOldZstandardMethod = 20;  // what some writers used before 93
constexpr uint16_t kZstandardMethod = 93;
constexpr uint16_t kXzMethod = 95;
constexpr uint16_t kPpmdMethod = 98;

// Flag bit 1 of an LZMA member: its stream ends with an end-of-stream marker
// (otherwise it ends after exactly the uncompressed size).
constexpr uint16_t kLzmaEndMarkerFlag = 1 << 1;

// An LZMA member's data starts with this header, before the raw LZMA1 stream:
//   offset width field
//   0      2     LZMA SDK version (major, minor)
//   2      2     length of the properties (5)
//   4      5     LZMA properties: lc/lp/pb byte, dictionary size (32 bits)
namespace zip_lzma {
constexpr uint32_t kPropertiesLength = 2;
constexpr uint32_t kProperties = 4;
}  // namespace zip_lzma
constexpr uint32_t kLzmaPropertiesSize = 1 + 4;
constexpr uint32_t kLzmaHeaderSize = 2 + 2 + kLzmaPropertiesSize;
static_assert(kLzmaHeaderSize == 9);

// XZ's decoder refuses a stream that would need more memory than this (xz -9
// needs 65 MiB).
constexpr uint64_t kXzMemoryLimitBytes = uint64_t{512} << 20;

// What one step of a decoder ended in.
enum class DecodeStep {
  kGoing,   // more input or more room for output is needed
  kEnded,   // the stream is complete
  kFailed,  // the data is damaged (error set)
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Decodes from in (in_length bytes; input_ended when no more follows them)
  // into out (out_capacity bytes, at least one). consumed and produced receive
  // how much of each was used.
  virtual DecodeStep Step(const uint8_t* in, size_t in_length, bool input_ended, uint8_t* out,
                          size_t out_capacity, size_t& consumed, size_t& produced,
                          std::string& error) = 0;
};

// A decoder for member's method, ready for its compressed data from skip bytes
// in (the LZMA header, read here from archive_fd, is skipped). nullptr with
// error set when the method is not one of these, or the decoder cannot start.
std::unique_ptr<Decoder> MakeDecoder(int archive_fd, const ZipMember& member, uint64_t& skip,
                                     std::string& error);

// True for the methods MakeDecoder decodes.
bool IsDecoderMethod(uint16_t method);

}  // namespace unzip
