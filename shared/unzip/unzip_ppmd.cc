/*
 * Decodes one PPMd member by presenting it to libarchive as a small ZIP stream, calling the
 * library through functions looked up at run time. DecodePpmd gets the function table, creates a
 * reader and fills a MemberStream, which DecodeStream passes to libarchive as client data. From
 * then on libarchive pulls: a read of decoded data may call ReadMemberStream for the header or
 * more compressed bytes, and what comes out goes to the sink. Success here means only that the
 * data ended; the caller must still run the sink's Finish to check size and CRC-32.
 */
#include "unzip_ppmd.h"

#include <archive.h>
#include <dlfcn.h>

#include <algorithm>
#include <memory>
#include <type_traits>
#include <vector>

#include "coding.h"
#include "zipformat.h"

namespace unzip {
namespace {

constexpr size_t kChunkBytes = 64 * 1024;
constexpr char kMemberName = 'm';         // the one member's name in the stream made here
// Day 1 plus month 1 in the bits from 5 up gives 1 + 32 = 0x21, with year 0 standing for 1980. A
// date of zero would mean month 0, day 0.
constexpr uint16_t kFirstDosDate = 0x21;  // 1 January 1980
constexpr uint16_t kZip64SizesLength = 8 + 8;

// The few functions used, found by name in the loaded library.
struct Libarchive {
  // decltype does not evaluate its operand, so the types come from archive.h without making the
  // tool link against libarchive.
  decltype(&archive_read_new) read_new = nullptr;
  decltype(&archive_read_support_format_zip_streamable) support_zip_streamable = nullptr;
  decltype(&archive_read_set_format_option) set_format_option = nullptr;
  decltype(&archive_read_open) open = nullptr;
  decltype(&archive_read_next_header) next_header = nullptr;
  decltype(&archive_read_data) read_data = nullptr;
  decltype(&archive_read_free) read_free = nullptr;
};

// The loaded library, or nullptr with a message in error.
const Libarchive* LoadLibarchive(std::string& error) {
  // loaded turns true only once every function was found, so a failed attempt is tried again on
  // the next call. After success the library stays open, because the pointers kept here lead into
  // it.
  static Libarchive lib;
  static bool loaded = false;
  if (loaded) return &lib;
  void* handle = dlopen(KIVO_LIBARCHIVE_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    error = std::string("cannot load libarchive for PPMd: ") + dlerror();
    return nullptr;
  }
  bool complete = true;
  auto find = [&](auto& function, const char* name) {
    function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(handle, name));
    if (function == nullptr) complete = false;
  };
  find(lib.read_new, "archive_read_new");
  find(lib.support_zip_streamable, "archive_read_support_format_zip_streamable");
  find(lib.set_format_option, "archive_read_set_format_option");
  find(lib.open, "archive_read_open");
  find(lib.next_header, "archive_read_next_header");
  find(lib.read_data, "archive_read_data");
  find(lib.read_free, "archive_read_free");
  if (!complete) {
    error = "the libarchive found lacks a function the tool uses";
    return nullptr;
  }
  loaded = true;
  return &lib;
}

// The local header of the one-member stream: the member's method, CRC-32 and
// sizes, both sizes in a ZIP64 extra field when either needs 64 bits.
std::vector<uint8_t> LocalHeaderOf(const ZipMember& member) {
  bool zip64 = member.compressed_size >= kValueInZip64Extra ||
               member.uncompressed_size >= kValueInZip64Extra;
  uint16_t extra_length = zip64 ? kExtraBlockHeaderSize + kZip64SizesLength : 0;
  // The one extra byte is the name. Fields not set below stay zero, among them the flags, so the
  // reader takes the CRC-32 and sizes from this header and expects no data descriptor.
  std::vector<uint8_t> header(kLocalHeaderSize + 1 + extra_length, 0);
  // If either size is too large, both 32-bit fields get the marker, because the extra field below
  // carries both.
  auto size32 = [zip64](uint64_t size) {
    return zip64 ? kValueInZip64Extra : static_cast<uint32_t>(size);
  };
  EncodeFixed32(&header[0], kLocalHeaderSignature);
  EncodeFixed16(&header[zip_local::kMethod], member.method);
  EncodeFixed16(&header[zip_local::kDate], kFirstDosDate);
  EncodeFixed32(&header[zip_local::kCrc], member.crc);
  EncodeFixed32(&header[zip_local::kCompressedSize], size32(member.compressed_size));
  EncodeFixed32(&header[zip_local::kUncompressedSize], size32(member.uncompressed_size));
  EncodeFixed16(&header[zip_local::kNameLength], 1);
  EncodeFixed16(&header[zip_local::kExtraLength], extra_length);
  header[kLocalHeaderSize] = kMemberName;
  if (zip64) {
    uint8_t* block = &header[kLocalHeaderSize + 1];
    EncodeFixed16(block + zip_extra::kId, kZip64ExtraId);
    EncodeFixed16(block + zip_extra::kDataLength, kZip64SizesLength);
    uint8_t* sizes = block + kExtraBlockHeaderSize;
    // ZIP64 puts the uncompressed size first, the reverse of the fixed header. A size of 5 GiB,
    // 0x140000000, is stored as low half 0x40000000, then high half 1.
    for (uint64_t size : {member.uncompressed_size, member.compressed_size}) {
      EncodeFixed32(sizes, static_cast<uint32_t>(size));
      EncodeFixed32(sizes + 4, static_cast<uint32_t>(size >> 32));
      sizes += 8;
    }
  }
  return header;
}

// What libarchive reads: the header made here, then the member's compressed
// bytes a piece at a time, then the end.
struct MemberStream {
  int fd;
  std::vector<uint8_t> header;
  uint64_t offset;     // the next byte of the member's data
  uint64_t remaining;  // its bytes not yet given
  bool header_given = false;
  bool read_failed = false;
  std::unique_ptr<uint8_t[]> piece = std::make_unique_for_overwrite<uint8_t[]>(kChunkBytes);
};

la_ssize_t ReadMemberStream(struct archive*, void* client_data, const void** buffer) {
  MemberStream& stream = *static_cast<MemberStream*>(client_data);
  if (!stream.header_given) {
    stream.header_given = true;
    *buffer = stream.header.data();
    return static_cast<la_ssize_t>(stream.header.size());
  }
  size_t length = static_cast<size_t>(std::min<uint64_t>(kChunkBytes, stream.remaining));
  // Once remaining is 0, length is 0 and nothing is read; returning 0 tells libarchive the stream
  // has ended.
  if (length > 0 && !ReadAt(stream.fd, stream.offset, stream.piece.get(), length)) {
    stream.read_failed = true;
    return ARCHIVE_FATAL;
  }
  stream.offset += length;
  stream.remaining -= length;
  *buffer = stream.piece.get();
  return static_cast<la_ssize_t>(length);
}

bool DecodeStream(const Libarchive& lib, struct archive* reader, MemberStream& stream,
                  OutputSink& sink, std::string& error) {
  // Where libarchive lacks the option its own CRC check stays on, which only
  // words a mismatch differently.
  lib.set_format_option(reader, "zip", "ignorecrc32", "1");
  if (lib.open(reader, &stream, nullptr, ReadMemberStream, nullptr) != ARCHIVE_OK) {
    error = "cannot start libarchive";
    return false;
  }
  struct archive_entry* entry = nullptr;
  bool ok = lib.next_header(reader, &entry) == ARCHIVE_OK;
  std::unique_ptr<uint8_t[]> out = std::make_unique_for_overwrite<uint8_t[]>(kChunkBytes);
  while (ok) {
    // Room gives at least 1 here, since the sink never accepts more than the stated size, so a
    // result of 0 means the end of the data and not an empty request.
    la_ssize_t got = lib.read_data(reader, out.get(), sink.Room(kChunkBytes));
    if (got == 0) return true;
    if (got < 0) break;
    if (!sink.Write(out.get(), static_cast<size_t>(got), error)) return false;
  }
  // A failed read also arrives here as a libarchive error; the flag keeps it from being reported
  // as damage.
  error = stream.read_failed ? "cannot read the member's data"
                             : "damaged archive (bad compressed data)";
  return false;
}

}  // namespace

bool DecodePpmd(int archive_fd, const ZipMember& member, OutputSink& sink, std::string& error) {
  const Libarchive* lib = LoadLibarchive(error);
  if (lib == nullptr) return false;
  std::unique_ptr<struct archive, decltype(lib->read_free)> reader(lib->read_new(), lib->read_free);
  if (reader == nullptr || lib->support_zip_streamable(reader.get()) != ARCHIVE_OK) {
    error = "cannot start libarchive";
    return false;
  }
  MemberStream stream{archive_fd, LocalHeaderOf(member), member.data_offset,
                      member.compressed_size};
  return DecodeStream(*lib, reader.get(), stream, sink, error);
}

}  // namespace unzip
