// Internal pieces shared by the files of the DOS services layer (dosserv.cc and
// its dosserv_*.cc): the failure seam that every host call passes, the
// translation of host errors into DOS codes, the table of open handles, the
// sharing modes (dosserv_share.cc) and the mapped reads (dosserv_mapped.cc).
// Nothing outside the layer includes this header.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dosserv.h"

struct DosBytes;  // dosserv_safe.h

namespace dosserv {

// Every host call of the layer asks this first: 0 lets the call go ahead,
// anything else is the errno the call must fail with (set by the test seams).
int InjectedHostError();
// Whether a test seam has a host error waiting (InjectedHostError would give it).
bool HostErrorInjected();

// The DOS code for a failed host call on host_name. ENOENT is 2 when the
// directory that should hold the name exists, else 3.
int16_t MapHostError(int host_errno, const std::string& host_name);

// Keeps host_errno as the reason DosHostReason gives (MapHostError does).
void NoteHostReason(int host_errno);

// Gives a file just made the write bit of its folder's group when the folder
// has it: in a shared database folder (setgid, group-writable) every file a
// program makes serves every member of the group, whoever made it.
void ShareFolderWrites(int fd, const std::string& host_name);

// The host name with the drive dropped and "\" turned into "/", not resolved.
std::string TranslateName(const std::string& dos_name);

// Resolves a translated host name component by component, ignoring case where
// the exact component is missing; what cannot be found is kept as given. The
// same name resolved again at once does not read the folder again for a
// component that nothing matched (for a second, until another name is
// resolved, or ForgetUnmatchedName: at every lock granted or let go, and
// before a name is made or renamed).
std::string ResolveHostName(const std::string& translated_name);
void ForgetUnmatchedName();

// HostName for a call that makes the name only where nothing stands (O_EXCL):
// a name just found missing is not looked up again, as the making itself
// fails where something stands.
std::string HostNameToMake(const std::string& dos_name);

// For the call that follows a resolution (the open or the look it resolved
// the name for): 2 (or 3, for a folder on the way) when host_name is what the
// resolution made of a name it found missing; 0 when that is not known. Asked
// once; every call that makes or renames a name forgets it first.
int16_t KnownMissing(const std::string& host_name);

// The host name of the file the search in progress found last, when
// translated_name names it (the search's directory as the pattern gave it and
// the found name): that file's name is already resolved, it exists as found.
bool FoundFileHostName(const std::string& translated_name, std::string& host_name);

// Runs work(0) .. work(count - 1), shared with the layer's own threads where
// it has any (dosserv_helpers.cc), and returns once all are done. The pieces
// run at once: work touches no state of the layer (MapHostError notes the
// reason of a failure: the caller maps what the pieces saw, afterwards).
void RunShared(size_t count, const std::function<void(size_t)>& work);

// The same begun in the background: the layer's threads do the pieces while
// the caller goes on, and FinishShared waits for them. One such piece of work
// at a time (StartShared finishes the one before); a RunShared meanwhile is
// done by its caller alone. Where the layer has no threads, StartShared does
// the work before it returns.
void StartShared(size_t count, std::function<void(size_t)> work);
void FinishShared();

// Starts a thread of the layer's own that runs body until the program ends,
// every signal blocked in it (signals stay the main thread's). False when no
// thread can be had.
bool StartLayerThread(std::function<void()> body);

// The host directory a search pattern looks in ("" for the current one), as
// FindFirst and DosListFolders resolve it.
std::string SearchDirectoryOf(const std::string& pattern);

// The status of each of names in the folder open on dir_fd, as fstatat gives
// it (links followed); ok is false where it failed. The names are looked at
// all at once (RunShared).
struct NameStatus {
  bool ok = false;
  struct stat info {};
};
void StatNamesIn(int dir_fd, const std::vector<std::string>& names,
                 std::vector<NameStatus>& statuses);

// The directory part of a host name ("." for a bare name), trailing "/" ignored.
std::string HostParent(const std::string& host_name);

// A name beside host_name for a file written before it is put in place: a dot
// name, which the programs' wildcard searches never return, unique to this
// process and attempt (".KIVO.NDX.4711.0.new").
std::string TemporaryNameBeside(const std::string& host_name, unsigned attempt);

// Opens host_name with O_RDONLY/O_WRONLY/O_RDWR plus extra_flags and checks the
// sharing mode against the other opens of the file; fd is the new handle.
int16_t OpenHostFile(const std::string& host_name, DosAccess access, DosShare share,
                     int extra_flags, int& fd);

// Opens name, a bare name in the folder open on folder_fd, for reading; host_name
// is its whole name (for the sharing locks and the host's reasons). info
// receives the open's own status of the file: on a network file system, once
// it has caught up with the server.
int16_t OpenHostFileIn(int folder_fd, const std::string& name, const std::string& host_name,
                       DosShare share, int& fd, struct stat& info);

// Where a file lies, as far as its caching matters (dosserv_network.cc).
enum class HostFileSystem : uint8_t {
  kLocal,    // one page cache for every process: nothing to do
  kNetwork,  // NFS, SMB, Ceph, AFS, 9P, Lustre: each machine caches
  kFuse,     // a FUSE file system (GlusterFS): its own client caches too
};

// What the layer knows of one open handle; the table is indexed by descriptor.
struct HandleState {
  bool open = false;
  DosAccess access = DosAccess::kRead;
  int lock_fd = -1;         // holds the sharing-mode locks; -1 when unenforced
  int writer_lock_fd = -1;  // the descriptor holding the writer lock
  bool mapped_reads = false;
  const uint8_t* map = nullptr;
  size_t map_capacity = 0;  // bytes of address space mapped
  size_t map_valid = 0;     // bytes of the file known to lie inside the mapping
  uint32_t mapped_reads_since_drop = 0;
  uint8_t* write_map = nullptr;  // DosMapWrites
  size_t write_map_size = 0;
  HostFileSystem file_system = HostFileSystem::kLocal;
  uint64_t device = 0, inode = 0;  // on a network file system: the file's identity
  bool readers_locked = false;     // holds the readers' lock (DosLockAgainstWriters)
  bool written = false;            // written since its last sync
  int sync_errno = 0;              // why a sync failed, for the close to report
  bool append_locked = false;      // appends under the append lock
  bool behind = false;             // may be behind its server: catches up at its next use
};

// The state of an open handle; nullptr when the handle is not open.
HandleState* LookupHandle(DosHandle handle);

// Calls visit for every open handle.
void ForEachHandle(const std::function<void(int fd, HandleState& state)>& visit);

// Writes count bytes at offset (positioned) or at the handle's position; a
// write that stops part-way reports what went, the error only when nothing
// went at all.
int16_t WriteHandle(int fd, bool positioned, uint64_t offset, const void* buffer, uint32_t count,
                    uint32_t& written);

// Checks the sharing mode of a new open of host_name (its descriptor handle_fd)
// against the other opens of the file and claims it: 0 with lock_fd holding the
// claim (handle_fd itself when it is open for reading and writing; -1 when the
// host cannot enforce it, or in compatibility mode), 5 on a sharing conflict
// (the caller then closes handle_fd, which drops any part of a claim on it).
int16_t EnforceSharing(const std::string& host_name, DosAccess access, DosShare share,
                       int handle_fd, int& lock_fd);

// Serves a positioned read from the handle's mapping when mapped reads are on
// and the mapping covers it: true when the read is answered (got and error
// set), false when it must go to the file.
bool ReadMapped(DosHandle handle, HandleState& state, uint64_t offset, void* buffer, uint32_t count,
                uint32_t& got, int16_t& error);

// One byte lock through fcntl (F_OFD_SETLK, F_OFD_GETLK): done, refused by
// another's lock, or a file system that cannot lock (ENOLCK, EINVAL).
enum class LockResult { kDone, kConflict, kUnsupported };
LockResult LockByte(int fd, int command, short type, off_t offset);
// The same for length bytes from offset: a test (F_OFD_GETLK) is refused when
// another's lock holds any of them.
LockResult LockRange(int fd, int command, short type, off_t offset, off_t length);

// Takes the lock of type on the byte at offset, waiting until deadline in a
// blocking lock call (no polling; dosserv_lockwait.cc): kConflict when the wait
// ran out.
LockResult WaitForLock(int fd, short type, off_t offset,
                       std::chrono::steady_clock::time_point deadline);

// The byte whose exclusive lock an append to a file on a network file system
// is made under: past the sharing-mode bytes (dosserv_share.cc), far below the
// writer lock's byte.
constexpr off_t kAppendLockByte = (off_t{1} << 32) + 5;

// Files on network and FUSE file systems (dosserv_network.cc). NoteFileSystem
// tells where a file just opened lies (info: its fstat; made: this open made
// it) and whether it may be behind its server. LetEveryHandleCatchUp, once a
// lock is held, marks every handle behind. A handle that is behind catches up
// at its next read, write or size (CatchUpBeforeUse; CatchUpWithServer does
// it for every handle of the file at once). NoteWrite marks a handle written;
// SyncWrites makes what it wrote reach the server (before its close, or the
// release of a lock; the errno of a sync that failed, kept for the close to
// report), SyncEveryHandle every handle's. AppendUnderLock writes count bytes
// at the end of the file as the server has it, under the append lock.
void NoteFileSystem(int fd, const struct stat& info, bool made, HandleState& state);
// Where the file or folder open on fd lies (info: its fstat).
HostFileSystem FileSystemOfOpen(int fd, const struct stat& info);
void LetEveryHandleCatchUp();
void CatchUpWithServer(int fd, HandleState& state);
inline void CatchUpBeforeUse(int fd, HandleState& state) {
  if (state.behind) CatchUpWithServer(fd, state);
}
void NoteWrite(HandleState& state);
int SyncWrites(int fd, HandleState& state);
void SyncEveryHandle();
int16_t AppendUnderLock(int fd, HandleState& state, const void* buffer, uint32_t count,
                        uint32_t& written);
// DosWriteAtMany on a network file system (dosserv_network.cc).
int16_t WriteGathered(int fd, HandleState& state, const ::DosBytes* pieces, size_t count);

// Drops the handle's mappings (for reads and for writes), if any.
void ReleaseMapping(HandleState& state);

// The read cache of a handle (DosCacheReads), a no-op for a handle without one.
// ReadFromCache answers a positioned read of exactly count bytes kept before:
// true with the bytes in buffer. KeepRead keeps a read that came whole.
// FollowWrite brings the entries a positioned write touches up to date (whole:
// every byte went), DropReadCache forgets the handle's cache.
bool ReadFromCache(DosHandle handle, uint64_t offset, void* buffer, uint32_t count);
void KeepRead(DosHandle handle, uint64_t offset, const void* buffer, uint32_t count);
void FollowWrite(DosHandle handle, uint64_t offset, const void* buffer, uint32_t count, bool whole);
void DropReadCache(DosHandle handle);

}  // namespace dosserv
