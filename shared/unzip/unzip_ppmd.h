// PPMd members (variant I revision 1, as 7-Zip and WinZip write them), decoded
// by libarchive: of the Debian libraries only its ZIP reader decodes PPMd.
//
// libarchive is handed a one-member ZIP stream: a local header made here with
// the member's real method, CRC-32 and sizes (ZIP64 sizes where they need it),
// followed by the member's compressed bytes, read from the archive's own range
// for them and nothing beyond. Its streaming ZIP reader decodes the member; its
// own CRC check is turned off so that the sink's check reports a mismatch as
// for every other method.
//
// libarchive is loaded (libarchive.so.13) only when a PPMd member is
// extracted: linking it would load its whole tree of libraries at every start
// of the tool.
#pragma once

#include <string>

#include "unzip_central.h"
#include "unzip_sink.h"

namespace unzip {

// Decodes member's data from archive_fd into sink. False with error set when
// libarchive cannot be loaded or the data is damaged.
bool DecodePpmd(int archive_fd, const ZipMember& member, OutputSink& sink, std::string& error);

}  // namespace unzip
