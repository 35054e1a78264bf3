// Archives written byte by byte, for the odd and hostile cases that no archiver
// writes: names with control bytes or "..", names longer than the file, members
// that overlap, an archive nested in itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rawzip {

uint32_t Crc32(const std::string& data);

struct Member {
  std::string name;
  std::string data;  // stored (method 0)
};

// A well-formed archive of stored members: local headers, data, central
// directory, end record.
std::string Stored(const std::vector<Member>& members);

// One local header with the given fields, then name and data as they are.
std::string LocalHeader(const std::string& name, uint32_t crc, uint32_t compressed_size,
                        uint16_t name_length, const std::string& data, uint16_t flags = 0);

}  // namespace rawzip
