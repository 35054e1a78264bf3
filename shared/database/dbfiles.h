// The database as a program holds it: the names of the database directory's
// files, the index it works on with its work area, the member record and path
// files, and the writer lock while it writes. Every program forms the names the
// same way and closes what it opened exactly once, at its one ending.
//
// Failures come back as values (an index status, or a FileFailure); the program
// decides what they mean, and stops on a FileFailure with FatalFileFailure.
#pragma once

#include <cstdint>
#include <string>

#include "dosserv.h"
#include "index.h"
#include "records.h"
#include "suffix.h"
#include "zipdir.h"

// The database directory's files, each the directory + "\" + its name.
struct DatabaseNames {
  std::string index;    // KIVO.NDX, the duplicate index
  std::string records;  // KIVO.DAT, the member record file
  std::string paths;    // KIVO.PTH, the path file
  std::string allowed;  // KIVO.ADN, the allowed-duplicates list
  std::string adverts;  // KIVO-BBA.NDX, the advert index
  std::string catalog;  // KIVO.CAT, the archive catalog of the builder and the update
};

DatabaseNames DatabaseNamesIn(const std::string& directory);

// A database file that failed: the error (a DOS error, kRecordsDatabaseFull or
// kWriterLockTimedOut; 0 for none) and the name of the file it concerns.
struct FileFailure {
  int16_t error = 0;
  std::string name;
};

// Stops the program with the failure's report ("Database full: ...\KIVO.PTH").
[[noreturn]] void FatalFileFailure(const FileFailure& failure);

// One of the system's indexes: its name, its work area, and whether it is open.
struct SystemIndex {
  std::string name;
  IndexWorkArea work;
  bool open = false;
};

// Sizes the work area and opens the index (OpenSystemIndex); open is set when
// the status is 0. Returns the status.
int16_t OpenIndexFile(SystemIndex& index);

// IndexClose when the index is open; it is closed once. False when the close
// failed (what was written may not have reached the file).
bool CloseIndexFile(SystemIndex& index);

// The outcome of waiting for the writer's turn.
struct WriterTurn {
  FileFailure lock;          // the index file could not be opened, or the wait ran out
  int16_t index_status = 0;  // with the lock held: the status of opening the index afresh
};

// Waits for the writer lock on the index, then opens the index afresh, so that
// the work starts from the header the last writer left. When the lock cannot be
// had the index stays as it was; when the fresh open fails it counts as closed.
WriterTurn TakeWriterTurn(SystemIndex& index, DosShare share, DosHandle& lock);

// Whether a file is there under name (in any case), whatever sharing modes
// other programs hold it in: what decides which files a run has created.
bool DatabaseFilePresent(const std::string& name);

// What a program holds of the database.
struct Database {
  DatabaseNames names;
  SystemIndex index;  // the duplicate index KIVO.NDX
  DatabaseFiles files;
  DosHandle writer_lock = kNoHandle;
};

// The database of a directory: its names formed, the index named, nothing open.
Database DatabaseIn(const std::string& directory);

// The writer's turn, as TakeWriterTurn takes it, for a program that holds the
// database open for its whole run and writes it once, near its end (the upload
// tester): the writer lock is taken through the index's own handle, and the
// index is not opened again but mended and its header read afresh
// (RefreshLockedIndex); the lock goes with the index's close. On a network
// file system that saves the second open, and the trips to the server of its
// sharing mode and of the first close; the index and the record and path files
// catch up with the server at once.
WriterTurn TakeWriterTurnOnIndex(Database& database);

// Opens the member record file and the path file for reading and writing in
// share, creating them empty when absent.
FileFailure OpenRecordFiles(Database& database, DosShare share);

// The outcome of adding one member to the database.
struct MemberAddition {
  FileFailure record;  // AddMemberRecord failed: no key was inserted
  KeyInsertion key;    // the member key's insertion, once the record is written
};

// Adds the entry as one member record, one label and one member key whose data
// is the record's number, as the builder and the upload tester record members.
// "Database full" names the path file: a label's position in it must fit the
// record's signed 32-bit path position, and as every record adds a label of at
// least one byte there (and 38 bytes to the record file), the path file reaches
// that bound at 2 GiB, long before the record numbers run out. Every other
// record failure names the member record file.
MemberAddition AddMember(Database& database, const MemberEntry& entry,
                         const std::string& archive_date);

// The failure of a record or label append (of AddMemberRecord and its kin),
// naming the file as AddMember does.
FileFailure RecordFailure(const Database& database, int16_t error);

// Closes the index when open and the record and path files, then gives up the
// writer lock: each what is held, once. The first close that failed, naming
// its file: on a network file system, what was written there may not have
// reached the server.
FileFailure CloseDatabase(Database& database);
