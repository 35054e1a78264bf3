/*
 * Checks and delivers decoded bytes: Write keeps the count and CRC-32 that Room and Finish depend
 * on, so Finish belongs after the last Write.
 */
#include "unzip_sink.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace unzip {

size_t OutputSink::Room(size_t capacity) const {
  // With 10 bytes stated and 10 written this gives 1, so a decoder can still show that it has
  // more.
  return static_cast<size_t>(std::min<uint64_t>(capacity, stated_size_ - written_ + 1));
}

bool OutputSink::Write(const uint8_t* data, size_t length, std::string& error) {
  // written_ never exceeds stated_size_, so the subtraction cannot wrap.
  if (length > stated_size_ - written_) {
    error = "damaged archive (member data longer than its stated size)";
    return false;
  }
  crc_ = crc32(crc_, data, static_cast<uInt>(length));
  written_ += length;
  if (memory_ != nullptr) {
    memory_->insert(memory_->end(), data, data + length);
    return true;
  }
  // write may take only part of the data, so the rest is offered again.
  size_t done = 0;
  while (done < length) {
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

bool OutputSink::Finish(uint32_t stated_crc, std::string& error) const {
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

}  // namespace unzip
