// Internal pieces shared by the files of the DOS services layer (dosserv.cc,
// dosserv_dirs.cc, dosserv_process.cc): the failure seam that every host call
// passes, the translation of host errors into DOS codes, and the opening of a
// file with its sharing mode. Nothing outside the layer includes this header.
#pragma once

#include <cstdint>
#include <string>

#include "dosserv.h"

namespace dosserv {

// Every host call of the layer asks this first: 0 lets the call go ahead,
// anything else is the errno the call must fail with (set by the test seams).
int InjectedHostError();

// The DOS code for a failed host call on host_name. ENOENT is 2 when the
// directory that should hold the name exists, else 3.
int16_t MapHostError(int host_errno, const std::string& host_name);

// The host name with the drive dropped and "\" turned into "/", not resolved.
std::string TranslateName(const std::string& dos_name);

// Resolves a translated host name component by component, ignoring case where
// the exact component is missing; what cannot be found is kept as given.
std::string ResolveHostName(const std::string& translated_name);

// The directory part of a host name ("." for a bare name), trailing "/" ignored.
std::string HostParent(const std::string& host_name);

// Opens host_name with O_RDONLY/O_WRONLY/O_RDWR plus extra_flags and checks the
// sharing mode against the other opens of the file; fd is the new handle.
int16_t OpenHostFile(const std::string& host_name, DosAccess access, DosShare share,
                     int extra_flags, int& fd);

}  // namespace dosserv
