/*
 * Builds ZIP bytes in memory, so a test decides each field itself. Stored appends each local
 * header and its data while it collects the matching central entries, then adds those and the end
 * record. LocalHeader checks nothing, so its length and CRC may disagree with the name and data.
 */
#include "rawzip.h"

#include "testkit.h"

namespace rawzip {

using testkit::Le16;
using testkit::Le32;

uint32_t Crc32(const std::string& data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (char c : data) {
    crc ^= static_cast<unsigned char>(c);
    // The term 0u - (crc & 1u) is all ones when the low bit is set and 0 otherwise, which applies
    // the polynomial without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string LocalHeader(const std::string& name, uint32_t crc, uint32_t compressed_size,
                        uint16_t name_length, const std::string& data, uint16_t flags) {
  return "PK\x03\x04" + Le16(10) + Le16(flags) + Le16(0) + Le16(0) + Le16(0x1A6F) + Le32(crc) +
         Le32(compressed_size) + Le32(compressed_size) + Le16(name_length) + Le16(0) + name + data;
}

std::string Stored(const std::vector<Member>& members) {
  std::string bytes, central;
  for (const Member& m : members) {
    // Taken before the header is appended, as the central entry must point at its start. After a
    // first member "A" of one byte it is 30 + 1 + 1 = 32.
    uint32_t offset = static_cast<uint32_t>(bytes.size());
    uint32_t crc = Crc32(m.data);
    uint32_t size = static_cast<uint32_t>(m.data.size());
    uint16_t name_length = static_cast<uint16_t>(m.name.size());
    bytes += LocalHeader(m.name, crc, size, name_length, m.data);
    central += "PK\x01\x02" + Le16(20) + Le16(10) + Le16(0) + Le16(0) + Le16(0) + Le16(0x1A6F) +
               Le32(crc) + Le32(size) + Le32(size) + Le16(name_length) + Le16(0) + Le16(0) +
               Le16(0) + Le16(0) + Le32(0) + Le32(offset) + m.name;
  }
  uint32_t central_offset = static_cast<uint32_t>(bytes.size());
  uint16_t count = static_cast<uint16_t>(members.size());
  bytes += central;
  bytes += "PK\x05\x06" + Le16(0) + Le16(0) + Le16(count) + Le16(count) +
           Le32(static_cast<uint32_t>(central.size())) + Le32(central_offset) + Le16(0);
  return bytes;
}

}  // namespace rawzip
