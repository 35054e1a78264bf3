// Arbitrary bytes given to the extraction tool, two ways.
//
// As an archive: finding a member through the central directory (with the
// offset shift for bytes before the archive, and ZIP64 records and extra
// fields) and extracting it must end with a result, never crash, hang or read
// outside the file; a member found lies wholly within the file and has the
// name asked for.
//
// As one member's data (the input's first byte 0): the rest picks a method, a
// few damaged bytes, a misstated size or CRC, and the member's plain data,
// which is compressed here with that method's own library (PPMd, which no
// library here writes, damages one stream 7-Zip wrote, or takes the bytes as
// they are). Every decoder is so reached with streams that are valid but for
// the damage, and checked both ways: a member neither damaged nor misstated
// must be extracted, any other must end with a result.
#include <bzlib.h>
#include <fcntl.h>
#include <lzma.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_file.h"
#include "unzip_central.h"
#include "unzip_decoders.h"
#include "unzip_extract.h"

namespace {

// The names the seed archives hold, one stored under a directory.
constexpr const char* kWantedNames[] = {"A.TXT", "C.ZIP"};
constexpr uint64_t kMaxBytesWritten = 1 << 20;
constexpr uint8_t kMemberMode = 0;
constexpr size_t kMaxDamagedBytes = 7;

int NullOutput() {
  static const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  return fd;
}

void FuzzArchive(const uint8_t* data, size_t size) {
  WriteFuzzFile(data, size);
  int fd = open(FuzzFileName().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  for (const char* wanted : kWantedNames) {
    unzip::ZipMember member;
    std::string error;
    if (!unzip::FindZipMember(fd, size, wanted, member, error)) {
      if (error.empty()) std::abort();
      continue;
    }
    if (!unzip::EqualIgnoringAsciiCase(unzip::BareName(member.name), wanted)) std::abort();
    if (member.data_offset > size || member.compressed_size > size - member.data_offset)
      std::abort();
    if (member.local_header_offset >= member.data_offset) std::abort();
    unzip::ExtractMemberData(fd, member, NullOutput(), kMaxBytesWritten, error);
  }
  close(fd);
}

// ---------------------------------------------------------------------------
// Members' data.

// 264 bytes ("fuzz seed 0 for PPMd, " ... "fuzz seed 1 for PPMd, ") as 7-Zip
// wrote them with -mm=PPMd:o=4:mem=1m: order 4, a model of 1 MiB.
constexpr uint8_t kPpmdStream[] = {
    0x03, 0x00, 0x66, 0x11, 0x18, 0xf1, 0x87, 0x7c, 0xcc, 0x04, 0x3c, 0xaf, 0x46, 0x84, 0x28,
    0xc4, 0x0e, 0xfd, 0x10, 0x92, 0x65, 0x7b, 0xe9, 0xc0, 0x61, 0x33, 0x47, 0x0b, 0x8d, 0xcf,
    0xdd, 0xc6, 0x4b, 0xb2, 0xa6, 0xbc, 0x66, 0xe8, 0xd6, 0xb0, 0xd9, 0x78, 0x0b, 0x00};
constexpr uint32_t kPpmdStreamCrc = 0x8c024514;
constexpr uint64_t kPpmdStreamSize = 264;

std::string Deflated(const std::string& plain) {
  z_stream stream{};
  if (deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&stream, plain.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  stream.avail_in = static_cast<uInt>(plain.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::string Bzip2ed(const std::string& plain) {
  std::string out(plain.size() + plain.size() / 100 + 600, '\0');
  unsigned int length = static_cast<unsigned int>(out.size());
  if (BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(plain.data()),
                               static_cast<unsigned int>(plain.size()), 1, 0, 0) != BZ_OK)
    std::abort();
  out.resize(length);
  return out;
}

// The LZMA header (SDK version, properties) and a raw LZMA1 stream, with or
// without its end marker.
std::string Lzmaed(const std::string& plain, bool end_marker) {
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, 0)) std::abort();
  options.dict_size = LZMA_DICT_SIZE_MIN;
  options.ext_flags = 0;
  lzma_filter filters[] = {{end_marker ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA1EXT, &options},
                           {LZMA_VLI_UNKNOWN, nullptr}};
  uint8_t properties[unzip::kLzmaPropertiesSize];
  if (lzma_properties_encode(filters, properties) != LZMA_OK) std::abort();
  std::string out = std::string("\x09\x14\x05\x00", 4) +
                    std::string(reinterpret_cast<char*>(properties), sizeof properties);
  size_t at = out.size();
  out.resize(at + plain.size() + plain.size() / 2 + 1024);
  if (lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const uint8_t*>(plain.data()),
                             plain.size(), reinterpret_cast<uint8_t*>(out.data()), &at,
                             out.size()) != LZMA_OK)
    std::abort();
  out.resize(at);
  return out;
}

std::string Xzed(const std::string& plain) {
  std::string out(lzma_stream_buffer_bound(plain.size()), '\0');
  size_t at = 0;
  if (lzma_easy_buffer_encode(0, LZMA_CHECK_CRC32, nullptr,
                              reinterpret_cast<const uint8_t*>(plain.data()), plain.size(),
                              reinterpret_cast<uint8_t*>(out.data()), &at, out.size()) != LZMA_OK)
    std::abort();
  out.resize(at);
  return out;
}

std::string Zstandarded(const std::string& plain) {
  std::string out(ZSTD_compressBound(plain.size()), '\0');
  size_t length = ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 1);
  if (ZSTD_isError(length)) std::abort();
  out.resize(length);
  return out;
}

// One member made from the input: its method, its stated fields, its data.
struct FuzzMember {
  unzip::ZipMember member;
  std::string data;
};

enum Choice : uint8_t {
  kDeflate,
  kBzip2,
  kLzmaWithEndMarker,
  kLzmaWithoutEndMarker,
  kXz,
  kZstandard,
  kPpmd,
  kRawData,  // the bytes as they are, under any method
  kChoices,
};

// The member's data for choice, compressed from plain; its method, flags, CRC
// and size stated as they are.
FuzzMember Compressed(uint8_t choice, const std::string& plain, uint16_t raw_method) {
  FuzzMember made;
  unzip::ZipMember& member = made.member;
  member.crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(plain.data()), static_cast<uInt>(plain.size())));
  member.uncompressed_size = plain.size();
  switch (choice) {
    case kDeflate:
      member.method = kDeflatedMethod;
      made.data = Deflated(plain);
      break;
    case kBzip2:
      member.method = unzip::kBzip2Method;
      made.data = Bzip2ed(plain);
      break;
    case kLzmaWithEndMarker:
    case kLzmaWithoutEndMarker:
      member.method = unzip::kLzmaMethod;
      member.flags = choice == kLzmaWithEndMarker ? unzip::kLzmaEndMarkerFlag : 0;
      made.data = Lzmaed(plain, choice == kLzmaWithEndMarker);
      break;
    case kXz:
      member.method = unzip::kXzMethod;
      made.data = Xzed(plain);
      break;
    case kZstandard:
      member.method = unzip::kZstandardMethod;
      made.data = Zstandarded(plain);
      break;
    case kPpmd:
      member.method = unzip::kPpmdMethod;
      member.crc = kPpmdStreamCrc;
      member.uncompressed_size = kPpmdStreamSize;
      made.data.assign(reinterpret_cast<const char*>(kPpmdStream), sizeof kPpmdStream);
      break;
    default:
      member.method = raw_method;
      made.data = plain;
      break;
  }
  member.compressed_size = made.data.size();
  return made;
}

// Input: 0, choice, misstatement, raw method (2 bytes), damaged byte count,
// that many (position, 2 bytes, and exclusive-or value) triples, plain data.
void FuzzMemberData(const uint8_t* data, size_t size) {
  constexpr size_t kHead = 6;
  if (size < kHead) return;
  uint8_t choice = data[1] % kChoices;
  uint8_t misstatement = data[2];
  uint16_t raw_method = static_cast<uint16_t>(data[3] | data[4] << 8);
  size_t damaged = data[5] % (kMaxDamagedBytes + 1);
  if (size < kHead + 3 * damaged) return;
  const uint8_t* damage = data + kHead;
  const uint8_t* plain = damage + 3 * damaged;
  FuzzMember made = Compressed(
      choice, std::string(reinterpret_cast<const char*>(plain), size - kHead - 3 * damaged),
      raw_method);
  bool sound = choice != kRawData;
  for (size_t i = 0; i < damaged && !made.data.empty(); ++i) {
    size_t at = (damage[3 * i] | size_t{damage[3 * i + 1]} << 8) % made.data.size();
    made.data[at] = static_cast<char>(made.data[at] ^ damage[3 * i + 2]);
    sound = sound && damage[3 * i + 2] == 0;
  }
  unzip::ZipMember& member = made.member;
  if (misstatement & 1) member.crc ^= 1u << (misstatement >> 3 & 31);
  if (misstatement & 2) member.uncompressed_size /= 2;
  if (misstatement & 4) member.uncompressed_size += misstatement >> 3;
  sound = sound && (misstatement & 7) == 0;
  WriteFuzzFile(reinterpret_cast<const uint8_t*>(made.data.data()), made.data.size());
  int fd = open(FuzzFileName().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  std::string error;
  bool extracted = unzip::ExtractMemberData(fd, member, NullOutput(), kMaxBytesWritten, error);
  close(fd);
  if (!extracted && error.empty()) std::abort();  // a failure always says why
  if (sound && !extracted) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0 && data[0] == kMemberMode) {
    FuzzMemberData(data, size);
  } else {
    FuzzArchive(data, size);
  }
  return 0;
}
