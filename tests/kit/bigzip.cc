/*
 * Builds a ZIP archive of stored members by hand, without holding all of its data in memory. Each
 * member is asked for once, in order, and yields a local header with data, written out in batches,
 * and a directory entry, which waits in memory. The end records come last, worked out from the
 * running offset and the directory's size.
 */
#include "bigzip.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "testkit.h"

namespace bigzip {

namespace {

using testkit::Le16;
using testkit::Le32;

std::string Le64(uint64_t v) {
  return Le32(static_cast<uint32_t>(v & 0xFFFFFFFFu)) + Le32(static_cast<uint32_t>(v >> 32));
}

// The members' local headers and data go to the file as they are made; the
// central directory is kept until the end.
constexpr size_t kFlushBytes = 1 << 20;

}  // namespace

rawzip::Member Numbered(size_t n) {
  // The width is a minimum: 7 gives M0007.TXT and 12345 gives M12345.TXT.
  char name[32];
  std::snprintf(name, sizeof name, "M%04zu.TXT", n);
  return {name, "member " + std::to_string(n) + "\r\n"};
}

void WriteStored(const std::string& path, size_t count,
                 const std::function<rawzip::Member(size_t)>& member) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // A failed assertion returns from this function only; the caller runs on.
  ASSERT_TRUE(out.good()) << "cannot write " << path;
  std::string pending, central;
  uint64_t offset = 0;
  for (size_t n = 0; n < count; ++n) {
    rawzip::Member m = member(n);
    uint32_t crc = rawzip::Crc32(m.data);
    uint32_t size = static_cast<uint32_t>(m.data.size());
    uint16_t name_length = static_cast<uint16_t>(m.name.size());
    std::string local = rawzip::LocalHeader(m.name, crc, size, name_length, m.data);
    // The entry must be made before offset grows, so that it points at the start of this member's
    // own local header. Offset counts flushed bytes too.
    central += "PK\x01\x02" + Le16(20) + Le16(10) + Le16(0) + Le16(0) + Le16(0) + Le16(0x1A6F) +
               Le32(crc) + Le32(size) + Le32(size) + Le16(name_length) + Le16(0) + Le16(0) +
               Le16(0) + Le16(0) + Le32(0) + Le32(static_cast<uint32_t>(offset)) + m.name;
    offset += local.size();
    pending += local;
    if (pending.size() >= kFlushBytes) {
      out.write(pending.data(), static_cast<std::streamsize>(pending.size()));
      pending.clear();
    }
  }
  const uint64_t central_offset = offset;
  std::string end = central;
  if (count > 0xFFFE) {
    const uint64_t record_offset = central_offset + central.size();
    // 44 is the record's length without its signature and its own length field: 56 bytes less 12.
    end += "PK\x06\x06" + Le64(44) + Le16(45) + Le16(45) + Le32(0) + Le32(0) + Le64(count) +
           Le64(count) + Le64(central.size()) + Le64(central_offset);
    end += "PK\x06\x07" + Le32(0) + Le64(record_offset) + Le32(1);
  }
  uint16_t short_count = count > 0xFFFE ? 0xFFFF : static_cast<uint16_t>(count);
  end += "PK\x05\x06" + Le16(0) + Le16(0) + Le16(short_count) + Le16(short_count) +
         Le32(static_cast<uint32_t>(central.size())) + Le32(static_cast<uint32_t>(central_offset)) +
         Le16(0);
  out.write(pending.data(), static_cast<std::streamsize>(pending.size()));
  out.write(end.data(), static_cast<std::streamsize>(end.size()));
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

}  // namespace bigzip
