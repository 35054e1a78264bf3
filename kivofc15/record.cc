// The recording of an upload: every member not listed for deletion becomes one
// member record, one label in the path file and one member key, as the builder
// writes them. Only one program writes a database at a time, so the tester
// holds the database's writer lock while it records. The records and labels
// are written first, all of them, then the keys that name them. The keys'
// nodes wait in memory and go to the index together, once all are in: a node
// that two keys change is written once, nodes side by side in one write, and
// on a network file system every write is a trip to the server.

#include <cstdio>
#include <string>
#include <vector>

#include "fatal.h"
#include "index.h"
#include "indexfail.h"
#include "safepoint.h"
#include "suffix.h"
#include "upload.h"
#include "writerlock.h"

namespace {

// Far more than the nodes of one upload's keys (an upload of 50 members
// changes some 60 nodes of 810 bytes, and reads as many again); past it the
// nodes are flushed early and the recording goes on.
constexpr uint64_t kRecordingNodeCacheBytes = uint64_t{1} << 20;

// Today as MMDDYY, the archive date of every record of this run.
std::string TodayText() {
  int16_t month = 0, day = 0, year = 0;
  DateToday(month, day, year);
  char text[16];
  std::snprintf(text, sizeof text, "%02d%02d%02d", month % 100, day % 100, year % 100);
  return text;
}

// Takes the writer lock through the main index's handle, then reads its header
// again so that it is the one the last writer left; the lock goes when the
// index is closed. False after an index failure (window shown).
bool TakeWriterLock(UploadTest& test) {
  Database& database = test.database;
  WriterTurn turn = TakeWriterTurnOnIndex(database);
  // Without a lock two testers would overwrite each other's nodes: the
  // verdict stands, and the upload is not recorded.
  if (turn.lock.error == kDosLockUnenforced) {
    WriteErrorLine(std::string(kWriterLockUnenforced) + ", the upload is not recorded",
                   database.index.name);
    return false;
  }
  if (turn.lock.error != 0) FatalFileFailure(turn.lock);
  if (turn.index_status == 0) return true;
  ShowAndReportIndexFailure(turn.index_status, IndexFailProgram::kUploadTester,
                            database.index.name);
  return false;
}

// A member to record and the number of its record.
struct Gathered {
  const MemberEntry* entry;
  int32_t record_number;
};

// The records and labels of every member to record, gathered and then written
// in one write to each file (under the writer lock no one else appends):
// written member by member, each append cost a call and the file's length
// another, which on a network file system are a trip to the server each.
std::vector<Gathered> WriteRecords(UploadTest& test, const std::string& today) {
  Database& database = test.database;
  RecordAppends appends;
  std::vector<Gathered> gathered;
  for (int k = 0; k <= LastEntry(test); ++k) {
    const MemberEntry& entry = test.table.entries[static_cast<size_t>(k)];
    if (entry.crc_text == kNoCrcText) continue;  // listed for deletion, or no CRC
    int32_t number = 0;
    int16_t error = GatherMemberRecord(database.files, appends, entry.crc_text, entry.name,
                                       entry.date_text, today, entry.label, number);
    if (error != 0) FatalFileFailure(RecordFailure(database, error));
    gathered.push_back({&entry, number});
  }
  int16_t error = FlushMemberRecords(database.files, appends);
  if (error != 0) FatalFileFailure(RecordFailure(database, error));
  return gathered;
}

// False after an index failure (window shown): the rest is not recorded.
// keys receives the key inserted.
bool InsertKey(UploadTest& test, const Gathered& member, std::vector<std::string>& keys) {
  KeyInsertion key =
      InsertMemberKey(member.entry->crc_text, member.record_number, test.database.index.work);
  if (key.result == KeyResult::kFailed) {
    ShowAndReportIndexFailure(key.status, IndexFailProgram::kUploadTester,
                              test.database.index.name);
    return false;
  }
  if (key.result == KeyResult::kInserted) keys.push_back(key.key);
  return true;
}

// The keys' nodes wait in memory from the first key on (the writer lock is
// held: no other program writes the index meanwhile).
void HoldKeyNodes(UploadTest& test) {
  int16_t status = 0;
  IndexWriteBack(test.database.index.work, kRecordingNodeCacheBytes, status);
}

// Every waiting node goes to the index, recorded beside it first as one
// operation: a tester stopped before the end leaves the index as it was
// before its first key. False after an index failure (window shown).
bool WriteKeyNodes(UploadTest& test) {
  int16_t status = 0;
  IndexWriteBack(test.database.index.work, 0, status);
  if (status == 0) return true;
  ShowAndReportIndexFailure(status, IndexFailProgram::kUploadTester, test.database.index.name);
  test.keys_not_written = true;
  return false;
}

// A stopped tester leaves no trace: the keys this run added are taken out
// again (their records stay in KIVO.DAT, which only grows, reached by no key).
void TakeOutKeys(UploadTest& test, const std::vector<std::string>& keys) {
  for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
    int32_t data = 0;
    int16_t status = 0;
    IndexDelete(*key, test.database.index.work, data, status);
  }
}

}  // namespace

void RecordUpload(UploadTest& test) {
  if (!UploadMode(test)) return;
  // A declined upload never joins the BBS's files: recording its members
  // would make a later upload of one of them a "duplicate" of nothing.
  if (test.exit_status == kStatusDeclined) return;
  if (!TakeWriterLock(test)) return;
  const std::string today = TodayText();
  // The whole recording is one change: a polite signal (a host's time limit,
  // a caller hanging up) that comes meanwhile stops it after the member in
  // hand, and the members recorded so far are taken out before it ends the
  // run: an upload the host will not keep is never half recorded.
  SafePointScope recording;
  if (SafePointStopPending()) return;
  std::vector<Gathered> gathered = WriteRecords(test, today);
  std::vector<std::string> keys;
  HoldKeyNodes(test);
  for (const Gathered& member : gathered) {
    if (SafePointStopPending()) break;
    if (!InsertKey(test, member, keys)) return;
  }
  // A signal that comes while the keys' nodes are written stops the recording
  // all the same: its keys go out again, as they do before the write.
  if (!SafePointStopPending()) {
    if (!WriteKeyNodes(test) || !SafePointStopPending()) return;
    HoldKeyNodes(test);
  }
  TakeOutKeys(test, keys);
  WriteKeyNodes(test);
}
