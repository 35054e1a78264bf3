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

// An uploaded file, held open for the whole run. Its name is a stranger's
// choice: name is a name of the layer's that leads to this very file for the
// run and for the tools it starts ("/proc/PID/fd/N"), whatever is renamed or
// planted under the upload's own name meanwhile.
struct DosHeldFile {
  DosHandle handle = kNoHandle;
  std::string name;
};

// Holds the upload: the host file of exactly the name given when one exists
// ("\", "*", "?" and case are then plain characters of the name), else the DOS
// name dos_name, resolved as every name is. Read access with the sharing mode
// share. It must be an ordinary file, also behind a symbolic link: anything
// else (a directory, a named pipe, a device) is 5 and is never waited on.
int16_t DosHoldUpload(const std::string& given, const std::string& dos_name, DosShare share,
                      DosHeldFile& held);
void DosReleaseUpload(DosHeldFile& held);

// Holds the directory that dos_name names (a symbolic link to it followed
// once, now) for the rest of the run, and gives a name that leads into that
// very directory ("/proc/PID/fd/N"): a database folder switched meanwhile, by
// rename or by its link, stays the old one for every open of the run. Empty
// when the folder cannot be opened; the same name for the same dos_name.
std::string DosHoldFolder(const std::string& dos_name);

// host_name as a message shows it: a held folder's name given as the
// folder's own.
std::string DosShownName(const std::string& host_name);

// What DosOpenUnlinked answers for a name that is a symbolic link or has more
// than one hard link: no DOS code, the caller reports it.
constexpr int16_t kDosLinkRefused = 1001;
extern const char kLinkRefusedText[];  // the fatal report's text for it

namespace dosserv {

// For the layer's own opens made with O_NONBLOCK: keeps the handle (now
// blocking) when it is an ordinary file, else closes it and answers 5; with
// single_link, a file with other hard links is closed with kDosLinkRefused.
int16_t KeepIfOrdinary(DosHandle& handle, bool single_link);

}  // namespace dosserv

// ---------------------------------------------------------------------------
// Result files in a folder that callers may write to.

// Creates a file anew under a hidden temporary name in the folder of name (made
// with O_EXCL and O_NOFOLLOW, so nothing planted is ever opened); the handle
// writes it. DosCloseReplacing renames it over name, which replaces whatever
// entry stands there (a file, a symbolic or a hard link) without writing
// through it. 5 when name is a directory. A program that ends before the close
// leaves name as it was and removes the temporary file.
int16_t DosCreateReplacing(const std::string& name, DosShare share, DosHandle& handle);
int16_t DosCloseReplacing(DosHandle handle);

// Opens a file for appending, creating it when absent, without following a
// symbolic link: a link or a file with other hard links is kDosLinkRefused,
// anything but an ordinary file 5 (never waited on, as a named pipe would be).
int16_t DosOpenUnlinked(const std::string& name, DosAccess access, DosShare share,
                        DosHandle& handle);

// ---------------------------------------------------------------------------
// The temporary directory of nested archives.

// The directory one extraction works in, held by its descriptor.
struct DosWorkDirectory {
  int fd = -1;
  std::string host_name;  // the name handed to the extraction tool
  bool is_private = false;
};

// Gets the directory name (KIVO.TMP) ready: used when it is a real directory
// (never a symbolic link) that this run made, found empty or emptied of an
// earlier run's files, and that no other running program holds. Anything else
// standing under that name (a link, a file, a directory in use or that cannot
// be emptied) is left untouched, and a private directory is made beside it for
// this run instead. 0, or the error of making the directory.
int16_t DosOpenWorkDirectory(const std::string& name, DosWorkDirectory& directory);

// The name under which a file in the directory is read: it names that very
// directory, whatever has been renamed in the current folder since.
std::string DosWorkDirectoryFile(const DosWorkDirectory& directory, const std::string& file);

// Yes when the directory holds file as an ordinary file (not a link).
bool DosWorkDirectoryHasFile(const DosWorkDirectory& directory, const std::string& file);

// Deletes file from the directory, by its descriptor.
int16_t DosWorkDirectoryKill(const DosWorkDirectory& directory, const std::string& file);

// Removes the directory and lets it go. 5 when it cannot be removed (it holds
// other files); 3 when it was never opened.
int16_t DosCloseWorkDirectory(DosWorkDirectory& directory);
