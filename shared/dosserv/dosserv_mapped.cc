// Mapped reads: positioned reads of a handle served from a shared read-only
// mapping of its file, so that a program reading index nodes all day makes no
// system call per node. Writes by anyone show at once (the mapping is shared),
// and a file that grows is mapped again with room to spare.
//
// Mapped writes: stores into a shared mapping of a small file of the program's
// own that it writes before every index operation (the operation's record),
// so that recording an operation costs a copy into memory, not a system call.

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstring>

#include "dosserv.h"
#include "dosserv_host.h"
#include "dosserv_safe.h"

using dosserv::HandleState;

namespace {

bool mapped_reads_allowed = true;
uint32_t drop_pages_every = 0;  // mapped reads between two drops; 0: never

// The pages a mapping has been read through count in the program's resident
// memory until they are dropped from it (they stay in the page cache).
void CountReadAndDropPages(HandleState& state) {
  if (drop_pages_every == 0 || ++state.mapped_reads_since_drop < drop_pages_every) return;
  state.mapped_reads_since_drop = 0;
  madvise(const_cast<uint8_t*>(state.map), state.map_capacity, MADV_DONTNEED);
}

// A mapped file that another program cuts shorter raises SIGBUS on the pages
// past its new end. The copy out of the mapping is guarded: the fault makes it
// fail, and the read goes to the file instead, where it comes back short.
// volatile: the stores around the copy must stay where they are.
sigjmp_buf* volatile copy_fault_jump = nullptr;

void OnCopyFault(int signal_number) {
  if (copy_fault_jump != nullptr) siglongjmp(*copy_fault_jump, 1);
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

void InstallCopyFaultHandler() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction action {};
  action.sa_handler = OnCopyFault;
  sigemptyset(&action.sa_mask);
  // Not blocked while it runs: the jump out of it then needs no saved mask,
  // which keeps the guard off the system calls.
  action.sa_flags = SA_NODEFER;
  sigaction(SIGBUS, &action, nullptr);
}

// Not inlined into GuardedCopy: what it moves must not live across the jump.
[[gnu::noinline]] void CopyPieces(uint8_t* to, const DosBytes* pieces, size_t count) {
  for (size_t i = 0; i < count; ++i)
    std::memcpy(to + pieces[i].offset, pieces[i].bytes, pieces[i].count);
}

// Copies each piece to its offset from to, in order; false when a page of a
// mapping faults on the way.
bool GuardedCopy(uint8_t* to, const DosBytes* pieces, size_t count) {
  sigjmp_buf jump;
  if (sigsetjmp(jump, 0) != 0) {
    copy_fault_jump = nullptr;
    return false;
  }
  copy_fault_jump = &jump;
  CopyPieces(to, pieces, count);
  copy_fault_jump = nullptr;
  return true;
}

void ReleaseReadMapping(HandleState& state) {
  if (state.map != nullptr) munmap(const_cast<uint8_t*>(state.map), state.map_capacity);
  state.map = nullptr;
  state.map_capacity = 0;
  state.map_valid = 0;
}

// Makes the mapping cover end when the file has grown that far. The mapping
// reserves room beyond the file so that a growing file seldom needs a remap.
bool MapToCover(int fd, HandleState& state, uint64_t end) {
  struct stat info;
  if (fstat(fd, &info) != 0) return false;
  size_t size = static_cast<size_t>(info.st_size);
  if (end > size) return false;
  if (size > state.map_capacity) {
    constexpr size_t kSlack = size_t{16} << 20;
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t capacity = (size + std::max(size, kSlack) + page - 1) / page * page;
    ReleaseReadMapping(state);
    void* map = mmap(nullptr, capacity, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
      state.mapped_reads = false;
      return false;
    }
    state.map = static_cast<const uint8_t*>(map);
    state.map_capacity = capacity;
  }
  state.map_valid = size;
  return true;
}

}  // namespace

namespace dosserv {

void ReleaseMapping(HandleState& state) {
  ReleaseReadMapping(state);
  if (state.write_map != nullptr) munmap(state.write_map, state.write_map_size);
  state.write_map = nullptr;
  state.write_map_size = 0;
}

bool ReadMapped(DosHandle handle, HandleState& state, uint64_t offset, void* buffer, uint32_t count,
                uint32_t& got, int16_t& error) {
  got = 0;
  error = 0;
  if (!state.mapped_reads) return false;
  uint64_t end = offset + count;
  if (end > state.map_valid && !MapToCover(handle, state, end)) return false;
  if (int injected = InjectedHostError()) {
    error = MapHostError(injected, "");
    return true;
  }
  const DosBytes piece{0, state.map + offset, count};
  if (GuardedCopy(static_cast<uint8_t*>(buffer), &piece, 1)) {
    got = count;
    CountReadAndDropPages(state);
    return true;
  }
  ReleaseReadMapping(state);  // the file was cut shorter: read it from now on
  state.mapped_reads = false;
  return false;
}

}  // namespace dosserv

void DosAllowMappedReads(bool allowed) { mapped_reads_allowed = allowed; }

void DosDropMappedPagesEvery(uint32_t reads) { drop_pages_every = reads; }

void DosEnableMappedReads(DosHandle handle) {
  HandleState* state = dosserv::LookupHandle(handle);
  // The pages of a mapping are not dropped when a file on a network file
  // system catches up with its server: such files are read by calls.
  if (mapped_reads_allowed && state != nullptr && state->access != DosAccess::kWrite &&
      state->file_system == dosserv::HostFileSystem::kLocal) {
    InstallCopyFaultHandler();
    state->mapped_reads = true;
  }
}

namespace {

// Writes zeros from the file's end up to size: every block of the file then
// exists on the disk, and a store into a mapping of it never needs one.
int16_t WriteZerosUpTo(int fd, size_t size) {
  struct stat info;
  if (fstat(fd, &info) != 0) return dosserv::MapHostError(errno, "");
  static const uint8_t zeros[64 * 1024] = {};
  for (size_t at = static_cast<size_t>(info.st_size); at < size;) {
    size_t count = std::min(sizeof zeros, size - at);
    ssize_t put = pwrite(fd, zeros, count, static_cast<off_t>(at));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return dosserv::MapHostError(errno, "");
    if (put == 0) return kDosDiskFull;
    at += static_cast<size_t>(put);
  }
  return 0;
}

}  // namespace

int16_t DosMapWrites(DosHandle handle, uint32_t size) {
  HandleState* state = dosserv::LookupHandle(handle);
  if (state == nullptr) return kDosInvalidHandle;
  if (state->access != DosAccess::kReadWrite) return kDosAccessDenied;
  if (size <= state->write_map_size) return 0;
  if (int injected = dosserv::InjectedHostError()) return dosserv::MapHostError(injected, "");
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t capacity = (size + page - 1) / page * page;
  if (int16_t error = WriteZerosUpTo(handle, capacity); error != 0) return error;
  void* map = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_SHARED, handle, 0);
  if (map == MAP_FAILED) return dosserv::MapHostError(errno, "");
  if (state->write_map != nullptr) munmap(state->write_map, state->write_map_size);
  InstallCopyFaultHandler();
  state->write_map = static_cast<uint8_t*>(map);
  state->write_map_size = capacity;
  return 0;
}

int16_t DosStoreMapped(DosHandle handle, const DosBytes* pieces, size_t count) {
  HandleState* state = dosserv::LookupHandle(handle);
  if (state == nullptr) return kDosInvalidHandle;
  for (size_t i = 0; i < count; ++i) {
    if (static_cast<size_t>(pieces[i].offset) + pieces[i].count > state->write_map_size) {
      return kDosGeneralFailure;
    }
  }
  if (int injected = dosserv::InjectedHostError()) return dosserv::MapHostError(injected, "");
  dosserv::NoteWrite(*state);
  // Another program that cut the file shorter makes the store fault.
  return GuardedCopy(state->write_map, pieces, count) ? 0 : kDosGeneralFailure;
}
