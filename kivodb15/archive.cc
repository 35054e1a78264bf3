#include "archive.h"

#include <algorithm>

#include "buildrun.h"
#include "dostext.h"
#include "fatal.h"
#include "index.h"
#include "indexfail.h"
#include "nested.h"
#include "safepoint.h"
#include "screen.h"
#include "suffix.h"
#include "textfile.h"

Builder builder;

namespace {

bool WritesBack() { return builder.writes_back && builder.database.index.open; }

// Commits the entries whose keys a flush has put in the file since.
void CommitFlushed() {
  if (builder.unflushed.empty()) return;
  const uint64_t flushes =
      builder.database.index.open ? IndexFlushGeneration(builder.database.index.work) : 0;
  size_t done = 0;
  while (done < builder.unflushed.size() && builder.unflushed[done].second < flushes) {
    DeferCatalogLine(builder.catalog, CommitLine(builder.unflushed[done].first));
    ++done;
  }
  builder.unflushed.erase(builder.unflushed.begin(),
                          builder.unflushed.begin() + static_cast<std::ptrdiff_t>(done));
}

}  // namespace

void FlushIndex() {
  if (!builder.database.index.open) return;
  int16_t status = 0;
  IndexFlush(builder.database.index.work, status);
  if (status != 0) IndexFailure(status);
  CommitFlushed();
}

void FlushBeforeStop() {
  if (!builder.database.index.open) return;
  int16_t status = 0;
  IndexFlush(builder.database.index.work, status);
  if (status == 0) CommitFlushed();
  FlushCatalogLines(builder.catalog);
}

void NormalEnd(const RunFailure& failure) {
  if (failure.what.empty()) FlushIndex();
  CloseCatalog(builder.catalog);
  FileFailure closed = CloseDatabase(builder.database);
  // What did not reach the database (a network file system's server refused
  // it) makes a failed build.
  if (failure.what.empty() && closed.error != 0) {
    FinishBuildRun(builder.counters,
                   RunFailure{RecordErrorName(closed.error), closed.name, DosHostReason()});
  }
  FinishBuildRun(builder.counters, failure);
}

void IndexFailure(int16_t status) {
  std::string reason = IndexFailureReason(builder.database.index.name);
  ShowIndexFailure(status, IndexFailProgram::kBuilder);
  NormalEnd(RunFailure{IndexFailureWords(status, IndexFailProgram::kBuilder),
                       builder.database.index.name, reason});
}

bool ReadArchiveMembers(const std::string& archive) {
  ShowPhase("ZIP Directory", 6, 33);
  EmptyMemberTable(builder.table);
  builder.nested_examined = true;
  DirectoryReading reading =
      ReadMemberDirectory(archive, builder.config.sharing, archive, builder.table);
  if (reading.error != 0 && !builder.updating) {
    FlushBeforeStop();
    SafePointLeave();
    FatalFileError(reading.error, archive);
  }
  if (reading.error != 0) {
    NoteWarning("Archive not read (" + DosErrorName(reading.error) + "), passed over", archive);
    EmptyMemberTable(builder.table);
    ErasePhase(15, 6, 33);
    return false;
  }
  NoteIncompleteArchive(reading, builder.table, archive);
  if (!reading.complete) builder.nested_examined = false;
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
  return true;
}

namespace {

// Members whose CRC the archive does not give (AES encryption stores none)
// are not indexed, as members with CRC 0 never are; the sysop is told.
void NoteMembersWithoutCrc(const std::string& archive) {
  for (int32_t e = 0; e < builder.table.next_free; ++e) {
    if (builder.table.entries[static_cast<size_t>(e)].crc_known) continue;
    NoteWarning("Members without a CRC (encrypted), not indexed", archive);
    return;
  }
}

}  // namespace

// Every member ending in ".ZIP" is extracted into KIVO.TMP and read into the
// same table; entries it appends are examined too.
void ExpandNestedMembers(const std::string& outer) {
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
  // The extraction tool's own code, in this process and into memory.
  NestedPassResult result = ExpandNestedArchives(builder.table, outer, outer,
                                                 builder.config.sharing, hooks, ReadInProcess);
  for (const std::string& name : result.not_examined) {
    NoteWarning("Nested archive " + TextSafe(name) + " not extracted", outer);
  }
  if (!result.not_examined.empty()) builder.nested_examined = false;
  builder.last_entry = builder.table.next_free - 1;
  NoteMembersWithoutCrc(outer);
  ErasePhase(3, 6, 38);
}

namespace {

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

void InsertKey(const MemberEntry& entry, const PendingKey& pending, int64_t& keys_added) {
  KeyInsertion key =
      InsertMemberKey(entry.crc_text, pending.record_number, builder.database.index.work);
  builder.counters.pdupes += key.collisions;
  if (key.result == KeyResult::kFailed) KeyFailure(pending, key.status);
  if (key.result == KeyResult::kUnindexed) builder.counters.unindexed += 1;
  if (key.result == KeyResult::kInserted) keys_added += 1;
}

// The catalog entry of the archive's gathered records: they are numbered from
// the first pending record on, one run, or (none gathered) from the record
// that comes next.
CatalogEntry EntryOfGathered(const FoundArchive& archive) {
  CatalogEntry entry;
  entry.kind = CatalogKind::kArchive;
  entry.id = builder.catalog.catalog.next_id;
  entry.label = TrimTrailingBlanks(archive.name);
  entry.size = archive.identity.size;
  entry.modified_ns = archive.identity.modified_ns;
  entry.number = archive.identity.number;
  entry.read_whole = builder.nested_examined;
  entry.first = 0;
  int32_t last = 0;
  for (const PendingKey& pending : builder.pending) {
    if (pending.record_number == 0) continue;
    if (entry.first == 0) entry.first = pending.record_number;
    last = pending.record_number;
  }
  if (entry.first == 0) {
    entry.first = 1;  // no record: the run is empty wherever it starts
  } else {
    entry.count = last - entry.first + 1;
  }
  return entry;
}

}  // namespace

namespace {

// MMDDYY, as the records give an archive's date.
std::string RecordDate(int16_t month, int16_t day, int16_t year) {
  std::string text(8, ' ');
  FormatDate(month, day, year, 8, text);
  return {text[0], text[1], text[3], text[4], text[6], text[7]};
}

}  // namespace

void StartListingArchives(const std::vector<std::string>& prefixes, size_t first, size_t count) {
  if (first >= prefixes.size()) return;
  std::vector<std::string> patterns;
  for (size_t i = first; i < std::min(prefixes.size(), first + count); ++i) {
    patterns.push_back(prefixes[i] + "*.ZIP");
  }
  DosStartListingFolders(patterns);
}

FoundArchive FoundArchiveOf(const std::string& prefix, const DosFoundFile& file) {
  FoundArchive archive;
  archive.name = prefix + file.name;
  int16_t month = 0, day = 0, year = 0;
  UnpackDosDate(file.date, month, day, year);
  archive.date = RecordDate(month, day, year);
  archive.identity = file.identity;
  return archive;
}

// The archive is one change to the database: a polite signal waits until the
// last of its keys is in, so that no record is left without its key.
void IndexMemberTable(const FoundArchive& archive, int64_t& keys_added) {
  ShowPhase("Indexing", 6, 34);
  // The update shares the record files with the testers between archives:
  // their lengths are taken afresh for each archive.
  if (builder.updating) builder.appends = RecordAppends{};
  int32_t failed_entry = -1;
  FileFailure failure = GatherRecords(archive.date, failed_entry);
  SafePointEnter();
  // The catalog hears of the records before they are written: a run stopped
  // from here on leaves an entry without its commit, which the next update
  // takes back and does again.
  CatalogEntry entry = EntryOfGathered(archive);
  AppendCatalogLine(builder.catalog, ArchiveLine(entry));
  WriteGatheredRecords();
  for (int32_t e = 0; e <= builder.last_entry; ++e) {
    // The member whose record could not be added stops the build, as it
    // would have member by member: the members before it are all indexed.
    if (e == failed_entry) StopOnRecordFailure(failure);
    MemberEntry& member = builder.table.entries[static_cast<size_t>(e)];
    if (member.crc_text != kNoCrcText) {
      InsertKey(member, builder.pending[static_cast<size_t>(e)], keys_added);
    }
    builder.pending[static_cast<size_t>(e)] = PendingKey();
    CheckHotKeys();
  }
  if (WritesBack()) {
    builder.unflushed.emplace_back(entry.id, IndexFlushGeneration(builder.database.index.work));
    CommitFlushed();
  } else {
    DeferCatalogLine(builder.catalog, CommitLine(entry.id));
  }
  SafePointLeave();
  EmptyMemberTable(builder.table);
  builder.last_entry = -1;
  ErasePhase(9, 6, 34);
}
