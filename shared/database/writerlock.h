// Opening the system's indexes, and one writer of a database at a time.
//
// Every program opens its indexes with key length 12, order 20 and height
// factor 9. The builder (for its whole run), the
// upload tester (while it records), the advert builder (while it indexes) and
// the sysop's tool (for an insert or a deletion) take an exclusive lock on one
// byte of the index file, far past its data, and then open the index again, so
// that they work from the header the last writer left rather than the one read
// at their start. Readers take no lock.
#pragma once

#include <cstdint>
#include <string>

#include "dosserv.h"
#include "index.h"

// How long a writer waits for another to finish before it gives up.
constexpr int kWriterLockSeconds = 60;

// The words of the fatal report when the wait ran out.
extern const char kWriterLockTimeout[];  // "Database in use by another writer"

// Returned by AcquireWriterLock when the wait ran out; kDosLockUnenforced
// when the file system cannot lock at all: no writer may write then, since
// two of them would overwrite each other's nodes unseen.
constexpr int16_t kWriterLockTimedOut = 1001;
extern const char kWriterLockUnenforced[];

// Opens index_name as its own handle and waits for the writer lock on it. 0 with
// lock held; a DOS error when the file cannot be opened; kWriterLockTimedOut.
int16_t AcquireWriterLock(const std::string& index_name, DosShare share, DosHandle& lock);

// Releases the lock and closes its handle (nothing when none is held).
void ReleaseWriterLock(DosHandle& lock);

// Sizes work for the system's index parameters (key length 12, order 20,
// height factor 9), zero-filled, and opens name into it; returns the status.
int16_t OpenSystemIndex(const std::string& index_name, IndexWorkArea& work);

// Closes the index open in work, mends what a writer stopped in the middle of
// an operation left (RepairIndex), and opens it again into the emptied work
// area with the system's parameters; returns the status of the repair when it
// failed, else that of the open. Only with the writer lock held.
int16_t ReopenIndex(const std::string& index_name, IndexWorkArea& work);

// For a writer that took the writer lock through the index's own handle:
// mends what a stopped writer left (RepairIndex) and reads the index's header
// again (IndexReloadHeader), the index kept open; the status of the repair
// when it failed, else that of the reload.
int16_t RefreshLockedIndex(const std::string& index_name, IndexWorkArea& work);

// The same for an index of key length K, order N and height factor H (the
// sysop's tool works on any index).
int16_t ReopenIndexWith(const std::string& index_name, int16_t K, int16_t N, int16_t H,
                        IndexWorkArea& work);
