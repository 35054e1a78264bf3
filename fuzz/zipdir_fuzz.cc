// Arbitrary bytes as an uploaded archive: the walk must end, read nothing past
// the file, keep within the table's bounds, and list members at ascending
// offsets inside the file; the central directory's listing must end too.
#include <cstdlib>

#include "fuzz_file.h"
#include "zipdir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WriteFuzzFile(data, size);
  MemberTable table;
  DirectoryReading reading = ReadMemberDirectory(FuzzFileName(), true, "FUZZ.ZIP", table);
  if (table.next_free < 0 || table.next_free > kMaxMembers) std::abort();
  if (table.next_free > 0 && !reading.zip) std::abort();
  uint64_t previous = 0;
  for (int32_t i = 0; i < table.next_free; ++i) {
    const MemberEntry& e = table.entries[static_cast<size_t>(i)];
    if (e.crc_text.size() != 8 || e.date_text.size() != 6) std::abort();
    if (e.offset >= size || (i > 0 && e.offset <= previous)) std::abort();
    previous = e.offset;
  }
  CentralListing listing;
  ReadCentralListing(FuzzFileName(), true, listing);
  if (!listing.found && !listing.entries.empty()) std::abort();
  return 0;
}
