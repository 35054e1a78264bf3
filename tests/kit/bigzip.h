// Archives of many stored members written straight to a file, for the tests
// that every member is taken: as many members as a test asks for, with the
// ZIP64 end records once ZIP's own 16-bit entry count no longer holds them.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "rawzip.h"

namespace bigzip {

// Member n: "M" + n in decimal, at least four digits, + ".TXT", holding
// "member n" and a line end (so every member has a CRC of its own).
rawzip::Member Numbered(size_t n);

// Writes to path a well-formed archive of count stored members, member(n) for
// n from 0 up: local headers and data, the central directory, and, when count
// passes 65,534, the ZIP64 end record and its locator before the end record
// (whose count then reads FFFFh).
void WriteStored(const std::string& path, size_t count,
                 const std::function<rawzip::Member(size_t)>& member = Numbered);

}  // namespace bigzip
