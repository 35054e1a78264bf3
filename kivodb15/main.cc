// KIVODB15, the database builder: indexes every member of every ZIP archive in
// the download directories of the path list (and of ZIP archives nested one
// level inside them) into KIVO.NDX, KIVO.DAT and KIVO.PTH.
//
// The builder never empties an existing database: every run appends. F1 shows
// the status window; F10 abandons the build and deletes the three files.

#include <cstdlib>
#include <string>

#include "buildscreen.h"
#include "config.h"
#include "dosserv.h"
#include "fatal.h"
#include "index.h"
#include "indexfail.h"
#include "nested.h"
#include "records.h"
#include "screen.h"
#include "suffix.h"
#include "usage.h"
#include "writerlock.h"
#include "zipdir.h"

namespace {

struct Builder {
  BuildCounters counters;
  Configuration config;
  std::string index_name, records_name, paths_name;
  bool names_formed = false;
  IndexWorkArea work;
  bool index_open = false;
  DatabaseFiles files;
  DosHandle writer_lock = kNoHandle;
  MemberTable table;
  int last_entry = -1;
};

Builder builder;

void CloseEverything() {
  if (builder.index_open) {
    int16_t status = 0;
    IndexClose(builder.work, status);
    builder.index_open = false;
  }
  for (DosHandle* handle : {&builder.files.records, &builder.files.paths}) {
    if (*handle != kNoHandle) DosClose(*handle);
    *handle = kNoHandle;
  }
  ReleaseWriterLock(builder.writer_lock);
}

// The last steps of every ending: the status window with the finish time, the
// cursor on row 24, exit status 0.
[[noreturn]] void FinishRun() {
  builder.counters.finish = TimeOfDay();
  ShowBuildStatus(builder.counters);
  ConsoleLocate(24, 1);
  ScreenEnd();
  std::exit(0);
}

[[noreturn]] void NormalEnd() {
  CloseEverything();
  FinishRun();
}

// F10, or a path list that is too long: the whole database is deleted.
[[noreturn]] void AbortBuild() {
  CloseEverything();
  if (builder.names_formed) {
    KillFile(builder.index_name);
    KillFile(builder.records_name);
    KillFile(builder.paths_name);
  }
  FinishRun();
}

void CheckHotKeys() {
  if (PollHotKeys(builder.counters)) AbortBuild();
}

[[noreturn]] void IndexFailure(int16_t status) {
  ShowIndexFailure(status, IndexFailProgram::kBuilder);
  NormalEnd();
}

void OpenIndex() {
  int16_t status = OpenSystemIndex(builder.index_name, builder.work);
  if (status != 0) IndexFailure(status);
  builder.index_open = true;
}

// One writer at a time: the builder holds the database's writer lock for its
// whole run, and works from the index header as it stands once it holds it.
void TakeWriterLock() {
  int16_t error = AcquireWriterLock(builder.index_name, DosShare::kDenyNone, builder.writer_lock);
  if (error == kWriterLockTimedOut) FatalError(kWriterLockTimeout, builder.index_name);
  if (error != 0) FatalFileError(error, builder.index_name);
  builder.index_open = false;
  int16_t status = ReopenIndex(builder.index_name, builder.work);
  if (status != 0) IndexFailure(status);
  builder.index_open = true;
}

void OpenDatabaseFiles() {
  DosShare share = builder.config.sharing ? DosShare::kDenyBoth : DosShare::kCompat;
  int16_t error =
      DosOpenOrCreate(builder.records_name, DosAccess::kReadWrite, share, builder.files.records);
  if (error != 0) FatalFileError(error, builder.records_name);
  error = DosOpenOrCreate(builder.paths_name, DosAccess::kReadWrite, share, builder.files.paths);
  if (error != 0) FatalFileError(error, builder.paths_name);
}

void ConfigurationMissingEnd() { ScreenEnd(); }

void StartUp() {
  builder.counters.start = TimeOfDay();
  DrawMainWindow("ZIP Duplicate DB Build 1.51", true);
  ShowPhase("Initializing", 6, 33);
  int16_t hour = 0, minute = 0, second = 0;
  uint16_t packed = 0;
  ParseTime(TimeOfDay(), hour, minute, second);
  PackTime(hour, minute, second, packed);
  SeedRandom(packed);
  CheckHotKeys();

  SetConfigurationEndHook(ConfigurationMissingEnd);
  ReadConfiguration(2, builder.config);
  builder.counters.sharing = builder.config.sharing;
  const std::string& directory = builder.config.lines[1];
  builder.index_name = directory + "\\KIVO.NDX";
  builder.records_name = directory + "\\KIVO.DAT";
  builder.paths_name = directory + "\\KIVO.PTH";
  builder.names_formed = true;
  CheckHotKeys();

  OpenIndex();
  TakeWriterLock();
  OpenDatabaseFiles();
  builder.table.entries.assign(kMaxMembers, MemberEntry());
  builder.table.next_free = 0;
  CheckHotKeys();
}

// The reading phase: the archive's member directory into the member table.
void ReadArchiveMembers(const std::string& archive) {
  ShowPhase("ZIP Directory", 6, 33);
  builder.table.next_free = 0;
  int16_t error = ReadMemberDirectory(archive, builder.config.sharing, archive, builder.table);
  if (error != 0) FatalFileError(error, archive);
  builder.last_entry = builder.table.next_free - 1;
  builder.counters.zips += 1;
  builder.counters.members += builder.table.next_free;
  ErasePhase(15, 6, 33);
}

// The nested pass: every member ending in ".ZIP" is extracted into KIVO.TMP
// and read into the same table; entries it appends are examined too.
void ExpandNestedArchives(const std::string& outer) {
  for (int j = 0; j <= builder.last_entry; ++j) {
    MemberEntry& entry = builder.table.entries[static_cast<size_t>(j)];
    if (!EndsWithZip(entry.name)) continue;
    ShowPhase("ZWZ", 6, 38);
    int before = builder.table.next_free;
    MakeDir(kTempDirectory);
    entry.name = StripDirectoryPart(entry.name);
    std::string label = "(" + entry.name + ") " + outer;
    ExtractAndReadInner(outer, entry.name, builder.config.sharing, label, builder.table);
    if (RemoveDir(kTempDirectory) != 0) {
      ConsolePrint(std::string("Could not delete ") + kTempDirectory, true);
      ConsolePrint("Check config & subdir", true);
    }
    int added = builder.table.next_free - before;
    if (added > 0) {
      builder.counters.zips += 1;
      builder.counters.members += added;
    }
    builder.last_entry = builder.table.next_free - 1;
    CheckHotKeys();
  }
  ErasePhase(3, 6, 38);
}

void IndexOneMember(const MemberEntry& entry, const std::string& archive_date) {
  int32_t record = 0;
  int16_t error = AddMemberRecord(builder.files, entry.crc_text, entry.name, entry.date_text,
                                  archive_date, entry.label, record);
  if (error != 0) {
    const std::string& name =
        error == kRecordsDatabaseFull ? builder.paths_name : builder.records_name;
    FatalError(RecordErrorName(error), name);
  }
  KeyInsertion insertion = InsertMemberKey(entry.crc_text, record, builder.work);
  builder.counters.pdupes += insertion.collisions;
  if (insertion.result == KeyResult::kFailed) IndexFailure(insertion.status);
  if (insertion.result == KeyResult::kUnindexed) builder.counters.unindexed += 1;
}

// The indexing phase: one record, one label and one key per member; members
// with CRC 0 (directories, empty files) are skipped. Empties the table.
void IndexMemberTable(const std::string& archive_date) {
  ShowPhase("Indexing", 6, 34);
  for (int e = 0; e <= builder.last_entry; ++e) {
    MemberEntry& entry = builder.table.entries[static_cast<size_t>(e)];
    if (entry.crc_text != "00000000") IndexOneMember(entry, archive_date);
    entry = MemberEntry();
    CheckHotKeys();
  }
  builder.table.next_free = 0;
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

void ProcessDirectory(const std::string& prefix) {
  int16_t error = FindFirst(prefix + "*.ZIP", 0);
  while (error == 0) {
    std::string found;
    int16_t length = 0;
    FoundName(found, length);
    std::string archive = prefix + found;
    std::string archive_date = FoundArchiveDate();
    ReadArchiveMembers(archive);
    ShowProcessing(archive, builder.table.next_free);
    CheckHotKeys();
    ExpandNestedArchives(archive);
    IndexMemberTable(archive_date);
    error = FindNext();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (AnswerHelpOrVersion(argc, argv, "KIVODB15")) return 0;
  SetProgramName("KIVODB15");
  ScreenStart(ScreenUse::kWindows);
  // The builder may run for hours over a growing index: it reads nodes with
  // plain reads, so that its memory stays the same however large the area.
  DosAllowMappedReads(false);
  StartUp();
  PathList paths;
  ReadPathList(builder.config.lines[0], builder.config.sharing, paths);
  if (paths.too_long) AbortBuild();
  for (const std::string& prefix : paths.directories) {
    CheckHotKeys();
    ProcessDirectory(prefix);
  }
  NormalEnd();
}
