/*
 * Lets one writer at a time work on an index file and gives it a current view of that file. A
 * writer acquires the lock first, then reopens or refreshes the index, and releases the lock when
 * done. The handle and the work area belong to the caller; nothing is kept here between calls.
 */
#include "writerlock.h"

#include <algorithm>

#include "index_journal.h"

const char kWriterLockTimeout[] = "Database in use by another writer";
const char kWriterLockUnenforced[] = "The file system cannot lock the database for one writer";

int16_t AcquireWriterLock(const std::string& index_name, DosShare share, DosHandle& lock) {
  int16_t error = DosOpen(index_name, DosAccess::kReadWrite, share, lock);
  if (error != 0) {
    lock = kNoHandle;
    return error;
  }
  int16_t locked = DosLockWriter(lock, kWriterLockSeconds);
  if (locked == 0) return 0;
  DosClose(lock);
  // With the handle reset, ReleaseWriterLock does nothing after a failed acquire.
  lock = kNoHandle;
  return locked == kDosLockUnenforced ? kDosLockUnenforced : kWriterLockTimedOut;
}

void ReleaseWriterLock(DosHandle& lock) {
  if (lock == kNoHandle) return;
  DosUnlockWriter(lock);
  DosClose(lock);
  lock = kNoHandle;
}

int16_t OpenSystemIndex(const std::string& index_name, IndexWorkArea& work) {
  int16_t words = 0;
  IndexWorkSize(kIndexKeyLength, kIndexOrder, kIndexHeightFactor, words);
  work.assign(static_cast<size_t>(words) + 1, 0);
  int16_t status = 0;
  IndexOpen(index_name, kIndexKeyLength, kIndexOrder, kIndexHeightFactor, work, status);
  return status;
}

int16_t ReopenIndex(const std::string& index_name, IndexWorkArea& work) {
  return ReopenIndexWith(index_name, kIndexKeyLength, kIndexOrder, kIndexHeightFactor, work);
}

int16_t ReopenIndexWith(const std::string& index_name, int16_t K, int16_t N, int16_t H,
                        IndexWorkArea& work) {
  int16_t status = 0;
  IndexClose(work, status);
  // The area keeps its size; if the repair fails, it stays zeroed with no index open in it.
  std::fill(work.begin(), work.end(), 0);
  // What a writer stopped in the middle of an operation left is mended first.
  if (int16_t repair = RepairIndex(index_name); repair != kIndexOk) return repair;
  IndexOpen(index_name, K, N, H, work, status);
  return status;
}

int16_t RefreshLockedIndex(const std::string& index_name, IndexWorkArea& work) {
  // The repair comes before the reload, so that the header read is the mended one.
  if (int16_t repair = RepairIndex(index_name); repair != kIndexOk) return repair;
  int16_t status = 0;
  IndexReloadHeader(work, status);
  return status;
}
