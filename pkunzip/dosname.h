// ARCHIVE and OUTDIR as a DOS program may write them, turned into the host's
// names the way every program of the suite turns its own:
//
// - a name that exists exactly as written is that name, whatever it holds (a
//   Linux file literally named "a\b.zip" is never reinterpreted);
// - otherwise "\" is read as "/" and a leading drive letter ("C:") is dropped,
//   so C:\BBS\DL1\G.ZIP names /BBS/DL1/G.ZIP, C:FOO names FOO, OUT\ names the
//   folder OUT (and a bare "C:" the current folder);
// - then each component in turn is the exact name when it exists, else the
//   directory entry equal to it ignoring ASCII case (the byte-wise smallest of
//   several). From the first component that matches nothing on, the rest stays
//   as written, so opening it fails as for any missing file.
//
// MEMBER is no such name: it is a bare name, matched inside the archive.
#pragma once

#include <string>

namespace pkunzip {

std::string HostName(const std::string& written);

}  // namespace pkunzip
