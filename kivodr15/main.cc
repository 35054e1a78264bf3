// KIVODR15, the duplicate reporter: walks the duplicate index KIVO.NDX in key
// order and writes KIVO-DUP.LST in the current directory, every group of two or
// more indexed members that share one CRC text.
//
// Every member key begins with its CRC text, so the members of one CRC are
// adjacent in key order: a group is written once its second member is met (a
// separator of 112 dashes, then one line per member: CRC text, the 12-character
// name field and the archive label, with nothing between them). The reporter
// only reads the database; the list is made anew on every run.
//
// A damaged index must never hang the report: a walk step that fails (or yields
// a key that is not greater than the one before it, which a sound tree never
// does) ends the walk through the index failure window, keeping the groups
// written so far. A key whose member record cannot be read is left out.
//
// Only members that can be listed are read: those whose key shares its CRC
// text with the key before or after it, a batch of them at a time in file
// order. The list is gathered and written in large writes.
//
// Exit status 0 after a complete report; 1, with one line on standard error,
// when no KIVO.CFG, an index failure or a file error stopped it.

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "areas.h"
#include "buildscreen.h"
#include "config.h"
#include "dbfiles.h"
#include "dosserv.h"
#include "dosserv_safe.h"
#include "fatal.h"
#include "index.h"
#include "indexfail.h"
#include "keywalk.h"
#include "program.h"
#include "records.h"
#include "screen.h"
#include "textfile.h"
#include "window.h"
#include "writerlock.h"

namespace {

const char kListName[] = "KIVO-DUP.LST";
constexpr size_t kSeparatorLength = 112;

struct Reporter {
  Configuration config;
  Database database;
  TextWriter list;  // KIVO-DUP.LST, its lines gathered and written in large writes
};

Reporter reporter;

// The walk state: the first member of the group in hand, and whether the
// group's separator and first line are written.
struct Group {
  bool open = false;
  std::string crc_text;
  std::string first_line;
  bool written = false;
};

// Every ending but a missing configuration: " Finished " over "Working...",
// the cursor on row 23, exit status 0; after an index failure, exit status 1
// with the failure's line on standard error.
[[noreturn]] void EndRun(const std::string& failure = "", const std::string& reason = "") {
  CloseDatabase(reporter.database);
  if (reporter.list.handle != kNoHandle) {
    int16_t error = TextFlush(reporter.list);
    if (error != 0) FatalFileError(error, kListName);
    // A list that cannot be put in place (the folder refused the rename) is a
    // failure: the old list would otherwise pass for this run's.
    error = DosCloseReplacing(reporter.list.handle);
    reporter.list.handle = kNoHandle;
    if (error != 0) FatalFileError(error, kListName);
  }
  ConsoleLocate(8, 32);
  ConsoleColor(14, 1);
  ConsolePrint(" Finished ", true);
  ConsoleLocate(23, 1);
  // The fatal report ends the screen first, as ScreenEnd does.
  if (!failure.empty()) FatalError(failure, reporter.database.index.name, reason);
  ScreenEnd();
  std::exit(0);
}

[[noreturn]] void IndexFailure(int16_t status) {
  std::string reason = IndexFailureReason(reporter.database.index.name);
  ShowIndexFailure(status, IndexFailProgram::kReporter);
  EndRun(IndexFailureWords(status, IndexFailProgram::kReporter), reason);
}

// The walk holds the readers' lock of the index: a writer (a tester recording
// its upload) waits until the report is written, and the report lists the
// database as it stood, never an operation half done. The root is read again
// once the lock is held: a writer may have split it since the open.
void KeepWritersOut() {
  IndexWorkArea& work = reporter.database.index.work;
  if (DosLockAgainstWriters(IndexFileHandle(work), kWriterLockSeconds) != 0) {
    FatalError(kWriterLockTimeout, reporter.database.index.name);
  }
  int16_t status = 0;
  IndexRefreshRoot(work, status);
  if (status != kIndexOk) IndexFailure(status);
}

void DrawReportWindow() {
  DrawMainWindow("ZIP Duplicate Report 1.51", false);
  VidPrintText("Report is being directed to disk file  KIVO-DUP.LST", 5, 13, 0, 0);
  ConsoleColor(28, 1);
  ConsoleLocate(8, 32);
  ConsolePrint("Working...", true);
  ConsoleColor(14, 1);
}

// The record and path files are read only; absent ones are created empty.
// Testers open them too, read-write: a report must never make an upload
// untested, so the reporter denies nobody. What keeps writers out while it
// walks is the readers' lock of KeepWritersOut.
void OpenDatabaseFiles() {
  DosShare share = reporter.config.sharing ? DosShare::kDenyNone : DosShare::kCompat;
  FileFailure failure = OpenRecordFiles(reporter.database, share);
  if (failure.error != 0) FatalFileFailure(failure);

  int16_t error = DosCreateReplacing(kListName, DosShare::kCompat, reporter.list.handle);
  if (error != 0) FatalFileError(error, kListName);
}

// Names and labels come from uploaded archives: a control byte in them is
// written as "_", so it can never split or end a line of the list.
void WriteListLine(const std::string& text) {
  int16_t error = TextBufferSafeLine(reporter.list, text);
  if (error != 0) FatalFileError(error, kListName);
}

// One member that can be listed: it opens a group, or joins the one in hand.
void VisitMember(const MemberRead& member, Group& group, std::string& line) {
  const MemberRecord& record = member.record;
  // A record outside KIVO.DAT tells nothing: the key is left out. A record whose
  // label lies outside KIVO.PTH is listed with what of the label could be read.
  if (member.error != 0 && record.crc_text.size() != 8) return;
  line.assign(record.crc_text).append(record.name).append(member.label);
  if (!group.open || record.crc_text != group.crc_text) {
    group.open = true;
    group.crc_text = record.crc_text;
    group.first_line = line;
    group.written = false;
    return;
  }
  if (!group.written) {
    WriteListLine(std::string(kSeparatorLength, '-'));
    WriteListLine(group.first_line);
    group.written = true;
  }
  WriteListLine(line);
}

// The members that can be listed, met in key order and read a batch at a
// time: scattered small reads of their records and labels would cost the
// kernel more than the larger reads that take many of them together.
struct ListBatch {
  static constexpr size_t kMembers = 16384;
  std::vector<int32_t> record_numbers;
  std::vector<bool> closes_group;  // a key that cannot be listed came before it
  bool next_closes_group = false;
  MemberReads reads;
  std::string line;
};

// Reads the batch's members and lists them in the order they were met.
void ListMembers(ListBatch& batch, Group& group) {
  ReadMemberRecords(reporter.database.files, batch.record_numbers, batch.reads);
  for (size_t i = 0; i < batch.record_numbers.size(); ++i) {
    if (batch.closes_group[i]) group.open = false;
    VisitMember(batch.reads.members[i], group, batch.line);
  }
  batch.record_numbers.clear();
  batch.closes_group.clear();
}

void AddMember(ListBatch& batch, int32_t record_number, Group& group) {
  batch.record_numbers.push_back(record_number);
  batch.closes_group.push_back(batch.next_closes_group);
  batch.next_closes_group = false;
  if (batch.record_numbers.size() == ListBatch::kMembers) ListMembers(batch, group);
}

// Walks every key once in ascending order. Returns 0 at the end of the walk, or
// the failing index status. Only a member whose key's CRC text it shares with
// the key before or after it can be listed: the records of the others are not
// read, and each closes the group in hand as its own record would.
int16_t WalkIndex() {
  int16_t status = StartKeyWalk(reporter.database.index.work);
  if (status != kIndexOk) return status;
  Group group;
  ListBatch batch;
  std::string previous_crc;
  KeyStream stream(reporter.database.index.work);
  WalkKey current, next;
  bool have_current = NextKey(stream, WalkKey(), current, status);
  while (have_current) {
    bool have_next = NextKey(stream, current, next, status);
    std::string_view crc_text = current.CrcText();
    if (crc_text == previous_crc || (have_next && next.CrcText() == crc_text)) {
      AddMember(batch, current.data, group);
    } else {
      batch.next_closes_group = true;
    }
    previous_crc.assign(crc_text);
    std::swap(current, next);
    have_current = have_next;
  }
  // The groups met before a failing step are listed too.
  ListMembers(batch, group);
  return status == kIndexAbsent ? kIndexOk : status;
}

}  // namespace

int main(int argc, char** argv) {
  if (!StartProgram(argc, argv, "KIVODR15")) return 0;
  if (AreaReportWanted(argc, argv)) RunAreaReport(argc, argv);
  RefuseArguments(argc, argv);
  ScreenStart(ScreenUse::kWindows);
  // The walk reads each leaf once, at scattered places of the file: plain
  // reads cost less than the page faults of a mapping, and keep none of the
  // index in the program's memory.
  DosAllowMappedReads(false);
  ConsoleClear();
  DrawReportWindow();
  ConsoleLocate(9, 1);
  ReadConfiguration(4, reporter.config);
  reporter.database = DatabaseIn(reporter.config.lines[1]);
  if (int16_t status = OpenIndexFile(reporter.database.index); status != 0) IndexFailure(status);
  OpenDatabaseFiles();
  KeepWritersOut();
  int16_t status = WalkIndex();
  if (status != kIndexOk) IndexFailure(status);
  EndRun();
}
