// Opening and writing files in a folder that strangers may write to (an upload
// folder): settings files that must be ordinary files, result files that are
// never written through a link planted beside them, and the temporary directory
// KIVO.TMP, which is used only when it is a real directory and worked in by its
// descriptor.
#pragma once

#include <cstdint>
#include <string>

#include "dosserv.h"

// ---------------------------------------------------------------------------
// Ordinary files only.

// Yes when the name is there but is no ordinary file, also behind a symbolic
// link: a directory, a named pipe, a device or a socket.
bool DosIsSpecialFile(const std::string& name);

// DosOpen for a file that must be an ordinary file (also behind a symbolic
// link). Anything else is 5, and is never waited on: a named pipe without a
// writer, a device that never ends.
int16_t DosOpenRegular(const std::string& name, DosAccess access, DosShare share,
                       DosHandle& handle);
