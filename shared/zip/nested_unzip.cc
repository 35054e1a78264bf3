// The builder's way of reading a nested archive: the extraction tool's own
// code (shared/unzip/), in this process and into memory. Its own file, so that
// a program that starts the tool instead never links the decoders' libraries.
#include <vector>

#include "dosserv.h"
#include "nested.h"
#include "unzip.h"

bool ReadInProcess(const NestedArchive& nested, bool /*sharing*/, const NestedPassHooks& /*hooks*/,
                   MemberTable& table) {
  if (!MemberNameIsSafe(nested.bare_name)) return false;
  // The tool is handed the archive's host name and works at its default
  // bound; why it fails is the tool's own line on standard error, which the
  // programs never show.
  std::vector<uint8_t> data;
  std::string error;
  if (!unzip::ExtractMemberToMemory(HostName(nested.outer_archive), nested.bare_name,
                                    unzip::kDefaultMaxBytes, data, error)) {
    return false;
  }
  return ReadWhole(ReadMemberDirectoryInMemory(data, nested.label, table));
}
