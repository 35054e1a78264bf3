/*
 * Copies one ZIP member's data from the archive descriptor to an output descriptor, either as
 * stored or through zlib's inflater. The entry point first turns away members it cannot or may not
 * extract, then picks one of two readers, which pull the compressed range in chunks and push the
 * results into a shared sink. The sink keeps the running length and CRC-32, and its final check
 * must follow the last write. A failure part way can leave bytes already written to the output
 * descriptor, so the caller has to discard them.
 */
#include "extract.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace pkunzip {
namespace {

constexpr size_t kChunkBytes = 64 * 1024;
// Negative window bits make zlib expect bare Deflate data without a zlib header or trailer, as ZIP
// members hold it; 15 allows the full 32 KiB window.
constexpr int kRawDeflateWindowBits = -15;

// A chunk buffer left unfilled: most members are far smaller than a chunk, and
// only the pages the data reaches are ever touched.
std::unique_ptr<uint8_t[]> ChunkBuffer() {
  return std::make_unique_for_overwrite<uint8_t[]>(kChunkBytes);
}

// Counts, checks and writes the bytes that come out of a member.
class OutputSink {
 public:
  OutputSink(int fd, uint64_t stated_size) : fd_(fd), stated_size_(stated_size) {}

  bool Write(const uint8_t* data, size_t length, std::string& error) {
    // written_ never exceeds stated_size_, so the subtraction cannot wrap, whereas adding length
    // to written_ could. With 1000 stated and 900 written, 100 more bytes pass and 101 fail before
    // any of them is written.
    if (length > stated_size_ - written_) {
      error = "damaged archive (member data longer than its stated size)";
      return false;
    }
    crc_ = crc32(crc_, data, static_cast<uInt>(length));
    written_ += length;
    size_t done = 0;
    while (done < length) {
      // write may take only part of the data, so the loop resumes after the bytes accepted.
      ssize_t put = write(fd_, data + done, length - done);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        error = std::string("cannot write the member: ") + strerror(put < 0 ? errno : ENOSPC);
        return false;
      }
      done += static_cast<size_t>(put);
    }
    return true;
  }

  bool Finish(uint32_t stated_crc, std::string& error) const {
    if (written_ != stated_size_) {
      error = "damaged archive (member data shorter than its stated size)";
      return false;
    }
    if (crc_ != stated_crc) {
      error = "CRC-32 mismatch: the member is damaged";
      return false;
    }
    return true;
  }

 private:
  int fd_;
  uint64_t stated_size_;
  uint64_t written_ = 0;
  uLong crc_ = crc32(0, Z_NULL, 0);
};

bool CopyStored(int archive_fd, const ZipMember& member, OutputSink& sink, std::string& error) {
  if (member.compressed_size != member.uncompressed_size) {
    error = "damaged archive (stored member with two different sizes)";
    return false;
  }
  std::unique_ptr<uint8_t[]> buffer = ChunkBuffer();
  // A member of 150000 bytes is copied in pieces of 65536, 65536 and 18928; an empty one skips the
  // loop.
  for (uint64_t done = 0; done < member.compressed_size;) {
    size_t piece =
        static_cast<size_t>(std::min<uint64_t>(kChunkBytes, member.compressed_size - done));
    if (!ReadAt(archive_fd, member.data_offset + done, buffer.get(), piece)) {
      error = "cannot read the member's data";
      return false;
    }
    if (!sink.Write(buffer.get(), piece, error)) return false;
    done += piece;
  }
  return true;
}

// Runs the inflater over the whole compressed range; the stream must end
// exactly where the data does not run out first.
bool InflateAll(int archive_fd, const ZipMember& member, z_stream& stream, OutputSink& sink,
                std::string& error) {
  std::unique_ptr<uint8_t[]> in = ChunkBuffer(), out = ChunkBuffer();
  uint64_t consumed = 0;
  for (;;) {
    // Refill only once the inflater has used up its input, since next_in still points into this
    // buffer.
    if (stream.avail_in == 0 && consumed < member.compressed_size) {
      size_t piece =
          static_cast<size_t>(std::min<uint64_t>(kChunkBytes, member.compressed_size - consumed));
      if (!ReadAt(archive_fd, member.data_offset + consumed, in.get(), piece)) {
        error = "cannot read the member's data";
        return false;
      }
      consumed += piece;
      stream.next_in = in.get();
      stream.avail_in = static_cast<uInt>(piece);
    }
    stream.next_out = out.get();
    stream.avail_out = static_cast<uInt>(kChunkBytes);
    int result = inflate(&stream, Z_NO_FLUSH);
    size_t produced = kChunkBytes - stream.avail_out;
    // Output is passed on before the result is judged, because the call that returns Z_STREAM_END
    // can also deliver the last bytes.
    if (produced > 0 && !sink.Write(out.get(), produced, error)) return false;
    if (result == Z_STREAM_END) return true;
    // Z_BUF_ERROR means no progress was possible; with no input left to supply, the stream is cut
    // short and looping again would never end.
    bool starved =
        result == Z_BUF_ERROR && stream.avail_in == 0 && consumed == member.compressed_size;
    if ((result != Z_OK && result != Z_BUF_ERROR) || starved) {
      error = "damaged archive (bad compressed data)";
      return false;
    }
  }
}

bool InflateDeflated(int archive_fd, const ZipMember& member, OutputSink& sink,
                     std::string& error) {
  z_stream stream;
  // Zeroed allocator fields select zlib's default memory functions.
  std::memset(&stream, 0, sizeof stream);
  if (inflateInit2(&stream, kRawDeflateWindowBits) != Z_OK) {
    error = "cannot start the inflater";
    return false;
  }
  bool ok = InflateAll(archive_fd, member, stream, sink, error);
  inflateEnd(&stream);
  return ok;
}

}  // namespace

bool ExtractMemberData(int archive_fd, const ZipMember& member, int out_fd, uint64_t max_bytes,
                       std::string& error) {
  if (member.flags & kEncryptedFlag) {
    error = "the member is encrypted";
    return false;
  }
  if (member.method != kStoredMethod && member.method != kDeflatedMethod) {
    error = "unsupported compression method " + std::to_string(member.method);
    return false;
  }
  // Since the sink stops at the stated size, this one comparison bounds everything written; a size
  // equal to max_bytes is allowed.
  if (member.uncompressed_size > max_bytes) {
    error = "the member's " + std::to_string(member.uncompressed_size) +
            " bytes exceed the limit of " + std::to_string(max_bytes);
    return false;
  }
  OutputSink sink(out_fd, member.uncompressed_size);
  bool ok = member.method == kStoredMethod ? CopyStored(archive_fd, member, sink, error)
                                           : InflateDeflated(archive_fd, member, sink, error);
  return ok && sink.Finish(member.crc, error);
}

}  // namespace pkunzip
