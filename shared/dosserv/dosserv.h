// The DOS services layer: the one place where the programs meet the host's file
// system, clock, process table and exit status.
//
// Everything above this layer sees DOS semantics: names with "\" and drive
// letters, case-insensitive names, wildcard searches, DOS error codes and DOS
// sharing modes. On Linux the layer translates:
//   - "\" becomes "/", a leading drive letter ("C:") is dropped, and every name
//     component is resolved case-insensitively (the exact name when it exists,
//     else the byte-wise smallest entry equal to it ignoring ASCII case);
//   - host errors become DOS error codes (2 file not found, 3 path not found,
//     4 too many open files, 5 access denied, 16 current directory, 18 no more
//     files, 19 write-protected, 21 drive not ready, 12 general failure,
//     39 disk full);
//   - sharing modes are enforced between processes with open-file-description
//     byte-range locks far past any data, so they never touch file contents.
// No operation prompts, prints or ends the program: every failure is a number.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

// DOS error codes returned by the layer (0 is success).
enum DosError : int16_t {
  kDosOk = 0,
  kDosFileNotFound = 2,
  kDosPathNotFound = 3,
  kDosTooManyOpenFiles = 4,
  kDosAccessDenied = 5,
  kDosInvalidHandle = 6,
  kDosGeneralFailure = 12,
  kDosCurrentDirectory = 16,
  kDosNoMoreFiles = 18,
  kDosWriteProtected = 19,
  kDosDriveNotReady = 21,
  kDosDiskFull = 39,
  kDosFileExists = 80,
};

// Yes/no values of the programs' own code.
constexpr int16_t kDosYes = -1;
constexpr int16_t kDosNo = 0;

// The DOS name of a code, as a fatal error report shows it ("File not found").
std::string DosErrorName(int16_t code);

// The host's own words for the last host failure the layer mapped to a DOS
// code ("Permission denied", "No such file or directory"); empty when none.
std::string DosHostReason();

// ---------------------------------------------------------------------------
// File handles with access and sharing modes.

enum class DosAccess : uint8_t { kRead, kWrite, kReadWrite };

// kCompat is DOS compatibility mode (sharing flag off): nothing is enforced.
enum class DosShare : uint8_t { kCompat, kDenyBoth, kDenyWrite, kDenyRead, kDenyNone };

using DosHandle = int;
constexpr DosHandle kNoHandle = -1;

// Opens an existing file. Fails with 2 or 3 when it is absent, 5 when a sharing
// mode of another open denies it (or this open's mode denies an access already
// held), 5 for a directory.
int16_t DosOpen(const std::string& name, DosAccess access, DosShare share, DosHandle& handle);

// Opens a file, creating it empty when absent; an existing file keeps its bytes.
int16_t DosOpenOrCreate(const std::string& name, DosAccess access, DosShare share,
                        DosHandle& handle);

// Creates a file anew (an existing one is truncated to 0 bytes), read and write.
int16_t DosCreate(const std::string& name, DosShare share, DosHandle& handle);

// Creates a file that does not exist yet, holding content from the moment it
// appears (no other program ever sees it shorter), then opens it read and write.
// 80 when the file exists already (another program may have just made it);
// content_failed tells that the file was made but its content could not be
// written (nothing is left behind then).
int16_t DosCreateNew(const std::string& name, DosShare share, const std::string& content,
                     DosHandle& handle, bool& content_failed);

// Reads up to count bytes at the handle's position; got receives how many came
// (fewer at the end of the file, which is not an error).
int16_t DosRead(DosHandle handle, void* buffer, uint32_t count, uint32_t& got);

// Writes count bytes at the handle's position; written receives how many went.
int16_t DosWrite(DosHandle handle, const void* buffer, uint32_t count, uint32_t& written);

// Positioned read and write: the handle's own position is not moved.
int16_t DosReadAt(DosHandle handle, uint64_t offset, void* buffer, uint32_t count, uint32_t& got);
int16_t DosWriteAt(DosHandle handle, uint64_t offset, const void* buffer, uint32_t count,
                   uint32_t& written);

// origin: 0 from the start, 1 from the current position, 2 from the end.
int16_t DosSeek(DosHandle handle, int64_t offset, int origin, int64_t& position);

int16_t DosFileSize(DosHandle handle, int64_t& size);

// Makes the file size bytes long: a writer takes back what it appended itself.
int16_t DosSetFileSize(DosHandle handle, int64_t size);

// Lets later reads of this handle be served from a shared memory mapping of the
// file (a read of the file all the same: writes by anyone show at once).
void DosEnableMappedReads(DosHandle handle);

// Whether DosEnableMappedReads takes effect from now on (it does by default). A
// program that holds a growing file for hours turns it off: the pages of the
// mapping count in its resident memory.
void DosAllowMappedReads(bool allowed);

// A program that reads what other programs write only while it holds a lock
// of theirs (the upload tester: its look-ups under the readers' lock, its
// recording under the writer lock) says so: on a network file system a file it
// opens for writing then catches up with its server only once a lock is
// granted, not at its first use before (a file opened for reading only still
// does). Off by default.
void DosCatchUpUnderLocksOnly(bool on);

// Has those of the handles whose files may be behind their server (a lock was
// granted since they caught up) catch up now, side by side: for a program
// about to use them all, on a network file system, where each catching up is
// a trip to the server that would otherwise come in turn at each one's first
// use. meanwhile, when given, is called meanwhile (it must touch none of
// these handles): a look-up of another file, whose trips go side by side with
// theirs. Nothing but meanwhile on a local disk.
void DosCatchUp(std::initializer_list<DosHandle> handles,
                const std::function<void()>& meanwhile = nullptr);

// A program that reads a large file through its mapping once, from end to end,
// bounds its resident memory: after every that many mapped reads of a handle
// the pages read are dropped from the program (the page cache keeps them, so
// the next read of one costs a page fault, not a disk read). 0, the default:
// never.
void DosDropMappedPagesEvery(uint32_t reads);

// Keeps up to max_bytes of this handle's positioned reads in memory, each
// keyed by its exact offset and length, and answers a repeated read from there
// (the least recently used make room). It is made for a file of fixed-size
// records: it keeps reads of the length of the first read it keeps, at offsets
// a whole number of such lengths away from that one (room for max_bytes of them
// is set aside then); other reads always go to the file. Writes through the
// handle still go straight to the file; the cache follows them. Only for a file
// that no other handle or process writes while it is on. The cache ends at
// DosClose, at a DosWrite or DosSetFileSize of the handle (it cannot tell what
// they touch), and with max_bytes 0.
void DosCacheReads(DosHandle handle, uint32_t max_bytes);

// On a network file system the close fails too when what was written through
// the handle did not reach the server (its sync failed, now or at the release
// of the writer lock). A handle that holds the writer lock lets it go: on a
// network file system what every handle wrote reaches the server first.
int16_t DosClose(DosHandle handle);

// Makes every later DosWrite of handle land at the end of the file as it
// stands then, in one step with the write (O_APPEND): programs on other nodes
// appending to the same file never write over each other's lines.
int16_t DosAppendAtEnd(DosHandle handle);

// ---------------------------------------------------------------------------
// The operations of the DOS programs.

// kDosYes when the name can be opened for reading now (deny-none on DOS 3+);
// a directory, a wildcard pattern, an empty name or a locked file is kDosNo.
int16_t FileExists(const std::string& name);

// kDosYes when the name resolves to a directory (also behind a symbolic link).
int16_t DirectoryExists(const std::string& name);

int16_t KillFile(const std::string& name);   // 2 missing, 5 read-only
int16_t MakeDir(const std::string& name);    // 5 when it exists
int16_t RemoveDir(const std::string& name);  // 5 not empty, 16 current directory

// Wildcard search ("*" and "?", ignoring case) in the pattern's directory, in
// the directory's own order; ordinary files only, no names beginning with ".".
// 3 when the directory is missing, 18 at the end (or no match).
int16_t FindFirst(const std::string& pattern, int16_t attribute_mask);
int16_t FindNext();
// The last found file's host name, whole and in its own case.
void FoundName(std::string& name, int16_t& length);
// The last found file's local modification date, clamped to 1980..2107.
void FoundDate(int16_t& month, int16_t& day, int16_t& year);
// The parts of a DOS date word (day, month << 5, year - 1980 << 9).
void UnpackDosDate(uint16_t date, int16_t& month, int16_t& day, int16_t& year);

// What tells one file from another and shows that it changed: its length, its
// modification time, its inode number, and the number of the device that holds
// it, which differs between machines that mount one disk: it may be compared
// within one run, never kept in a file.
struct DosFileIdentity {
  int64_t size = 0;
  int64_t modified_ns = 0;  // nanoseconds since 1970
  uint64_t number = 0;      // the inode number
  uint64_t device = 0;
};

// The identity of the last found file, as the search saw it.
void FoundIdentity(DosFileIdentity& identity);

// One file a search found: its host name in its own case, its DOS date word
// (UnpackDosDate) and its identity.
struct DosFoundFile {
  std::string name;
  uint16_t date = 0;
  DosFileIdentity identity;
};

// The search of FindFirst and FindNext for each of several patterns at once,
// the same files in the same order: error is 0, or 3 when the pattern's
// directory is missing, or what else stopped its reading. The folders are
// read side by side (the layer's own threads), which is what a walk over many
// large folders costs least with.
struct DosFolderListing {
  int16_t error = 0;
  std::vector<DosFoundFile> files;
};
void DosListFolders(const std::vector<std::string>& patterns,
                    std::vector<DosFolderListing>& listings);

// The layer's threads take their memory from the program's own heap: a heap
// of its own for each (the C library's way) costs a MiB or so more at the
// peak, which a build counts, but threads that allocate much side by side
// then wait on one another (an update's listing beside its catalog). Called
// before the layer's first thread starts.
void DosShareHeapWithThreads();

// DosListFolders in two halves: the folders are read in the background while
// the program goes on, and DosFinishListingFolders waits for them and gives
// their listings (none when no listing was begun). One listing at a time: a
// new one finishes the one before.
void DosStartListingFolders(const std::vector<std::string>& patterns);
void DosFinishListingFolders(std::vector<DosFolderListing>& listings);

// The files of folder listings read whole ahead of their use by a thread of
// the layer's own, in the listings' order, while the program works on the
// ones before: each is opened for reading with share as DosOpen opens it (its
// sharing claim held while it is read), read and closed again. A few dozen
// files and a few MiB are held at once, and a file larger than most_bytes is
// left to the program. Each folder names the listing's pattern, the prefix
// the program asks for its files by (the prefix + the found name) and its
// files, which must stay as they are until the read-ahead ends. Nothing is read
// ahead with one processor, in a folder on a network file system, or while a
// host error is injected for a test. One read-ahead at a time: a new one
// stops the one before.
struct DosReadAheadFolder {
  std::string pattern;
  std::string prefix;
  const std::vector<DosFoundFile>* files = nullptr;
};
void DosStartReadingAhead(const std::vector<DosReadAheadFolder>& folders, DosShare share,
                          uint64_t most_bytes);

// The next file of the read-ahead, once it is read, when name is that file:
// true with error the DOS error its open gave (as DosOpen gives it), or 0 and
// bytes its contents. False when name is not the next file, or the program is
// to open it itself (a file larger than most_bytes, or no regular file any
// more): it is then taken all the same.
bool DosTakeReadAhead(const std::string& name, int16_t& error, std::vector<uint8_t>& bytes);

// Stops the read-ahead and lets go of what it holds.
void DosStopReadingAhead();

// The same search for a program that wants the names, and looks at only some
// of the files it finds: an entry the folder itself marks as a regular file is
// taken without asking for its status (a link, or an entry of a type the
// folder does not tell, is still looked at), so that a folder of ten thousand
// archives costs no call for each. FoundDate and FoundIdentity then give
// nothing; IdentifyFound asks.
int16_t FindFirstNames(const std::string& pattern);

// The identity of the last found file as it is now, asked through the search's
// folder (its path is not walked again): 0; 2 when it is gone since, 5 when
// it is no regular file any more.
int16_t IdentifyFound(DosFileIdentity& identity);

// Opens the last found file for reading, as DosOpen would (a directory is
// refused with 5), through the search's folder; size receives the file's
// length as the open found it.
int16_t DosOpenFound(DosShare share, DosHandle& handle, int64_t& size);

// The identity of the file a name resolves to (a symbolic link followed): 0,
// or 2/3 when nothing is there.
int16_t DosIdentify(const std::string& name, DosFileIdentity& identity);

void DosVersion(int16_t& major, int16_t& minor);
int16_t ShareLoaded();

// The resolved path of the running program, in its own case.
void OwnProgramPath(std::string& path, int16_t& length);

// Splits a path into drive, directory and file name without touching the disk.
// Both "\" and "/" separate components.
void SplitPath(const std::string& path, std::string& drive, int16_t& has_drive,
               std::string& directory, int16_t& directory_length, std::string& file_name,
               int16_t& file_name_length);

void ParseTime(const std::string& text, int16_t& hour, int16_t& minute, int16_t& second);
void PackTime(int16_t hour, int16_t minute, int16_t second, uint16_t& packed);
// MM/DD/YY for width 8 or 9, MM/DD/YYYY for 10 or more; under 8 text is unchanged.
void FormatDate(int16_t month, int16_t day, int16_t year, int16_t width, std::string& text);

// Remembers the low 8 bits as the status the program ends with.
void SetExitCode(int16_t code);
int ExitCode();

// The local time of day as "HH:MM:SS", and today's date.
std::string TimeOfDay();
void DateToday(int16_t& month, int16_t& day, int16_t& year);

// The command tail as DOS passes it: the arguments joined with one blank each.
std::string CommandTail(int argc, char** argv);

// ---------------------------------------------------------------------------
// The extraction tool.

// Runs "pkunzip ARCHIVE OUTDIR MEMBER" without a shell, its output sent to
// /dev/null, and waits for it. archive and out_directory are DOS names, handed
// to the tool as resolved host names; member is passed as it is. The tool is
// looked for as pkunzip (any case) in the program's own directory, then on
// PATH. Returns 0 when the tool ran (whatever its own status), else an error.
int16_t RunExtractionTool(const std::string& archive, const std::string& out_directory,
                          const std::string& member);

// ---------------------------------------------------------------------------
// Host names, for the layers and tests that must name a host file, and for the
// messages that show one.

// The host name a DOS name resolves to (translated, each component matched
// ignoring case where the exact one is missing): the name the layer opens, as
// found on disk (separators, drive letter and case), C:\BBS\KIVO\DB\KIVO.DAT
// as /bbs/kivo/db/KIVO.DAT. A name that does not exist is resolved as far as it
// can be, the rest kept as written with "\" shown as "/".
std::string HostName(const std::string& dos_name);

// ---------------------------------------------------------------------------
// Writer lock: one writer of a database at a time, between processes.

// What DosLockWriter answers where the host refuses the lock calls themselves
// (ENOLCK, EINVAL: some network file systems): no DOS code; no lock is held,
// and a writer must not go on as if it held one.
constexpr int16_t kDosLockUnenforced = 1003;

// Takes an exclusive OFD lock on one byte of the file far past its data and the
// sharing-mode bytes, waiting up to timeout_seconds. 0 when held, 5 when the
// wait ran out, kDosLockUnenforced when the host cannot lock, or 5 at once when
// handle was opened only for reading (an
// exclusive lock needs write access).
int16_t DosLockWriter(DosHandle handle, int timeout_seconds);
void DosUnlockWriter(DosHandle handle);

// Takes a shared lock on the same byte, waiting up to timeout_seconds while a
// writer holds it: readers share it, and a writer waits for them. 0 when held
// (or when the host cannot enforce it), 5 when the wait ran out. A process
// must let it go before it takes the writer lock on the file through another
// handle, which it would otherwise wait for itself.
int16_t DosLockAgainstWriters(DosHandle handle, int timeout_seconds);
void DosUnlockAgainstWriters(DosHandle handle);

// Takes the readers' lock of each handle in turn (each wait up to
// timeout_seconds), for a program that reads several files that writers change
// under their own locks (the tester's two indexes): on a network file system
// the files catch up with the server once, with every lock held. 0, or the
// code of the first that failed (refused names it; the locks taken before it
// are let go again).
int16_t DosLockAgainstWriters(std::initializer_list<DosHandle> handles, int timeout_seconds,
                              DosHandle& refused);

// ---------------------------------------------------------------------------
// Test seams.

// Reports this DOS version from now on (major 0 restores the real one).
void DosSetVersionForTest(int16_t major, int16_t minor);
// Reports this version as DOS itself would answer, major 0 included (DOS 1,
// which the layer reports as major 1).
void DosSetRawVersionForTest(int16_t major, int16_t minor);
// Takes every file opened from now on to lie on a network file system, or on a
// FUSE one, so that their rules can be tried on a local disk; kAsFound goes
// back to what statfs says.
enum class DosFileSystemForTest : uint8_t { kAsFound, kNetwork, kFuse };
void DosSetFileSystemForTest(DosFileSystemForTest kind);
// Makes the next host call of the layer fail with this errno.
void DosFailNextHostCall(int host_errno);
// Makes the host calls of the layer from the n-th one on (0 = the next) fail
// with this errno, for count calls; count 0 clears.
void DosFailHostCalls(int after, int count, int host_errno);
