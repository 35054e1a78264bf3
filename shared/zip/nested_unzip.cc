// The builder's way of extracting a nested archive: the extraction tool's own
// code (shared/unzip/), in this process. Its own file, so that a program that
// starts the tool instead never links the decoders' libraries.
#include "dosserv.h"
#include "nested.h"
#include "unzip.h"

void ExtractInProcess(const std::string& outer_archive, const DosWorkDirectory& directory,
                      const std::string& bare_name) {
  // The tool is handed the archive's host name and works at its default bound;
  // why it fails is the tool's own line on standard error, which the programs
  // never show: the member is there afterwards, or it is not.
  std::string error;
  unzip::ExtractMemberOf(HostName(outer_archive), bare_name, directory.fd, unzip::kDefaultMaxBytes,
                         error);
}
