// Where a member's decoded bytes go: each piece is counted, added to the
// CRC-32 and written out, and refused once the member's stated size would be
// passed. Decoders are offered no more room than Room() gives, one byte past
// the stated size, so a stream that runs longer is caught at its first extra
// byte whatever its method. The bytes go to a file, or are kept in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace unzip {

class OutputSink {
 public:
  OutputSink(int fd, uint64_t stated_size) : fd_(fd), stated_size_(stated_size) {}
  // Appends to memory instead, which grows with what is written: never by
  // the size the archive states.
  OutputSink(std::vector<uint8_t>& memory, uint64_t stated_size)
      : memory_(&memory), stated_size_(stated_size) {}

  // The room to offer a decoder with a buffer of capacity bytes: at most one
  // byte more than the stated size leaves.
  size_t Room(size_t capacity) const;
  // Writes length bytes; false with error set when they pass the stated size
  // or cannot be written.
  bool Write(const uint8_t* data, size_t length, std::string& error);
  // True when exactly the stated size was written and its CRC-32 is
  // stated_crc; false with error set otherwise.
  bool Finish(uint32_t stated_crc, std::string& error) const;

 private:
  int fd_ = -1;
  std::vector<uint8_t>* memory_ = nullptr;
  uint64_t stated_size_;
  uint64_t written_ = 0;
  unsigned long crc_ = 0;
};

}  // namespace unzip
