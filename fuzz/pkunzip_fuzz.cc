// Arbitrary bytes as an archive given to the extraction tool: finding a member
// through the central directory (with the offset shift for bytes before the
// archive, and ZIP64 records and extra fields) and extracting it must end with
// a result, never crash, hang or read outside the file; a member found lies
// wholly within the file and has the name asked for.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "extract.h"
#include "fuzz_file.h"
#include "zipcentral.h"

namespace {

// The names the seed archives hold, one stored under a directory.
constexpr const char* kWantedNames[] = {"A.TXT", "C.ZIP"};
constexpr uint64_t kMaxBytesWritten = 1 << 20;

int NullOutput() {
  static const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WriteFuzzFile(data, size);
  int fd = open(FuzzFileName().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  for (const char* wanted : kWantedNames) {
    pkunzip::ZipMember member;
    std::string error;
    if (!pkunzip::FindZipMember(fd, size, wanted, member, error)) {
      if (error.empty()) std::abort();
      continue;
    }
    if (!pkunzip::EqualIgnoringAsciiCase(pkunzip::BareName(member.name), wanted)) std::abort();
    if (member.data_offset > size || member.compressed_size > size - member.data_offset)
      std::abort();
    if (member.local_header_offset >= member.data_offset) std::abort();
    pkunzip::ExtractMemberData(fd, member, NullOutput(), kMaxBytesWritten, error);
  }
  close(fd);
  return 0;
}
