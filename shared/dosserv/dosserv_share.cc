// Sharing modes between processes, and the writer lock.
//
// DOS enforces an open's access and sharing mode against every other open of
// the file. Here each enforced open holds shared open-file-description locks on
// bytes far past any data, one byte for each thing it does ("has read", "has
// write") and each thing it denies ("denies read", "denies write"); another
// open tests those bytes before it claims its own. The file's contents are
// never locked, and the locks vanish with the descriptor or the process.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include "dosserv.h"
#include "dosserv_host.h"

using dosserv::LockByte;
using dosserv::LockResult;
using dosserv::WaitForLock;

namespace {

constexpr off_t kShareBase = off_t{1} << 32;
constexpr off_t kHasReadByte = kShareBase + 0;
constexpr off_t kHasWriteByte = kShareBase + 1;
constexpr off_t kDeniesReadByte = kShareBase + 2;
constexpr off_t kDeniesWriteByte = kShareBase + 3;
constexpr off_t kSerialiseByte = kShareBase + 4;
constexpr off_t kWriterLockByte = off_t{1} << 40;

constexpr auto kSerialiseWait = std::chrono::seconds(2);

// What one open does and what it denies others: its row of the sharing table.
struct ShareClaim {
  bool reads = false;
  bool writes = false;
  bool denies_read = false;
  bool denies_write = false;
};

ShareClaim ClaimOf(DosAccess access, DosShare share) {
  ShareClaim claim;
  claim.reads = access != DosAccess::kWrite;
  claim.writes = access != DosAccess::kRead;
  claim.denies_read = share == DosShare::kDenyBoth || share == DosShare::kDenyRead;
  claim.denies_write = share == DosShare::kDenyBoth || share == DosShare::kDenyWrite;
  return claim;
}

// Tests whether another open's bytes forbid this claim.
LockResult TestClaim(int fd, const ShareClaim& claim) {
  const std::pair<bool, off_t> tests[] = {{claim.reads, kDeniesReadByte},
                                          {claim.writes, kDeniesWriteByte},
                                          {claim.denies_read, kHasReadByte},
                                          {claim.denies_write, kHasWriteByte}};
  for (const auto& [wanted, byte] : tests) {
    if (!wanted) continue;
    LockResult result = LockByte(fd, F_OFD_GETLK, F_WRLCK, byte);
    if (result != LockResult::kDone) return result;
  }
  return LockResult::kDone;
}

LockResult TakeClaim(int fd, const ShareClaim& claim) {
  const std::pair<bool, off_t> bytes[] = {{claim.reads, kHasReadByte},
                                          {claim.writes, kHasWriteByte},
                                          {claim.denies_read, kDeniesReadByte},
                                          {claim.denies_write, kDeniesWriteByte}};
  for (const auto& [wanted, byte] : bytes) {
    if (!wanted) continue;
    LockResult result = LockByte(fd, F_OFD_SETLK, F_RDLCK, byte);
    if (result != LockResult::kDone) return result;
  }
  return LockResult::kDone;
}

bool TakeSerialiser(int fd) {
  auto deadline = std::chrono::steady_clock::now() + kSerialiseWait;
  return WaitForLock(fd, F_WRLCK, kSerialiseByte, deadline) == LockResult::kDone;
}

// The test, the claim and a second test after the claim. The second test makes
// two opens that raced past each other's first test see each other (at worst
// both fail); the serialising byte keeps such races from happening at all.
LockResult ClaimSharing(int lock_fd, bool lock_fd_writable, const ShareClaim& claim) {
  bool serialised = lock_fd_writable && TakeSerialiser(lock_fd);
  LockResult result = TestClaim(lock_fd, claim);
  if (result == LockResult::kDone) result = TakeClaim(lock_fd, claim);
  if (result == LockResult::kDone) result = TestClaim(lock_fd, claim);
  if (serialised) LockByte(lock_fd, F_OFD_SETLK, F_UNLCK, kSerialiseByte);
  return result;
}

// Opens the descriptor that carries the sharing locks: a lock that excludes
// needs write access, a shared one read access, so read and write when allowed.
// A file opened only for reading gets a read-only descriptor: closing a
// descriptor opened for writing is a close-after-write event, which sets off
// any watcher that processes files on it, and an archive is only ever read.
int OpenLockDescriptor(const std::string& host_name, DosAccess access, bool& writable) {
  int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int fd = access == DosAccess::kRead ? -1 : open(host_name.c_str(), O_RDWR | flags);
  writable = fd >= 0;
  if (fd < 0) fd = open(host_name.c_str(), O_RDONLY | flags);
  return fd;
}

}  // namespace

namespace dosserv {

int16_t EnforceSharing(const std::string& host_name, DosAccess access, DosShare share,
                       int& lock_fd) {
  lock_fd = -1;
  if (share == DosShare::kCompat) return 0;
  bool writable = false;
  int fd = OpenLockDescriptor(host_name, access, writable);
  if (fd < 0) return 0;
  LockResult result = ClaimSharing(fd, writable, ClaimOf(access, share));
  if (result == LockResult::kDone) {
    lock_fd = fd;
    return 0;
  }
  close(fd);  // drops whatever part of the claim was taken
  return result == LockResult::kConflict ? kDosAccessDenied : 0;
}

}  // namespace dosserv

// ---------------------------------------------------------------------------
// The writer lock.

int16_t DosLockWriter(DosHandle handle, int timeout_seconds) {
  dosserv::HandleState* state = dosserv::LookupHandle(handle);
  if (state == nullptr) return kDosInvalidHandle;
  // An exclusive lock needs a descriptor open for writing; a read-only open has
  // none, and is refused rather than left believing it holds the lock.
  if (state->access == DosAccess::kRead) return kDosAccessDenied;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  LockResult result = WaitForLock(handle, F_WRLCK, kWriterLockByte, deadline);
  if (result == LockResult::kUnsupported) return kDosLockUnenforced;
  if (result == LockResult::kConflict) return kDosAccessDenied;
  state->writer_lock_fd = handle;
  return 0;
}

int16_t DosLockAgainstWriters(DosHandle handle, int timeout_seconds) {
  if (dosserv::LookupHandle(handle) == nullptr) return kDosInvalidHandle;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  LockResult result = WaitForLock(handle, F_RDLCK, kWriterLockByte, deadline);
  return result == LockResult::kConflict ? kDosAccessDenied : 0;
}

void DosUnlockAgainstWriters(DosHandle handle) {
  if (dosserv::LookupHandle(handle) == nullptr) return;
  LockByte(handle, F_OFD_SETLK, F_UNLCK, kWriterLockByte);
}

void DosUnlockWriter(DosHandle handle) {
  dosserv::HandleState* state = dosserv::LookupHandle(handle);
  if (state == nullptr || state->writer_lock_fd < 0) return;
  LockByte(state->writer_lock_fd, F_OFD_SETLK, F_UNLCK, kWriterLockByte);
  state->writer_lock_fd = -1;
}
