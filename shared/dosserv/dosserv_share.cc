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

#include <array>
#include <chrono>
#include <initializer_list>
#include <vector>

#include "dosserv.h"
#include "dosserv_host.h"

using dosserv::LockByte;
using dosserv::LockRange;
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

// The four bytes of a claim, in the order they lie from kShareBase, and whether
// each is wanted; runs of wanted bytes side by side are locked or tested in one
// call (on a network file system each call is a trip to the server).
using ShareBytes = std::array<bool, 4>;

LockResult LockWanted(int fd, int command, short type, const ShareBytes& wanted) {
  for (size_t first = 0; first < wanted.size(); ++first) {
    if (!wanted[first]) continue;
    size_t end = first + 1;
    while (end < wanted.size() && wanted[end]) ++end;
    LockResult result = LockRange(fd, command, type, kShareBase + static_cast<off_t>(first),
                                  static_cast<off_t>(end - first));
    if (result != LockResult::kDone) return result;
    first = end;
  }
  return LockResult::kDone;
}

// Tests whether another open's bytes forbid this claim: what it does against
// the bytes of those that deny it, what it denies against those that do it.
LockResult TestClaim(int fd, const ShareClaim& claim) {
  static_assert(kHasReadByte == kShareBase && kHasWriteByte == kShareBase + 1 &&
                kDeniesReadByte == kShareBase + 2 && kDeniesWriteByte == kShareBase + 3);
  ShareBytes tests = {claim.denies_read, claim.denies_write, claim.reads, claim.writes};
  return LockWanted(fd, F_OFD_GETLK, F_WRLCK, tests);
}

LockResult TakeClaim(int fd, const ShareClaim& claim) {
  ShareBytes bytes = {claim.reads, claim.writes, claim.denies_read, claim.denies_write};
  return LockWanted(fd, F_OFD_SETLK, F_RDLCK, bytes);
}

bool TakeSerialiser(int fd) {
  auto deadline = std::chrono::steady_clock::now() + kSerialiseWait;
  return WaitForLock(fd, F_WRLCK, kSerialiseByte, deadline) == LockResult::kDone;
}

void LetClaimGo(int fd) { LockRange(fd, F_OFD_SETLK, F_UNLCK, kShareBase, 4); }

// Serialised by the exclusive lock of one more byte (which needs a descriptor
// open for writing), the claim is taken and then tested: two serialised opens
// never race, and one that finds a conflict lets its claim go before the next
// may look. kUnsupported when the serialising lock cannot be had.
LockResult ClaimSerialised(int fd, const ShareClaim& claim) {
  if (!TakeSerialiser(fd)) return LockResult::kUnsupported;
  LockResult result = TakeClaim(fd, claim);
  if (result == LockResult::kDone) result = TestClaim(fd, claim);
  if (result != LockResult::kDone) LetClaimGo(fd);
  LockByte(fd, F_OFD_SETLK, F_UNLCK, kSerialiseByte);
  return result;
}

// A descriptor open for reading only cannot serialise: it tests, claims and
// tests again, so that two opens that raced past each other's first test see
// each other (at worst both fail).
LockResult ClaimUnserialised(int fd, const ShareClaim& claim) {
  LockResult result = TestClaim(fd, claim);
  if (result == LockResult::kDone) result = TakeClaim(fd, claim);
  if (result == LockResult::kDone) result = TestClaim(fd, claim);
  return result;
}

// An open that writes and denies nothing (a tester's of KIVO.DAT) first
// claims and then tests, in one call, the bytes that deny what it does and the
// serialising byte: two calls when nothing stands in its way. Finding anything
// there, it lets its claim go and claims again serialised, for a definite
// answer: a serialised open that saw its first claim and gave up because of it
// has let the serialising byte go by then, and the open gets the file.
LockResult ClaimDenyingNothing(int fd, const ShareClaim& claim) {
  const off_t first_tested = claim.reads ? kDeniesReadByte : kDeniesWriteByte;
  LockResult result = TakeClaim(fd, claim);
  if (result != LockResult::kDone) return result;
  result = LockRange(fd, F_OFD_GETLK, F_WRLCK, first_tested, kSerialiseByte - first_tested + 1);
  if (result != LockResult::kConflict) return result;
  LetClaimGo(fd);
  result = ClaimSerialised(fd, claim);
  return result == LockResult::kUnsupported ? ClaimUnserialised(fd, claim) : result;
}

// Claims the open's row, in the way its descriptor and its row allow.
LockResult ClaimSharing(int lock_fd, bool lock_fd_writable, const ShareClaim& claim) {
  if (!lock_fd_writable) return ClaimUnserialised(lock_fd, claim);
  if (claim.writes && !claim.denies_read && !claim.denies_write) {
    return ClaimDenyingNothing(lock_fd, claim);
  }
  LockResult result = ClaimSerialised(lock_fd, claim);
  return result == LockResult::kUnsupported ? ClaimUnserialised(lock_fd, claim) : result;
}

// Opens the descriptor that carries the sharing locks of an open for writing
// only: a lock that excludes needs write access, a shared one read access, so
// read and write when allowed.
int OpenLockDescriptor(const std::string& host_name, bool& writable) {
  int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int fd = open(host_name.c_str(), O_RDWR | flags);
  writable = fd >= 0;
  if (fd < 0) fd = open(host_name.c_str(), O_RDONLY | flags);
  return fd;
}

}  // namespace

namespace dosserv {

int16_t EnforceSharing(const std::string& host_name, DosAccess access, DosShare share,
                       int handle_fd, int& lock_fd) {
  lock_fd = -1;
  if (share == DosShare::kCompat) return 0;
  // A handle open for reading carries its own claim (a shared lock needs read
  // access, and an archive's open then costs no second one); one open for
  // writing only gets a descriptor of its own for it.
  bool own = access != DosAccess::kWrite;
  bool writable = access == DosAccess::kReadWrite;
  int fd = own ? handle_fd : OpenLockDescriptor(host_name, writable);
  if (fd < 0) return 0;
  LockResult result = ClaimSharing(fd, writable, ClaimOf(access, share));
  if (result == LockResult::kDone) {
    lock_fd = fd;
    return 0;
  }
  if (!own) close(fd);  // drops whatever part of the claim was taken (the caller closes its own)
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
  // Every byte the last holder wrote, also from another machine.
  dosserv::LetEveryHandleCatchUp();
  return 0;
}

int16_t DosLockAgainstWriters(DosHandle handle, int timeout_seconds) {
  DosHandle refused = kNoHandle;
  return DosLockAgainstWriters({handle}, timeout_seconds, refused);
}

int16_t DosLockAgainstWriters(std::initializer_list<DosHandle> handles, int timeout_seconds,
                              DosHandle& refused) {
  refused = kNoHandle;
  for (DosHandle handle : handles) {
    dosserv::HandleState* state = dosserv::LookupHandle(handle);
    if (state != nullptr) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
      if (WaitForLock(handle, F_RDLCK, kWriterLockByte, deadline) != LockResult::kConflict) {
        state->readers_locked = true;
        continue;
      }
    }
    refused = handle;
    for (DosHandle taken : handles) {
      if (taken == handle) break;
      DosUnlockAgainstWriters(taken);
    }
    return state == nullptr ? kDosInvalidHandle : kDosAccessDenied;
  }
  // Once every lock is held, the files catch up, each once.
  dosserv::LetEveryHandleCatchUp();
  return 0;
}

void DosUnlockAgainstWriters(DosHandle handle) {
  dosserv::HandleState* state = dosserv::LookupHandle(handle);
  if (state == nullptr) return;
  LockByte(handle, F_OFD_SETLK, F_UNLCK, kWriterLockByte);
  state->readers_locked = false;
  dosserv::ForgetUnmatchedName();
}

void DosUnlockWriter(DosHandle handle) {
  dosserv::HandleState* state = dosserv::LookupHandle(handle);
  if (state == nullptr || state->writer_lock_fd < 0) return;
  // What this writer wrote reaches the server before the next writer may read.
  dosserv::SyncEveryHandle();
  LockByte(state->writer_lock_fd, F_OFD_SETLK, F_UNLCK, kWriterLockByte);
  state->writer_lock_fd = -1;
  dosserv::ForgetUnmatchedName();
}
