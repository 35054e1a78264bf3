// Files on a network or FUSE file system: what one machine must do so that it
// sees what another machine wrote, and so that another machine sees what it
// wrote, when the programs of several machines share one database.
//
// On a local disk every process reads the one page cache, and a lock is all
// the programs need. A network file system keeps caches on each machine: the
// kernel's cached pages and file attributes, and a FUSE file system's own
// client (Gluster's keeps file attributes for a second, the whole content of
// small files too, and keeps cached pages across opens). A writer that had
// just taken the writer lock read a node as it was before another machine's
// last write, and wrote over that write. So, on those file systems only (found
// by statfs when the file is opened; a local disk keeps its speed):
//   - a file opened asks the server for its attributes at its first use (a
//     read, a write, its size; not a lock, not an append), and a handle that
//     has a lock granted (the writer lock, the readers' lock) has every file
//     the program holds do so again at its next use: a file the program does
//     not touch under the lock asks nothing; on a FUSE file system the file
//     system's own client is made to ask the server first (below), once for
//     all the handles of a file;
//   - when what the server says of a file (its size, its modification and
//     change times) differs from what the kernel knew of it, the file's
//     cached pages are dropped (POSIX_FADV_DONTNEED), and it is read afresh;
//     when nothing changed, the pages that this machine has cached serve on
//     (a FUSE kernel drops them itself as it learns of a change, which Gluster
//     asks of it unless mounted with fopen-keep-cache: a program that learns
//     of the change later finds the kernel's pages dropped already);
//   - what the program wrote reaches the server (fdatasync) before the writer
//     lock is released and before the file is closed: a network client may
//     still hold written bytes when the unlock, which it does not order behind
//     them, reaches the server;
//   - appends (the report) are made under an exclusive lock of one byte of the
//     file, at its end as the server has it, and synced before the lock goes:
//     O_APPEND is not atomic between machines on NFS or FUSE;
//   - a file whose lock the program holds, of up to 4 MiB, is read again at
//     once, in large reads, where its pages are not cached (below);
//   - nothing is read through a mapping: the pages a mapping holds are not
//     dropped.
//
// A FUSE client is made to ask its server by a call it cannot answer from its
// caches and that changes nothing: a read of the first 4 KiB past the page
// cache (O_DIRECT), whose answer carries the file's attributes; for a file of
// up to 1 MiB, whose whole content such a client may keep, a fallocate of its
// first byte with FALLOC_FL_KEEP_SIZE instead (no byte and no size changes;
// the client drops what it kept), when the handle may write.

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <system_error>
#include <thread>
#include <vector>

#include "dosserv.h"
#include "dosserv_host.h"
#include "dosserv_safe.h"

namespace dosserv {
namespace {

constexpr auto kAppendLockWait = std::chrono::seconds(60);
constexpr long kLustreSuperMagic = 0x0BD00BD0;
constexpr int64_t kWholeInClientBytes = int64_t{1} << 20;
// A locked file of up to this size is read again at once where its pages went
// (dropped here, or by the kernel as it learnt of the change), in reads of up to
// kReadPiece: a writer reads some hundred nodes of its index, each a trip to the
// server otherwise (1.6 MiB in 3 to 4 ms on a loopback Gluster volume, against
// some 20 ms for a hundred nodes one by one), and an index of 4 MiB holds about
// 100,000 members. An advice to read it ahead (POSIX_FADV_WILLNEED) reads no
// more than the kernel's read-ahead window (128 KiB) on a FUSE file system.
constexpr int64_t kReadWholeBytes = int64_t{4} << 20;
constexpr size_t kReadPiece = 256 * 1024;
// Pieces of a positioned write of many (DosWriteAtMany) that lie this close
// together go in one write, the bytes between them written again as the file
// holds them: a write is a trip to the server, and bytes on the way cost
// little beside it (on a loopback Gluster volume 48 nodes of a 1.7 MiB index
// in 2.7 to 2.8 ms as 19 writes, against 5.0 to 5.5 ms as 46), as long as the
// bytes between are in this machine's cache (to read them would cost a trip).
// A merged write stays within the FUSE client's largest (128 KiB).
constexpr uint64_t kGatherGapBytes = 32 * 1024;
constexpr uint64_t kGatheredWriteBytes = 128 * 1024;
constexpr size_t kDirectReadBytes = 4096;

DosFileSystemForTest file_system_for_test = DosFileSystemForTest::kAsFound;
bool catch_up_under_locks_only = false;

HostFileSystem KindOf(long type) {
  switch (type) {
    case FUSE_SUPER_MAGIC:
      return HostFileSystem::kFuse;
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case CIFS_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC:
    case CEPH_SUPER_MAGIC:
    case AFS_SUPER_MAGIC:
    case AFS_FS_MAGIC:
    case CODA_SUPER_MAGIC:
    case V9FS_MAGIC:
    case kLustreSuperMagic:
      return HostFileSystem::kNetwork;
    default:
      return HostFileSystem::kLocal;
  }
}

// What statfs said of the devices met so far: one file system per device, and
// statfs on a FUSE file system is a trip to its server.
struct KnownDevice {
  uint64_t device;
  HostFileSystem kind;
};
std::vector<KnownDevice> known_devices;

HostFileSystem FileSystemOf(int fd, uint64_t device) {
  switch (file_system_for_test) {
    case DosFileSystemForTest::kNetwork:
      return HostFileSystem::kNetwork;
    case DosFileSystemForTest::kFuse:
      return HostFileSystem::kFuse;
    case DosFileSystemForTest::kAsFound:
      break;
  }
  for (const KnownDevice& known : known_devices) {
    if (known.device == device) return known.kind;
  }
  struct statfs info;
  if (fstatfs(fd, &info) != 0) return HostFileSystem::kLocal;
  HostFileSystem kind = KindOf(static_cast<long>(info.f_type));
  if (device != 0) known_devices.push_back({device, kind});
  return kind;
}

bool Writable(const HandleState& state) { return state.access != DosAccess::kRead; }

// A read of the file's first block past the page cache, into a buffer of the
// calling thread's (catch-ups run side by side).
void ReadPastTheCache(int fd) {
  alignas(kDirectReadBytes) uint8_t block[kDirectReadBytes];
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1 || fcntl(fd, F_SETFL, flags | O_DIRECT) == -1) return;
  ssize_t ignored = pread(fd, block, sizeof block, 0);
  (void)ignored;
  fcntl(fd, F_SETFL, flags);
}

// Reads into the page cache the pages of the file's first size bytes that are
// not there (a mapping made only to ask which are; nothing is read through it).
void ReadMissingPages(int fd, int64_t size) {
  if (size <= 0) return;
  auto length = static_cast<size_t>(size);
  void* map = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident((length + page - 1) / page);
  bool asked = mincore(map, length, resident.data()) == 0;
  munmap(map, length);
  if (!asked) return;
  std::vector<uint8_t> piece;
  for (size_t first = 0; first < resident.size(); ++first) {
    if (resident[first] & 1) continue;
    size_t end = first + 1;
    while (end < resident.size() && (resident[end] & 1) == 0 && (end - first) * page < kReadPiece) {
      ++end;
    }
    piece.resize((end - first) * page);
    ssize_t ignored = pread(fd, piece.data(), piece.size(), static_cast<off_t>(first * page));
    (void)ignored;
    first = end - 1;
  }
}

// How a FUSE file system's client is made to ask its server about a file: a
// small file by a fallocate through a handle of it that may write, when there
// is one, any other by a read past the cache. PlanAsk chooses on the handles
// the program holds; MakeAsk makes the call and touches no handle's state (it
// may run on a thread of its own).
struct Ask {
  int fd = -1;           // the handle read past the cache
  int allocate_fd = -1;  // the handle given the fallocate instead, or -1
};

Ask PlanAsk(int fd, const HandleState& state, int64_t size) {
  Ask ask;
  ask.fd = fd;
  if (size > kWholeInClientBytes) return ask;
  ask.allocate_fd = Writable(state) ? fd : -1;
  if (ask.allocate_fd < 0) {
    ForEachHandle([&](int other, HandleState& held) {
      if (ask.allocate_fd < 0 && Writable(held) && held.device == state.device &&
          held.inode == state.inode) {
        ask.allocate_fd = other;
      }
    });
  }
  return ask;
}

void MakeAsk(const Ask& ask) {
  if (ask.allocate_fd >= 0) {
    fallocate(ask.allocate_fd, FALLOC_FL_KEEP_SIZE, 0, 1);
  } else {
    ReadPastTheCache(ask.fd);
  }
}

void AskTheServer(int fd, const HandleState& state, int64_t size) {
  MakeAsk(PlanAsk(fd, state, size));
}

bool SameTime(const struct timespec& a, const struct statx_timestamp& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == static_cast<long>(b.tv_nsec);
}

// What the server says of the file now, against what the kernel knew of it
// (known): when they differ, the pages cached of the file go. The kernel
// knows for every process of the machine: once one program has seen a change
// and dropped the pages, the next finds nothing new and keeps the pages that
// have been read since.
void Compare(int fd, const struct stat& known) {
  struct statx fresh;
  unsigned mask = STATX_SIZE | STATX_MTIME | STATX_CTIME;
  bool same = statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, mask, &fresh) == 0 &&
              (fresh.stx_mask & mask) == mask &&
              known.st_size == static_cast<off_t>(fresh.stx_size) &&
              SameTime(known.st_mtim, fresh.stx_mtime) && SameTime(known.st_ctim, fresh.stx_ctime);
  if (!same) posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
}

bool SameFile(const HandleState& a, const HandleState& b) {
  return a.device == b.device && a.inode == b.inode;
}

bool Locks(const HandleState& state) { return state.writer_lock_fd >= 0 || state.readers_locked; }

// Whether the program holds a lock of the file (the writer lock, the readers'
// lock) through one of its handles.
bool FileLockedHere(const HandleState& file) {
  bool found = false;
  ForEachHandle([&](int, HandleState& state) { found |= Locks(state) && SameFile(state, file); });
  return found;
}

// Whether another handle of the file holds a lock of it and has caught up
// since it had it: no other program writes the file then, and this machine
// sees it as the server has it.
bool CaughtUpUnderLock(const HandleState& opened) {
  bool found = false;
  ForEachHandle([&](int, HandleState& state) {
    found |= &state != &opened && Locks(state) && !state.behind && SameFile(state, opened);
  });
  return found;
}

// Every handle of the file has caught up: one trip to the server serves them all.
void NoteCaughtUp(const HandleState& file) {
  ForEachHandle([&](int, HandleState& state) {
    if (SameFile(state, file)) state.behind = false;
  });
}

// A catching up's trips to the server, planned on the handles the program
// holds (PlanCatchingUp) and made without touching them (MakeCatchingUp, which
// may run on a thread of its own): on FUSE the client made to ask its server,
// then what the server says of the file against what the kernel knew of it
// before (known), its pages dropped when they differ.
struct CatchingUp {
  int fd = -1;
  HandleState* state = nullptr;
  struct stat known {};
  bool fuse = false;
  Ask ask;
};

CatchingUp PlanCatchingUp(int fd, HandleState& state) {
  CatchingUp plan;
  plan.fd = fd;
  plan.state = &state;
  if (fstat(fd, &plan.known) != 0) plan.known = {};
  plan.fuse = state.file_system == HostFileSystem::kFuse;
  if (plan.fuse) plan.ask = PlanAsk(fd, state, plan.known.st_size);
  return plan;
}

void MakeCatchingUp(const CatchingUp& plan) {
  if (plan.fuse) MakeAsk(plan.ask);
  Compare(plan.fd, plan.known);
}

// What follows: a file whose lock the program holds is read again at once
// where its pages went (the program is about to read much of it), and every
// handle of the file has caught up.
void EndCatchingUp(int fd, HandleState& state) {
  struct stat fresh {};
  if (FileLockedHere(state) && fstat(fd, &fresh) == 0 && fresh.st_size <= kReadWholeBytes) {
    ReadMissingPages(fd, fresh.st_size);
  }
  NoteCaughtUp(state);
}

// Calls work for every item of items side by side, for calls that each wait
// for a server: each on a thread of its own that takes no signal (the
// program's signals stay this thread's), or in turn when no thread can be
// had, but for the first, which this thread makes when it has nothing else
// to do meanwhile (else it does that).
template <typename Item, typename Work>
void SideBySide(std::vector<Item>& items, Work work,
                const std::function<void()>& meanwhile = nullptr) {
  std::vector<std::thread> threads;
  size_t first_threaded = meanwhile ? 0 : 1;
  if (items.size() > first_threaded) {
    sigset_t all, kept;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &kept);
    for (size_t i = first_threaded; i < items.size(); ++i) {
      try {
        threads.emplace_back(work, std::ref(items[i]));
      } catch (const std::system_error&) {
        work(items[i]);
      }
    }
    pthread_sigmask(SIG_SETMASK, &kept, nullptr);
  }
  if (meanwhile) {
    meanwhile();
  } else if (!items.empty()) {
    work(items[0]);
  }
  for (std::thread& thread : threads) thread.join();
}

}  // namespace

void CatchUpWithServer(int fd, HandleState& state) {
  state.behind = false;
  if (state.file_system == HostFileSystem::kLocal) return;
  MakeCatchingUp(PlanCatchingUp(fd, state));
  EndCatchingUp(fd, state);
}

void NoteFileSystem(int fd, const struct stat& info, bool made, HandleState& state) {
  state.file_system = FileSystemOf(fd, info.st_dev);
  if (state.file_system == HostFileSystem::kLocal) return;
  state.device = info.st_dev;
  state.inode = info.st_ino;
  // A file this open made has nothing cached yet, and one whose lock the
  // program holds (the index opened again under the writer lock) caught up
  // with the lock. Any other catches up at its first use: a reader without a
  // lock (KIVOIX15 LIST) sees the file as it was when it began to read it (a
  // FUSE client's caches may be a second behind), and a file that is only
  // locked, or only appended to, asks the server nothing more. A program that
  // reads others' writes only under locks has its files that it may write
  // catch up at the lock.
  bool at_lock = catch_up_under_locks_only && Writable(state);
  state.behind = !made && !at_lock && !CaughtUpUnderLock(state);
}

void LetEveryHandleCatchUp() {
  ForgetUnmatchedName();
  ForEachHandle([](int, HandleState& state) {
    if (state.file_system != HostFileSystem::kLocal) state.behind = true;
  });
}

void NoteWrite(HandleState& state) {
  if (state.file_system != HostFileSystem::kLocal) state.written = true;
}

int SyncWrites(int fd, HandleState& state) {
  if (!state.written) return 0;
  state.written = false;
  if (state.write_map != nullptr) msync(state.write_map, state.write_map_size, MS_SYNC);
  int error = InjectedHostError();
  if (error == 0 && fdatasync(fd) != 0) error = errno;
  if (error != 0 && state.sync_errno == 0) state.sync_errno = error;
  return error;
}

// The syncs of every written handle, side by side: each waits for its server,
// and a writer that lets its lock go waits for them all.
void SyncEveryHandle() {
  struct Pending {
    int fd;
    HandleState* state;
    int error;
  };
  std::vector<Pending> pending;
  ForEachHandle([&](int fd, HandleState& state) {
    if (!state.written) return;
    state.written = false;
    if (state.write_map != nullptr) msync(state.write_map, state.write_map_size, MS_SYNC);
    pending.push_back({fd, &state, InjectedHostError()});
  });
  SideBySide(pending, [](Pending& p) {
    if (p.error == 0 && fdatasync(p.fd) != 0) p.error = errno;
  });
  for (const Pending& p : pending) {
    if (p.error != 0 && p.state->sync_errno == 0) p.state->sync_errno = p.error;
  }
}

namespace {

// Whether the pages of the file from first to end are all in this machine's
// cache (a mapping made only to ask).
bool AllCached(int fd, uint64_t first, uint64_t end) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t from = first / page * page;
  if (end <= from) return true;
  auto length = static_cast<size_t>(end - from);
  void* map = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(from));
  if (map == MAP_FAILED) return false;
  std::vector<unsigned char> resident((length + page - 1) / page);
  bool asked = mincore(map, length, resident.data()) == 0;
  munmap(map, length);
  return asked && std::all_of(resident.begin(), resident.end(),
                              [](unsigned char r) { return (r & 1) != 0; });
}

}  // namespace

int16_t WriteGathered(int fd, HandleState& state, const DosBytes* pieces, size_t count) {
  CatchUpBeforeUse(fd, state);
  NoteWrite(state);
  std::vector<const DosBytes*> sorted;
  for (size_t i = 0; i < count; ++i) sorted.push_back(&pieces[i]);
  std::sort(sorted.begin(), sorted.end(),
            [](const DosBytes* a, const DosBytes* b) { return a->offset < b->offset; });
  std::vector<uint8_t> run;
  uint64_t run_at = 0;
  auto write_run = [&]() -> int16_t {
    if (run.empty()) return 0;
    uint32_t written = 0;
    int16_t error =
        WriteHandle(fd, true, run_at, run.data(), static_cast<uint32_t>(run.size()), written);
    if (error == 0 && written != run.size()) error = kDosDiskFull;
    FollowWrite(fd, run_at, run.data(), static_cast<uint32_t>(run.size()), error == 0);
    run.clear();
    return error;
  };
  for (const DosBytes* piece : sorted) {
    uint64_t run_end = run_at + run.size();
    uint64_t piece_end = uint64_t{piece->offset} + piece->count;
    bool joins = !run.empty() && piece->offset >= run_end &&
                 piece->offset - run_end <= kGatherGapBytes &&
                 piece_end - run_at <= kGatheredWriteBytes && AllCached(fd, run_end, piece->offset);
    if (joins) {
      // The bytes between, as the file holds them.
      size_t gap = static_cast<size_t>(piece->offset - run_end);
      run.resize(run.size() + gap);
      ssize_t got = pread(fd, run.data() + run.size() - gap, gap, static_cast<off_t>(run_end));
      if (got != static_cast<ssize_t>(gap)) {
        run.resize(run.size() - gap);
        joins = false;
      }
    }
    if (!joins) {
      if (int16_t error = write_run(); error != 0) return error;
      run_at = piece->offset;
    }
    const auto* bytes = static_cast<const uint8_t*>(piece->bytes);
    run.insert(run.end(), bytes, bytes + piece->count);
  }
  return write_run();
}

int16_t AppendUnderLock(int fd, HandleState& state, const void* buffer, uint32_t count,
                        uint32_t& written) {
  auto deadline = std::chrono::steady_clock::now() + kAppendLockWait;
  LockResult locked = WaitForLock(fd, F_WRLCK, kAppendLockByte, deadline);
  if (locked == LockResult::kConflict) return kDosAccessDenied;
  if (locked == LockResult::kUnsupported) {
    // No lock to be had: the host's own appending is the best left.
    int flags = fcntl(fd, F_GETFL);
    if (flags != -1) fcntl(fd, F_SETFL, flags | O_APPEND);
    state.append_locked = false;
    return WriteHandle(fd, false, 0, buffer, count, written);
  }
  // The end of the file as the server has it.
  struct stat known {};
  fstat(fd, &known);
  if (state.file_system == HostFileSystem::kFuse) AskTheServer(fd, state, known.st_size);
  struct statx fresh;
  int16_t error = 0;
  if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_SIZE, &fresh) != 0) {
    error = MapHostError(errno, "");
  } else {
    error = WriteHandle(fd, true, fresh.stx_size, buffer, count, written);
  }
  state.written = written > 0;
  int synced = SyncWrites(fd, state);
  if (error == 0 && synced != 0) error = MapHostError(synced, "");
  LockByte(fd, F_OFD_SETLK, F_UNLCK, kAppendLockByte);
  return error;
}

HostFileSystem FileSystemOfOpen(int fd, const struct stat& info) {
  return FileSystemOf(fd, static_cast<uint64_t>(info.st_dev));
}

}  // namespace dosserv

void DosSetFileSystemForTest(DosFileSystemForTest kind) { dosserv::file_system_for_test = kind; }

void DosCatchUpUnderLocksOnly(bool on) { dosserv::catch_up_under_locks_only = on; }

void DosCatchUp(std::initializer_list<DosHandle> handles, const std::function<void()>& meanwhile) {
  std::vector<dosserv::CatchingUp> plans;
  for (DosHandle handle : handles) {
    dosserv::HandleState* state = dosserv::LookupHandle(handle);
    if (state == nullptr || !state->behind) continue;
    bool first_of_file = std::none_of(
        plans.begin(), plans.end(),
        [&](const dosserv::CatchingUp& plan) { return dosserv::SameFile(*plan.state, *state); });
    if (first_of_file) plans.push_back(dosserv::PlanCatchingUp(handle, *state));
  }
  dosserv::SideBySide(plans, dosserv::MakeCatchingUp, meanwhile);
  for (dosserv::CatchingUp& plan : plans) {
    plan.state->behind = false;
    dosserv::EndCatchingUp(plan.fd, *plan.state);
  }
}
