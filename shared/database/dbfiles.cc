#include "dbfiles.h"

#include "dosserv_safe.h"
#include "fatal.h"
#include "index_journal.h"
#include "writerlock.h"

namespace {

int16_t CloseHandle(DosHandle& handle) {
  int16_t error = handle != kNoHandle ? DosClose(handle) : 0;
  handle = kNoHandle;
  return error;
}

}  // namespace

// One database per run: the folder is held once, and every file of it is
// reached through it, so that a folder switched meanwhile (the nightly
// rebuild's rename, or its link turned) is the old one for the whole run and
// one run never mixes the old KIVO.DAT with the new KIVO.NDX.
DatabaseNames DatabaseNamesIn(const std::string& directory) {
  std::string held = DosHoldFolder(directory);
  const std::string& folder = held.empty() ? directory : held;
  return DatabaseNames{folder + "\\KIVO.NDX", folder + "\\KIVO.DAT",     folder + "\\KIVO.PTH",
                       folder + "\\KIVO.ADN", folder + "\\KIVO-BBA.NDX", folder + "\\KIVO.CAT"};
}

void FatalFileFailure(const FileFailure& failure) {
  if (failure.error == kWriterLockTimedOut) FatalError(kWriterLockTimeout, failure.name);
  if (failure.error == kDosLockUnenforced) FatalError(kWriterLockUnenforced, failure.name);
  FatalError(RecordErrorName(failure.error), failure.name, DosHostReason());
}

int16_t OpenIndexFile(SystemIndex& index) {
  int16_t status = OpenSystemIndex(index.name, index.work);
  index.open = status == 0;
  return status;
}

bool CloseIndexFile(SystemIndex& index) {
  if (!index.open) return true;
  int16_t status = 0;
  IndexClose(index.work, status);
  index.open = false;
  return status == kIndexOk;
}

WriterTurn TakeWriterTurn(SystemIndex& index, DosShare share, DosHandle& lock) {
  WriterTurn turn;
  int16_t error = AcquireWriterLock(index.name, share, lock);
  if (error != 0) {
    turn.lock = FileFailure{error, index.name};
    return turn;
  }
  index.open = false;
  turn.index_status = ReopenIndex(index.name, index.work);
  index.open = turn.index_status == 0;
  return turn;
}

WriterTurn TakeWriterTurnOnIndex(Database& database) {
  WriterTurn turn;
  SystemIndex& index = database.index;
  int16_t locked = DosLockWriter(IndexFileHandle(index.work), kWriterLockSeconds);
  if (locked != 0) {
    int16_t error = locked == kDosLockUnenforced ? kDosLockUnenforced : kWriterLockTimedOut;
    turn.lock = FileFailure{error, index.name};
    return turn;
  }
  // The writer reads the index and appends to the record and path files: on a
  // network file system the three ask their server at once, while the index's
  // record is looked for (the repair then finds that name resolved).
  DosCatchUp({IndexFileHandle(index.work), database.files.records, database.files.paths}, [&] {
    DosFileIdentity record;
    DosIdentify(IndexJournalName(index.name), record);
  });
  turn.index_status = RefreshLockedIndex(index.name, index.work);
  return turn;
}

Database DatabaseIn(const std::string& directory) {
  Database database;
  database.names = DatabaseNamesIn(directory);
  database.index.name = database.names.index;
  return database;
}

bool DatabaseFilePresent(const std::string& name) {
  // Something that is no ordinary file is there too, and is never opened here:
  // a named pipe would hang the open.
  if (DosIsSpecialFile(name)) return true;
  // Compatibility mode asks nothing of the other opens: only a name that is not
  // there fails with "not found".
  DosHandle handle = kNoHandle;
  int16_t error = DosOpen(name, DosAccess::kRead, DosShare::kCompat, handle);
  if (error == 0) DosClose(handle);
  return error != kDosFileNotFound && error != kDosPathNotFound;
}

FileFailure OpenRecordFiles(Database& database, DosShare share) {
  const DatabaseNames& names = database.names;
  DatabaseFiles& files = database.files;
  int16_t error = DosOpenOrCreate(names.records, DosAccess::kReadWrite, share, files.records);
  if (error != 0) return FileFailure{error, names.records};
  error = DosOpenOrCreate(names.paths, DosAccess::kReadWrite, share, files.paths);
  if (error != 0) return FileFailure{error, names.paths};
  return FileFailure{};
}

MemberAddition AddMember(Database& database, const MemberEntry& entry,
                         const std::string& archive_date) {
  MemberAddition added;
  int32_t record_number = 0;
  int16_t error = AddMemberRecord(database.files, entry.crc_text, entry.name, entry.date_text,
                                  archive_date, entry.label, record_number);
  if (error != 0) {
    added.record = RecordFailure(database, error);
    return added;
  }
  added.key = InsertMemberKey(entry.crc_text, record_number, database.index.work);
  return added;
}

FileFailure RecordFailure(const Database& database, int16_t error) {
  const DatabaseNames& names = database.names;
  return FileFailure{error, error == kRecordsDatabaseFull ? names.paths : names.records};
}

FileFailure CloseDatabase(Database& database) {
  FileFailure failure;
  if (!CloseIndexFile(database.index))
    failure = FileFailure{kDosGeneralFailure, database.index.name};
  const std::pair<DosHandle*, const std::string*> files[] = {
      {&database.files.records, &database.names.records},
      {&database.files.paths, &database.names.paths}};
  for (const auto& [handle, name] : files) {
    int16_t error = CloseHandle(*handle);
    if (error != 0 && failure.error == 0) failure = FileFailure{error, *name};
  }
  ReleaseWriterLock(database.writer_lock);
  return failure;
}
