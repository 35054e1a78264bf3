#include "unzip_extract.h"

#include <algorithm>
#include <memory>

#include "unzip_decoders.h"
#include "unzip_ppmd.h"
#include "unzip_sink.h"

namespace unzip {
namespace {

constexpr size_t kChunkBytes = 64 * 1024;

// A chunk buffer left unfilled: most members are far smaller than a chunk, and
// only the pages the data reaches are ever touched.
std::unique_ptr<uint8_t[]> ChunkBuffer() {
  return std::make_unique_for_overwrite<uint8_t[]>(kChunkBytes);
}

// Reads the member's compressed bytes from start up to its end, a chunk at a
// time.
class CompressedReader {
 public:
  CompressedReader(int fd, const ZipMember& member, uint64_t start)
      : fd_(fd), member_(member), done_(std::min(start, member.compressed_size)) {}

  bool AtEnd() const { return done_ == member_.compressed_size; }
  // Reads the next piece into buffer (kChunkBytes); length receives its size.
  bool Next(uint8_t* buffer, size_t& length, std::string& error) {
    length = static_cast<size_t>(std::min<uint64_t>(kChunkBytes, member_.compressed_size - done_));
    if (!ReadAt(fd_, member_.data_offset + done_, buffer, length)) {
      error = "cannot read the member's data";
      return false;
    }
    done_ += length;
    return true;
  }

 private:
  int fd_;
  const ZipMember& member_;
  uint64_t done_;
};

bool CopyStored(int archive_fd, const ZipMember& member, OutputSink& sink, std::string& error) {
  if (member.compressed_size != member.uncompressed_size) {
    error = "damaged archive (stored member with two different sizes)";
    return false;
  }
  CompressedReader reader(archive_fd, member, 0);
  std::unique_ptr<uint8_t[]> buffer = ChunkBuffer();
  while (!reader.AtEnd()) {
    size_t length = 0;
    if (!reader.Next(buffer.get(), length, error) || !sink.Write(buffer.get(), length, error))
      return false;
  }
  return true;
}

// Runs the decoder over the whole compressed range: the stream must end before
// the data runs out, and a step that takes nothing and gives nothing means it
// never will.
bool Decode(int archive_fd, const ZipMember& member, OutputSink& sink, std::string& error) {
  uint64_t skip = 0;
  std::unique_ptr<Decoder> decoder = MakeDecoder(archive_fd, member, skip, error);
  if (decoder == nullptr) return false;
  CompressedReader reader(archive_fd, member, skip);
  std::unique_ptr<uint8_t[]> in = ChunkBuffer(), out = ChunkBuffer();
  size_t in_at = 0, in_length = 0;
  for (;;) {
    if (in_at == in_length && !reader.AtEnd()) {
      if (!reader.Next(in.get(), in_length, error)) return false;
      in_at = 0;
    }
    size_t consumed = 0, produced = 0;
    DecodeStep step = decoder->Step(in.get() + in_at, in_length - in_at, reader.AtEnd(), out.get(),
                                    sink.Room(kChunkBytes), consumed, produced, error);
    in_at += consumed;
    if (produced > 0 && !sink.Write(out.get(), produced, error)) return false;
    if (step == DecodeStep::kEnded) return true;
    if (step == DecodeStep::kFailed) return false;
    if (consumed == 0 && produced == 0) {
      error = "damaged archive (bad compressed data)";
      return false;
    }
  }
}

// Whether the member may be extracted at all: refused before a byte is
// written. False with error set.
bool MayExtract(const ZipMember& member, uint64_t max_bytes, std::string& error) {
  if (member.flags & kEncryptedFlag) {
    error = "the member is encrypted";
    return false;
  }
  bool stored = member.method == kStoredMethod, ppmd = member.method == kPpmdMethod;
  if (!stored && !ppmd && !IsDecoderMethod(member.method)) {
    error = "unsupported compression method " + std::to_string(member.method);
    return false;
  }
  if (member.uncompressed_size > max_bytes) {
    error = "the member's " + std::to_string(member.uncompressed_size) +
            " bytes exceed the limit of " + std::to_string(max_bytes);
    return false;
  }
  return true;
}

bool WriteData(int archive_fd, const ZipMember& member, OutputSink& sink, std::string& error) {
  bool ok = member.method == kStoredMethod ? CopyStored(archive_fd, member, sink, error)
            : member.method == kPpmdMethod ? DecodePpmd(archive_fd, member, sink, error)
                                           : Decode(archive_fd, member, sink, error);
  return ok && sink.Finish(member.crc, error);
}

}  // namespace

bool ExtractMemberData(int archive_fd, const ZipMember& member, int out_fd, uint64_t max_bytes,
                       std::string& error) {
  if (!MayExtract(member, max_bytes, error)) return false;
  OutputSink sink(out_fd, member.uncompressed_size);
  return WriteData(archive_fd, member, sink, error);
}

bool ExtractMemberData(int archive_fd, const ZipMember& member, std::vector<uint8_t>& out,
                       uint64_t max_bytes, std::string& error) {
  if (!MayExtract(member, max_bytes, error)) return false;
  OutputSink sink(out, member.uncompressed_size);
  return WriteData(archive_fd, member, sink, error);
}

}  // namespace unzip
