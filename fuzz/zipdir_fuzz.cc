// Arbitrary bytes as an uploaded archive: the walk must end, read nothing past
// the file, and keep at most 801 entries.
#include <cstdlib>

#include "fuzz_file.h"
#include "zipdir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WriteFuzzFile(data, size);
  MemberTable table;
  table.entries.assign(kMaxMembers, MemberEntry());
  table.next_free = 0;
  ReadMemberDirectory(FuzzFileName(), true, "FUZZ.ZIP", table);
  if (table.next_free < 0 || table.next_free > kMaxMembers) std::abort();
  for (int i = 0; i < table.next_free; ++i) {
    const MemberEntry& e = table.entries[static_cast<size_t>(i)];
    if (e.crc_text.size() != 8 || e.date_text.size() != 6) std::abort();
  }
  return 0;
}
