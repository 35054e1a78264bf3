// KIVODB15, the database builder: indexes every member of every ZIP archive in
// the download directories of the path list (and of ZIP archives nested one
// level inside them) into KIVO.NDX, KIVO.DAT and KIVO.PTH.
//
// The builder never empties an existing database: every run appends. F1 shows
// the status window; F10 abandons the build and deletes the three files. A run
// that stops before its work is done (no KIVO.CFG, an index failure, a path
// list of more than 999 lines, a file error) ends with exit status 1 and one
// line on standard error; only F10 and a complete run end with 0.

#include <cstdlib>
#include <string>
#include <vector>

#include "buildrun.h"
#include "buildscreen.h"
#include "config.h"
#include "dbfiles.h"
#include "dosserv.h"
#include "fatal.h"
#include "index.h"
#include "indexfail.h"
#include "nested.h"
#include "program.h"
#include "records.h"
#include "safepoint.h"
#include "screen.h"
#include "suffix.h"
#include "textfile.h"
#include "zipdir.h"

namespace {

const char kTooManyPaths[] = "More than 999 download paths";

// A member of the table whose record and label are gathered: its key waits
// until they are written.
struct PendingKey {
  int32_t record_number = 0;
  int64_t labels_end = 0;  // the length of KIVO.PTH once its label is there
};

struct Builder {
  BuildCounters counters;
  Configuration config;
  Database database;
  bool names_formed = false;
  // The database files this run created, which a path list that is too long
  // takes away again: a database that was there before stays as it was.
  std::vector<std::string> created;
  MemberTable table;
  int32_t last_entry = -1;
  // The builder holds KIVO.DAT and KIVO.PTH for its whole run: an archive's
  // records and labels are gathered and written in one write to each file,
  // before any of its keys is inserted.
  RecordAppends appends;
  std::vector<PendingKey> pending;  // by entry number
};

Builder builder;

[[noreturn]] void IndexFailure(int16_t status);

// The index's changed nodes wait in memory (IndexWriteBack): a complete run
// flushes them before it closes the index, and a failed flush is an index
// failure like any other.
void FlushIndex() {
  if (!builder.database.index.open) return;
  int16_t status = 0;
  IndexFlush(builder.database.index.work, status);
  if (status != 0) IndexFailure(status);
}

// Before a stop for another reason (a file error, a polite signal): the keys
// of the archives indexed so far go to the file, as far as they can.
void FlushBeforeStop() {
  if (!builder.database.index.open) return;
  int16_t status = 0;
  IndexFlush(builder.database.index.work, status);
}

// The end of a complete run, and of one an index failure stopped.
[[noreturn]] void NormalEnd(const RunFailure& failure = {}) {
  if (failure.what.empty()) FlushIndex();
  CloseDatabase(builder.database);
  FinishBuildRun(builder.counters, failure);
}

// F10: the sysop gave up the build, and the whole database goes with it.
[[noreturn]] void AbortBuild() {
  CloseDatabase(builder.database);
  if (builder.names_formed) {
    const DatabaseNames& names = builder.database.names;
    for (const std::string& name : {names.index, names.records, names.paths}) KillFile(name);
  }
  FinishBuildRun(builder.counters);
}

// A path list of more than 999 lines, found before any archive is read: the
// files this run created go again, and the run ends as a failure.
[[noreturn]] void StopOnTooLongPathList() {
  CloseDatabase(builder.database);
  for (const std::string& name : builder.created) KillFile(name);
  FinishBuildRun(builder.counters, RunFailure{kTooManyPaths, builder.config.lines[0]});
}

[[noreturn]] void IndexFailure(int16_t status) {
  std::string reason = IndexFailureReason(builder.database.index.name);
  ShowIndexFailure(status, IndexFailProgram::kBuilder);
  NormalEnd(RunFailure{IndexFailureWords(status, IndexFailProgram::kBuilder),
                       builder.database.index.name, reason});
}

// Notes name as created by this run when it is not there before its open.
void NoteWhenAbsent(const std::string& name) {
  if (!DatabaseFilePresent(name)) builder.created.push_back(name);
}

// With the writer lock held no other program writes the index, and the builder
// writes it through its own handle alone: the nodes it changes wait in memory
// and go to the file at a flush (when the cache is full, and at the end), and
// the nodes it reads again and again are kept. Without write-back
// (KIVO_NODE_CACHE_KIB=0) every write goes straight to the file, and reads
// are kept in a small cache. Either ends when the index is closed; it is
// turned on only after the index's last reopen.
constexpr uint32_t kIndexReadCacheBytes = 2 * 1024 * 1024;

void CacheIndexNodes(IndexWorkArea& work) {
  uint64_t bound = BuilderNodeCacheBytes();
  if (bound == 0) {
    DosCacheReads(IndexFileHandle(work), kIndexReadCacheBytes);
    return;
  }
  int16_t status = 0;
  IndexWriteBack(work, bound, status);
  if (status != 0) IndexFailure(status);
}

// One writer at a time: the builder holds the database's writer lock for its
// whole run, and works from the index header as it stands once it holds it.
void TakeWriterLock() {
  Database& database = builder.database;
  WriterTurn turn = TakeWriterTurn(database.index, DosShare::kDenyNone, database.writer_lock);
  if (turn.lock.error != 0) FatalFileFailure(turn.lock);
  if (turn.index_status != 0) IndexFailure(turn.index_status);
  CacheIndexNodes(database.index.work);
}

void OpenDatabaseFiles() {
  NoteWhenAbsent(builder.database.names.records);
  NoteWhenAbsent(builder.database.names.paths);
  DosShare share = builder.config.sharing ? DosShare::kDenyBoth : DosShare::kCompat;
  FileFailure failure = OpenRecordFiles(builder.database, share);
  if (failure.error != 0) FatalFileFailure(failure);
}

void StartUp() {
  ArmHotKeys(builder.counters, AbortBuild);
  builder.counters.start = TimeOfDay();
  StartBuildRun("ZIP Duplicate DB Build 1.51", builder.counters, builder.config);
  builder.database = DatabaseIn(builder.config.lines[1]);
  builder.names_formed = true;
  CheckHotKeys();

  NoteWhenAbsent(builder.database.names.index);
  if (int16_t status = OpenIndexFile(builder.database.index); status != 0) IndexFailure(status);
  TakeWriterLock();
  OpenDatabaseFiles();
  ClearMemberTable(builder.table);
  CheckHotKeys();
}

// The reading phase: the archive's member directory into the member table.
void ReadArchiveMembers(const std::string& archive) {
  ShowPhase("ZIP Directory", 6, 33);
  EmptyMemberTable(builder.table);
  DirectoryReading reading =
      ReadMemberDirectory(archive, builder.config.sharing, archive, builder.table);
  if (reading.error != 0) {
    FlushBeforeStop();
    SafePointLeave();
    FatalFileError(reading.error, archive);
  }
  NoteIncompleteArchive(reading, builder.table, archive);
  // An incomplete reading is noted already; an empty one would pass unseen.
  if (builder.table.next_free == 0 && !reading.zip) {
    NoteWarning("Not a ZIP archive", archive);
  } else if (builder.table.next_free == 0 && reading.complete) {
    NoteWarning("Archive holds no members", archive);
  }
  builder.last_entry = builder.table.next_free - 1;
  builder.counters.zips += 1;
  builder.counters.members += builder.table.next_free;
  ErasePhase(15, 6, 33);
}

// Members whose CRC the archive does not give (AES encryption stores none)
// are not indexed, as members with CRC 0 never are; the sysop is told.
void NoteMembersWithoutCrc(const std::string& archive) {
  for (int32_t e = 0; e < builder.table.next_free; ++e) {
    if (builder.table.entries[static_cast<size_t>(e)].crc_known) continue;
    NoteWarning("Members without a CRC (encrypted), not indexed", archive);
    return;
  }
}

// The nested pass: every member ending in ".ZIP" is extracted (by the
// extraction tool's own code, in this process and into memory) and read into
// the same table.
void ExpandNestedArchives(const std::string& outer) {
  NestedPassHooks hooks;
  hooks.starting = [] { ShowPhase("ZWZ", 6, 38); };
  hooks.not_removed = [] {
    ConsolePrint(std::string("Could not delete ") + kTempDirectory, true);
    ConsolePrint("Check config & subdir", true);
  };
  hooks.finished = [](int32_t added) {
    if (added > 0) {
      builder.counters.zips += 1;
      builder.counters.members += added;
    }
    CheckHotKeys();
  };
  NestedPassResult result = ExpandNestedArchives(builder.table, outer, outer,
                                                 builder.config.sharing, hooks, ReadInProcess);
  for (const std::string& name : result.not_examined) {
    NoteWarning("Nested archive " + TextSafe(name) + " not extracted", outer);
  }
  builder.last_entry = builder.table.next_free - 1;
  NoteMembersWithoutCrc(outer);
  ErasePhase(3, 6, 38);
}

// Gathers the record and label of every member with CRC text from entry 0 on,
// up to the first that cannot be added: failed_entry receives its number (-1
// when all were gathered), and its failure is returned.
FileFailure GatherRecords(const std::string& archive_date, int32_t& failed_entry) {
  failed_entry = -1;
  builder.pending.resize(static_cast<size_t>(builder.last_entry + 1));
  for (int32_t e = 0; e <= builder.last_entry; ++e) {
    const MemberEntry& entry = builder.table.entries[static_cast<size_t>(e)];
    if (entry.crc_text == kNoCrcText) continue;
    PendingKey& key = builder.pending[static_cast<size_t>(e)];
    int16_t error =
        GatherMemberRecord(builder.database.files, builder.appends, entry.crc_text, entry.name,
                           entry.date_text, archive_date, entry.label, key.record_number);
    if (error != 0) {
      failed_entry = e;
      return RecordFailure(builder.database, error);
    }
    key.labels_end = builder.appends.paths_length;
  }
  return FileFailure{};
}

// Leaves the archive's change first, so that a polite signal that came
// meanwhile ends the run rather than wait through a failure window.
[[noreturn]] void StopOnRecordFailure(const FileFailure& failure) {
  FlushBeforeStop();
  SafePointLeave();
  FatalFileFailure(failure);
}

void WriteGatheredRecords() {
  int16_t error = FlushMemberRecords(builder.database.files, builder.appends);
  if (error != 0) StopOnRecordFailure(RecordFailure(builder.database, error));
}

// A failed insert ends the build as member by member it would: the member
// keeps its record and label, the members after it have none.
[[noreturn]] void KeyFailure(const PendingKey& failed, int16_t status) {
  // Should the files refuse to be cut, the records after it stay without keys,
  // as a record whose key could not be inserted does.
  DropRecordsAfter(builder.database.files, builder.appends, failed.record_number,
                   failed.labels_end);
  SafePointLeave();
  IndexFailure(status);
}

void InsertKey(const MemberEntry& entry, const PendingKey& pending) {
  KeyInsertion key =
      InsertMemberKey(entry.crc_text, pending.record_number, builder.database.index.work);
  builder.counters.pdupes += key.collisions;
  if (key.result == KeyResult::kFailed) KeyFailure(pending, key.status);
  if (key.result == KeyResult::kUnindexed) builder.counters.unindexed += 1;
}

// The indexing phase: one record, one label and one key per member; members
// with CRC 0 (directories, empty files) are skipped. The records and labels
// of the table are written first, then the keys inserted in table order.
// The archive is one change to the database (ProcessDirectory): a polite
// signal waits until the last of its keys is in, so that no record is left
// without its key. Empties the table.
void IndexMemberTable(const std::string& archive_date) {
  ShowPhase("Indexing", 6, 34);
  int32_t failed_entry = -1;
  FileFailure failure = GatherRecords(archive_date, failed_entry);
  WriteGatheredRecords();
  for (int32_t e = 0; e <= builder.last_entry; ++e) {
    // The member whose record could not be added stops the build, as it
    // would have member by member: the members before it are all indexed.
    if (e == failed_entry) StopOnRecordFailure(failure);
    MemberEntry& entry = builder.table.entries[static_cast<size_t>(e)];
    if (entry.crc_text != kNoCrcText) InsertKey(entry, builder.pending[static_cast<size_t>(e)]);
    builder.pending[static_cast<size_t>(e)] = PendingKey();
    CheckHotKeys();
  }
  EmptyMemberTable(builder.table);
  builder.last_entry = -1;
  ErasePhase(9, 6, 34);
}

// MMDDYY of the found archive's directory entry.
std::string FoundArchiveDate() {
  int16_t month = 0, day = 0, year = 0;
  FoundDate(month, day, year);
  std::string text(8, ' ');
  FormatDate(month, day, year, 8, text);
  return text.substr(0, 2) + text.substr(3, 2) + text.substr(6, 2);
}

// A path-list line is used as written: "*.ZIP" goes right after it. A line
// that names a folder without its trailing "/" searches the folder above it
// for names that begin with the folder's, and a line whose folder is missing
// finds nothing: both look like an empty area, and the sysop is told.
void CheckPathLine(const std::string& prefix, int16_t search_error) {
  bool separated = !prefix.empty() && (prefix.back() == '/' || prefix.back() == '\\');
  if (!separated && !prefix.empty() && DirectoryExists(prefix) == kDosYes) {
    NoteWarning("Path list line names a folder without its trailing /", prefix);
  } else if (search_error == kDosPathNotFound) {
    NoteWarning("Path list line names no folder", prefix);
  }
}

void ProcessDirectory(const std::string& prefix) {
  int16_t error = FindFirst(prefix + "*.ZIP", 0);
  CheckPathLine(prefix, error);
  while (error == 0) {
    std::string found;
    int16_t length = 0;
    FoundName(found, length);
    std::string archive = prefix + found;
    std::string archive_date = FoundArchiveDate();
    SafePointEnter();  // the archive is one change to the database
    ReadArchiveMembers(archive);
    ShowProcessing(archive, builder.table.next_free);
    CheckHotKeys();
    ExpandNestedArchives(archive);
    IndexMemberTable(archive_date);
    // A polite signal that came meanwhile ends the run here, once the keys
    // waiting in memory are in the file.
    if (SafePointStopPending()) FlushBeforeStop();
    SafePointLeave();
    error = FindNext();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!StartProgram(argc, argv, "KIVODB15")) return 0;
  RefuseArguments(argc, argv);
  ScreenStart(ScreenUse::kWindows);
  // The builder may run for hours over a growing index: it reads nodes with
  // plain reads, so that its memory stays the same however large the area.
  DosAllowMappedReads(false);
  StartUp();
  PathList paths;
  ReadPathList(builder.config.lines[0], builder.config.sharing, paths);
  if (paths.too_long) StopOnTooLongPathList();
  for (const std::string& prefix : paths.directories) {
    CheckHotKeys();
    ProcessDirectory(prefix);
  }
  NormalEnd();
}
