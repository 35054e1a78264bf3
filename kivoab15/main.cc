// KIVOAB15, the advert database builder: adds the members of one ZIP archive of
// BBS advertisement files, named on the command line, to the advert index
// KIVO-BBA.NDX, where the upload tester recognises them as adverts.
//
// It is the database builder cut down to one archive: the same screen, hot keys,
// status window and key scheme, but no member records, no path file and no
// nested archives. Every key carries data 0. The advert index only grows: F10
// ends the run like its normal end and deletes nothing. A run that stops
// before its work is done (no KIVO.CFG, an index failure, a file error) ends
// with exit status 1 and one line on standard error.

#include <cstdlib>
#include <initializer_list>
#include <string>

#include "buildrun.h"
#include "buildscreen.h"
#include "config.h"
#include "dbfiles.h"
#include "dosserv.h"
#include "dostext.h"
#include "fatal.h"
#include "index.h"
#include "indexfail.h"
#include "program.h"
#include "records.h"
#include "screen.h"
#include "suffix.h"
#include "writerlock.h"
#include "zipdir.h"

namespace {

struct AdvertBuilder {
  BuildCounters counters;
  Configuration config;
  std::string archive;  // the advert archive name, upper-cased
  SystemIndex adverts;  // KIVO-BBA.NDX of the database directory
  DosHandle writer_lock = kNoHandle;
  MemberTable table;
};

AdvertBuilder builder;

// The first blank-separated word of the command tail, upper-cased; empty when
// the tail holds no word. Further words are ignored.
std::string FirstWord(const std::string& tail) {
  size_t start = tail.find_first_not_of(' ');
  if (start == std::string::npos) return std::string();
  size_t end = tail.find(' ', start);  // npos runs to the end of the tail
  return UpperCase(tail.substr(start, end - start));
}

// A command-line check failed: its lines at the cursor, no window, exit 0. On a
// non-terminal output the final screen carries the lines to the sysop's log.
// Nothing has been drawn yet: the lines follow the shell's cursor, as plain
// console text does, and no final screen follows them.
[[noreturn]] void RefuseCommandLine(std::initializer_list<const char*> lines) {
  ScreenStart(ScreenUse::kConsole);
  for (const char* line : lines) ConsolePrint(line, true);
  ScreenEnd();
  std::exit(0);
}

// Every ending, F10 included: nothing is deleted, the status window shows the
// finish time, the cursor goes to row 24, exit status 0 (1 after a failure).
[[noreturn]] void EndRun(const RunFailure& failure = {}) {
  CloseIndexFile(builder.adverts);
  ReleaseWriterLock(builder.writer_lock);
  FinishBuildRun(builder.counters, failure);
}

// F10, armed as a plain function.
[[noreturn]] void EndByKey() { EndRun(); }

[[noreturn]] void IndexFailure(int16_t status) {
  std::string reason = DosHostReason();
  ShowIndexFailure(status, IndexFailProgram::kAdvertBuilder);
  EndRun(RunFailure{IndexFailureWords(status, IndexFailProgram::kAdvertBuilder),
                    builder.adverts.name, reason});
}

// One writer of an index at a time: two advert builders inserting together
// would split the same nodes over each other. Once the lock is held the index
// is opened afresh, so the work area starts from the header as it stands now.
void TakeWriterLock() {
  WriterTurn turn = TakeWriterTurn(builder.adverts, DosShare::kDenyNone, builder.writer_lock);
  if (turn.lock.error != 0) FatalFileFailure(turn.lock);
  if (turn.index_status != 0) IndexFailure(turn.index_status);
}

void StartUp() {
  ArmHotKeys(builder.counters, EndByKey);
  builder.counters.start = TimeOfDay();
  CheckHotKeys();
  StartBuildRun("BBS AD DB Build 1.51", builder.counters, builder.config);
  builder.adverts.name = DatabaseNamesIn(builder.config.lines[1]).adverts;
  CheckHotKeys();
  if (int16_t status = OpenIndexFile(builder.adverts); status != 0) IndexFailure(status);
  CheckHotKeys();
}

// The reading phase: the advert archive's members into the member table.
void ReadAdvertArchive() {
  builder.counters.zips += 1;
  ShowPhase("ZIP Directory", 6, 33);
  ClearMemberTable(builder.table);
  DirectoryReading reading =
      ReadMemberDirectory(builder.archive, builder.config.sharing, "", builder.table);
  if (reading.error != 0) FatalFileError(reading.error, builder.archive);
  NoteIncompleteArchive(reading, builder.table, builder.archive);
  builder.counters.members += builder.table.next_free;
  ErasePhase(15, 6, 33);
  ShowProcessing(builder.archive, builder.table.next_free);
  CheckHotKeys();
}

// The indexing phase: one key with data 0 per member; members with CRC 0
// (directories, empty files) are skipped. Empties the table.
void IndexAdvertMembers() {
  ShowPhase("Indexing", 6, 34);
  CheckHotKeys();
  TakeWriterLock();
  CheckHotKeys();
  for (int32_t e = 0; e < builder.table.next_free; ++e) {
    const MemberEntry& entry = builder.table.entries[static_cast<size_t>(e)];
    if (entry.crc_text != kNoCrcText) {
      KeyInsertion insertion = InsertMemberKey(entry.crc_text, 0, builder.adverts.work);
      builder.counters.pdupes += insertion.collisions;
      if (insertion.result == KeyResult::kFailed) IndexFailure(insertion.status);
      if (insertion.result == KeyResult::kUnindexed) builder.counters.unindexed += 1;
    }
    CheckHotKeys();
  }
  ClearMemberTable(builder.table);
  ErasePhase(9, 6, 34);
}

}  // namespace

int main(int argc, char** argv) {
  if (!StartProgram(argc, argv, "KIVOAB15")) return 0;
  builder.archive = FirstWord(CommandTail(argc, argv));
  if (builder.archive.empty()) {
    RefuseCommandLine({"The name of the ZIP file containing the BBS Ads must be supplied",
                       "on the command line."});
  }
  if (FileExists(builder.archive) != kDosYes) {
    RefuseCommandLine({"Specified AD ZIP file not found"});
  }
  ScreenStart(ScreenUse::kWindows);
  StartUp();
  ReadAdvertArchive();
  IndexAdvertMembers();
  EndRun();
}
