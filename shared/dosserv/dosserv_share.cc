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

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "dosserv.h"
#include "dosserv_host.h"

namespace {

constexpr off_t kShareBase = off_t{1} << 32;
constexpr off_t kHasReadByte = kShareBase + 0;
constexpr off_t kHasWriteByte = kShareBase + 1;
constexpr off_t kDeniesReadByte = kShareBase + 2;
constexpr off_t kDeniesWriteByte = kShareBase + 3;
constexpr off_t kSerialiseByte = kShareBase + 4;
constexpr off_t kWriterLockByte = off_t{1} << 40;

constexpr auto kSerialiseWait = std::chrono::seconds(2);
constexpr auto kLockRetry = std::chrono::milliseconds(2);
constexpr auto kWriterLockRetry = std::chrono::milliseconds(5);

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

enum class LockResult { kDone, kConflict, kUnsupported };

LockResult LockByte(int fd, int command, short type, off_t offset) {
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = offset;
  lock.l_len = 1;
  if (fcntl(fd, command, &lock) != 0) {
    if (errno == EAGAIN || errno == EACCES) return LockResult::kConflict;
    return LockResult::kUnsupported;
  }
  if (command == F_OFD_GETLK && lock.l_type != F_UNLCK) return LockResult::kConflict;
  return LockResult::kDone;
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
  while (true) {
    LockResult result = LockByte(fd, F_OFD_SETLK, F_WRLCK, kSerialiseByte);
    if (result == LockResult::kDone) return true;
    if (result == LockResult::kUnsupported) return false;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kLockRetry);
  }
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
  int fd = handle;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  while (true) {
    LockResult result = LockByte(fd, F_OFD_SETLK, F_WRLCK, kWriterLockByte);
    if (result == LockResult::kDone) {
      state->writer_lock_fd = fd;
      return 0;
    }
    if (result == LockResult::kUnsupported) return kDosLockUnenforced;
    if (std::chrono::steady_clock::now() >= deadline) return kDosAccessDenied;
    std::this_thread::sleep_for(kWriterLockRetry);
  }
}

int16_t DosLockAgainstWriters(DosHandle handle, int timeout_seconds) {
  if (dosserv::LookupHandle(handle) == nullptr) return kDosInvalidHandle;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  while (true) {
    LockResult result = LockByte(handle, F_OFD_SETLK, F_RDLCK, kWriterLockByte);
    if (result == LockResult::kDone || result == LockResult::kUnsupported) return 0;
    if (std::chrono::steady_clock::now() >= deadline) return kDosAccessDenied;
    std::this_thread::sleep_for(kWriterLockRetry);
  }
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
