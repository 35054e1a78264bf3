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
// A file of the program's own beside a file it keeps (the record of an index
// operation beside the index), in a folder that others may write to: made only
// where nothing stands, never reached through a link, and replaced by nothing
// unseen. Nothing here ever waits on a named pipe.

// Why a name does not hold a file of the program's own.
enum class DosNotOwn : uint8_t {
  kOwn,          // an ordinary file with one link (or nothing there)
  kLink,         // a symbolic link
  kNotOrdinary,  // a directory, a named pipe, a device, a socket
  kOtherLinks,   // an ordinary file with more than one hard link
};

// Opens name for reading when it is an ordinary file with one link, reached
// without following a symbolic link. 0; 2 or 3 when nothing is there;
// kDosLinkRefused (a link, other links) or 5 (no ordinary file) with why set.
int16_t DosOpenOwnFile(const std::string& name, DosHandle& handle, DosNotOwn& why);

// Creates name for reading and writing where nothing at all stands, not even
// a link that leads nowhere: 80 when something does.
int16_t DosCreateOwnFile(const std::string& name, DosHandle& handle);

// Removes name when it still is the file open on handle: 5 when something else
// stands there now (it is left alone).
int16_t DosKillOwnFile(DosHandle handle, const std::string& name);

// Renames whatever stands under name (a file, a link, a directory, a pipe) to
// the first of name.1, name.2, ... name.999 that is free, never replacing
// anything; moved_to receives the new name as the host has it.
int16_t DosRenameAside(const std::string& name, std::string& moved_to);

// The file's number on its file system (its inode number): the same through
// every open of the file and from every machine that mounts it, unlike the
// number of the device that holds it.
int16_t DosFileNumber(DosHandle handle, uint64_t& number);

// Mapped writes, for a small file of the program's own written many times a
// second: a store is a copy into a shared mapping of the file, no system call,
// and what is stored is in the file at once (a program killed right after
// leaves it there). DosMapWrites maps the first size bytes of a file open for
// reading and writing, making it that long first with every byte written, so
// that no store ever meets a full disk; called again with a larger size it
// maps more. DosStoreMapped copies pieces of bytes, each to its offset inside
// the mapping, in the order given: a program stopped on the way leaves the
// pieces before in the file, never a later one without them. 0, or 12 when a
// piece lies outside the mapping (nothing is stored) or another program cut
// the file shorter meanwhile (then some pieces may be stored, some not).
// DosClose ends the mapping.
struct DosBytes {
  uint32_t offset;
  const void* bytes;
  uint32_t count;
};
int16_t DosMapWrites(DosHandle handle, uint32_t size);
int16_t DosStoreMapped(DosHandle handle, const DosBytes* pieces, size_t count);

// Positioned writes of pieces that do not overlap, in any order among them
// (DosWriteAt for each, the index's nodes of one level at a flush): 0 when
// every piece went whole, else the error of the first that did not (some may
// have gone then). On a network file system, where each write is a trip to
// the server, pieces that lie close together go in one write, the bytes
// between them written again as the file holds them (read from this machine's
// cache, as the program holds the file's writer lock).
int16_t DosWriteAtMany(DosHandle handle, const DosBytes* pieces, size_t count);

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
