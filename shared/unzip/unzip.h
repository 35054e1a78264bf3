// The extraction tool's own code: one member of a ZIP archive found through
// its central directory and written out, checked, under its bare name. The
// tool pkunzip is built from it, and the database builder's nested pass
// extracts with it in its own process, so that the two extract exactly the
// same members the same way (pkunzip/README.md says how).
//
//   unzip_central.h   finding the member (its sizes, CRC and data offset)
//   unzip_extract.h   writing its data: the methods, the bounds, the CRC check
//   unzip_outfile.h   the file it goes to: a temporary name, renamed when whole
//
// Everything read from the archive is outside input (unzip_central.h); the
// member name asked for must be a bare file name, which the callers check.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "unzip_central.h"
#include "unzip_extract.h"

namespace unzip {

// Opens the archive of that host name for reading: an ordinary file only,
// never waited on (a named pipe planted under its name must not hang the
// extraction). Its descriptor and size, or -1 with error set (the host's
// reason, or "not a regular file").
int OpenArchive(const std::string& host_name, uint64_t& size, std::string& error);

// Writes the member found (FindZipMember) into the directory open on
// directory_fd as name: to a hidden temporary file there, renamed to name only
// when it is complete and its CRC checked. With remove_on_signal (the tool),
// SIGINT, SIGTERM and SIGHUP remove that file and end the process. At most
// max_bytes are written. True when written; false with error set to a one-line
// reason, and no file left.
bool WriteMember(int archive_fd, const ZipMember& member, const std::string& name, int directory_fd,
                 uint64_t max_bytes, bool remove_on_signal, std::string& error);

// The tool's whole work for a caller with its own temporary directory: opens
// the archive, finds the first member whose name, directory part stripped,
// equals member ignoring ASCII case, and writes it into the directory open on
// directory_fd as member (no signal handling: the caller has its own).
bool ExtractMemberOf(const std::string& host_archive, const std::string& member, int directory_fd,
                     uint64_t max_bytes, std::string& error);

// The same into memory: data receives the member's bytes once they are all
// there and checked (nothing is written to any file). The memory taken grows
// with what is decoded, up to max_bytes.
bool ExtractMemberToMemory(const std::string& host_archive, const std::string& member,
                           uint64_t max_bytes, std::vector<uint8_t>& data, std::string& error);

}  // namespace unzip
