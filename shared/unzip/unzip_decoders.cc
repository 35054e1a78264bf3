/*
 * Decodes a member's compressed data piece by piece through zlib, bzip2, liblzma or Zstandard
 * behind one Decoder interface. MakeDecoder picks the class by the member's method, starts it, and
 * tells the caller through skip how many bytes precede the stream. Each Step then lends the
 * library one input and one output span and reports how much of each was used. The position in the
 * stream lives in the library's own state, so input that was not consumed has to be offered again
 * in the next call.
 */
#include "unzip_decoders.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "coding.h"

namespace unzip {
namespace {

// The minus sign selects raw deflate with a 2^15 byte window. A ZIP member carries no zlib header
// or trailer, so the positive value would fail on the first bytes.
constexpr int kRawDeflateWindowBits = -15;

const char kBadData[] = "damaged archive (bad compressed data)";
const char kTooMuchMemory[] = "the member needs more memory to decode than allowed";

// The libraries take unsigned int lengths; the driver's pieces are far smaller.
unsigned int Length32(size_t length) {
  return static_cast<unsigned int>(std::min<size_t>(length, std::numeric_limits<unsigned>::max()));
}

class DeflateDecoder : public Decoder {
 public:
  // Needs no started flag: on a stream that was never set up, inflateEnd only returns an error
  // code.
  ~DeflateDecoder() override { inflateEnd(&stream_); }
  bool Start() { return inflateInit2(&stream_, kRawDeflateWindowBits) == Z_OK; }

  DecodeStep Step(const uint8_t* in, size_t in_length, bool, uint8_t* out, size_t out_capacity,
                  size_t& consumed, size_t& produced, std::string& error) override {
    stream_.next_in = const_cast<Bytef*>(in);
    stream_.avail_in = Length32(in_length);
    stream_.next_out = out;
    stream_.avail_out = Length32(out_capacity);
    int result = inflate(&stream_, Z_NO_FLUSH);
    // The library lowers both avail counts as it works: with 100 bytes offered and 30 left,
    // consumed is 70.
    consumed = in_length - stream_.avail_in;
    produced = out_capacity - stream_.avail_out;
    if (result == Z_STREAM_END) return DecodeStep::kEnded;
    // Z_BUF_ERROR only says that no progress was possible with these spans; more input or more
    // room lets the stream go on. Data cut short therefore shows as kGoing with nothing consumed
    // or produced, not as kFailed.
    if (result == Z_OK || result == Z_BUF_ERROR) return DecodeStep::kGoing;
    error = kBadData;
    return DecodeStep::kFailed;
  }

 private:
  z_stream stream_{};
};

class Bzip2Decoder : public Decoder {
 public:
  ~Bzip2Decoder() override {
    if (started_) BZ2_bzDecompressEnd(&stream_);
  }
  bool Start() {
    // The zeros ask for no diagnostic output and for the faster algorithm, which takes more memory
    // than the small one.
    started_ = BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK;
    return started_;
  }

  DecodeStep Step(const uint8_t* in, size_t in_length, bool, uint8_t* out, size_t out_capacity,
                  size_t& consumed, size_t& produced, std::string& error) override {
    stream_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in));
    stream_.avail_in = Length32(in_length);
    stream_.next_out = reinterpret_cast<char*>(out);
    stream_.avail_out = Length32(out_capacity);
    int result = BZ2_bzDecompress(&stream_);
    consumed = in_length - stream_.avail_in;
    produced = out_capacity - stream_.avail_out;
    if (result == BZ_STREAM_END) return DecodeStep::kEnded;
    if (result == BZ_OK) return DecodeStep::kGoing;
    error = result == BZ_MEM_ERROR ? kTooMuchMemory : kBadData;
    return DecodeStep::kFailed;
  }

 private:
  bz_stream stream_{};
  bool started_ = false;
};

// LZMA (a raw LZMA1 stream) and XZ: one liblzma stream, started either way.
class LiblzmaDecoder : public Decoder {
 public:
  // lzma_end does nothing on a stream that still holds LZMA_STREAM_INIT, so a failed Start needs
  // no special case.
  ~LiblzmaDecoder() override { lzma_end(&stream_); }

  DecodeStep Step(const uint8_t* in, size_t in_length, bool input_ended, uint8_t* out,
                  size_t out_capacity, size_t& consumed, size_t& produced,
                  std::string& error) override {
    stream_.next_in = in;
    stream_.avail_in = in_length;
    stream_.next_out = out;
    stream_.avail_out = out_capacity;
    // Once LZMA_FINISH has been given, liblzma accepts no other action and no added input. After
    // the first call with input_ended true, later calls must keep it true and pass exactly the
    // bytes left over.
    lzma_ret result = lzma_code(&stream_, input_ended ? LZMA_FINISH : LZMA_RUN);
    consumed = in_length - stream_.avail_in;
    produced = out_capacity - stream_.avail_out;
    if (result == LZMA_STREAM_END) return DecodeStep::kEnded;
    // LZMA_BUF_ERROR reports repeated calls without progress, which is not fatal to the stream.
    if (result == LZMA_OK || result == LZMA_BUF_ERROR) return DecodeStep::kGoing;
    error = result == LZMA_MEMLIMIT_ERROR || result == LZMA_MEM_ERROR ? kTooMuchMemory : kBadData;
    return DecodeStep::kFailed;
  }

 protected:
  lzma_stream stream_ = LZMA_STREAM_INIT;
};

class LzmaDecoder : public LiblzmaDecoder {
 public:
  // With an end marker the stream says where it ends (so one that runs past
  // its stated size is seen to); without one it ends after the stated size.
  bool Start(const lzma_options_lzma& options, bool end_marker, uint64_t uncompressed_size) {
    // The filter takes a non-const pointer and the branch below changes the size fields, so both
    // work on this copy.
    options_ = options;
    lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options_}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (!end_marker) {
      // LZMA1EXT reads the expected size from the two ext_size halves, and zero ext_flags means
      // that an end marker is not allowed. A size of 5368709120 (5 GiB) splits into low 1073741824
      // and high 1.
      filters[0].id = LZMA_FILTER_LZMA1EXT;
      options_.ext_flags = 0;
      options_.ext_size_low = static_cast<uint32_t>(uncompressed_size);
      options_.ext_size_high = static_cast<uint32_t>(uncompressed_size >> 32);
    }
    return lzma_raw_decoder(&stream_, filters) == LZMA_OK;
  }

 private:
  lzma_options_lzma options_{};
};

class XzDecoder : public LiblzmaDecoder {
 public:
  bool Start() {
    // LZMA_CONCATENATED accepts several XZ streams in a row, and the end is then reported only
    // under LZMA_FINISH, which is why Step passes input_ended on. Exceeding the memory limit comes
    // back from lzma_code as LZMA_MEMLIMIT_ERROR.
    return lzma_stream_decoder(&stream_, kXzMemoryLimitBytes, LZMA_CONCATENATED) == LZMA_OK;
  }
};

// Zstandard: one frame or several in a row, ending where the data does.
class ZstandardDecoder : public Decoder {
 public:
  ~ZstandardDecoder() override { ZSTD_freeDCtx(context_); }
  bool Start() {
    context_ = ZSTD_createDCtx();
    return context_ != nullptr;
  }

  DecodeStep Step(const uint8_t* in, size_t in_length, bool input_ended, uint8_t* out,
                  size_t out_capacity, size_t& consumed, size_t& produced,
                  std::string& error) override {
    ZSTD_inBuffer input = {in, in_length, 0};
    ZSTD_outBuffer output = {out, out_capacity, 0};
    size_t result = ZSTD_decompressStream(context_, &output, &input);
    consumed = input.pos;
    produced = output.pos;
    if (ZSTD_isError(result)) {
      // No window limit is set on the context, so the library's default decides which frames are
      // too large.
      error = ZSTD_getErrorCode(result) == ZSTD_error_frameParameter_windowTooLarge ? kTooMuchMemory
                                                                                    : kBadData;
      return DecodeStep::kFailed;
    }
    // 0: a frame is complete and wholly written out.
    if (result == 0 && input_ended && consumed == in_length) return DecodeStep::kEnded;
    return DecodeStep::kGoing;
  }

 private:
  ZSTD_DCtx* context_ = nullptr;
};

// The LZMA header before the stream: its properties, with the dictionary no
// larger than the member's stated size needs (a match can reach back no
// further than the data produced so far), so a hostile header cannot make the
// decoder take gigabytes.
bool ReadLzmaHeader(int archive_fd, const ZipMember& member, lzma_options_lzma& options,
                    std::string& error) {
  uint8_t header[kLzmaHeaderSize];
  if (member.compressed_size < kLzmaHeaderSize ||
      !ReadAt(archive_fd, member.data_offset, header, kLzmaHeaderSize)) {
    error = "damaged archive (no LZMA header)";
    return false;
  }
  lzma_filter filter = {LZMA_FILTER_LZMA1, nullptr};
  // The stated length is checked before the properties are decoded, since the decoder is handed
  // exactly kLzmaPropertiesSize bytes.
  if (DecodeFixed16(header + zip_lzma::kPropertiesLength) != kLzmaPropertiesSize ||
      lzma_properties_decode(&filter, nullptr, header + zip_lzma::kProperties,
                             kLzmaPropertiesSize) != LZMA_OK) {
    error = "damaged archive (bad LZMA properties)";
    return false;
  }
  options = *static_cast<lzma_options_lzma*>(filter.options);
  // With a null allocator liblzma allocates the options with malloc, so they are freed here once
  // copied. When decoding fails it leaves nothing to free.
  std::free(filter.options);
  // The dictionary is only ever lowered, so the result fits 32 bits. For a member of 10000 bytes,
  // a header asking for 1 GiB gets 10000; a member of 100 bytes gets at most LZMA_DICT_SIZE_MIN,
  // 4096.
  uint64_t needed = std::max<uint64_t>(member.uncompressed_size, LZMA_DICT_SIZE_MIN);
  options.dict_size = static_cast<uint32_t>(std::min<uint64_t>(options.dict_size, needed));
  return true;
}

// A decoder of type T, started with arguments.
template <typename T, typename... Arguments>
std::unique_ptr<Decoder> Make(std::string& error, const Arguments&... arguments) {
  auto decoder = std::make_unique<T>();
  // When Start fails the decoder is destroyed on return, so each destructor has to cope with a
  // stream that never started.
  if (decoder->Start(arguments...)) return decoder;
  error = "cannot start the decoder";
  return nullptr;
}

}  // namespace

// Answers from the method number alone, without reading the archive. The list has to match the
// cases in MakeDecoder: a method added to one needs adding to the other.
bool IsDecoderMethod(uint16_t method) {
  switch (method) {
    case kDeflatedMethod:
    case kBzip2Method:
    case kLzmaMethod:
    case kOldZstandardMethod:
    case kZstandardMethod:
    case kXzMethod:
      return true;
    default:
      return false;
  }
}

std::unique_ptr<Decoder> MakeDecoder(int archive_fd, const ZipMember& member, uint64_t& skip,
                                     std::string& error) {
  // Stays zero except for LZMA, where the stream begins after a header.
  skip = 0;
  switch (member.method) {
    case kDeflatedMethod:
      return Make<DeflateDecoder>(error);
    case kBzip2Method:
      return Make<Bzip2Decoder>(error);
    case kLzmaMethod: {
      lzma_options_lzma options;
      if (!ReadLzmaHeader(archive_fd, member, options, error)) return nullptr;
      // ReadLzmaHeader has already taken the properties, and a raw decoder would read them as
      // data, so feeding starts at data_offset plus skip.
      skip = kLzmaHeaderSize;
      bool end_marker = (member.flags & kLzmaEndMarkerFlag) != 0;
      return Make<LzmaDecoder>(error, options, end_marker, member.uncompressed_size);
    }
    case kXzMethod:
      return Make<XzDecoder>(error);
    case kOldZstandardMethod:
    case kZstandardMethod:
      return Make<ZstandardDecoder>(error);
    default:
      error = "unsupported compression method " + std::to_string(member.method);
      return nullptr;
  }
}

}  // namespace unzip
