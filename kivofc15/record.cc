// The recording of an upload: every member not listed for deletion becomes one
// member record, one label in the path file and one member key, as the builder
// writes them. Only one program writes a database at a time, so the tester
// holds the database's writer lock while it records.

#include <cstdio>

#include "fatal.h"
#include "indexfail.h"
#include "suffix.h"
#include "upload.h"
#include "writerlock.h"

namespace {

// Today as MMDDYY, the archive date of every record of this run.
std::string TodayText() {
  int16_t month = 0, day = 0, year = 0;
  DateToday(month, day, year);
  char text[16];
  std::snprintf(text, sizeof text, "%02d%02d%02d", month % 100, day % 100, year % 100);
  return text;
}

// Takes the writer lock, then opens the main index again so that its header is
// the one the last writer left. False after an index failure (window shown).
bool TakeWriterLock(UploadTest& test) {
  int16_t error = AcquireWriterLock(test.index_name, SharingMode(test.sharing), test.writer_lock);
  if (error == kWriterLockTimedOut) FatalError(kWriterLockTimeout, test.index_name);
  if (error != 0) FatalFileError(error, test.index_name);
  test.main_open = false;
  int16_t status = ReopenIndex(test.index_name, test.main_work);
  if (status != 0) {
    ShowIndexFailure(status, IndexFailProgram::kUploadTester);
    return false;
  }
  test.main_open = true;
  return true;
}

// False after an index failure (window shown): the rest is not recorded.
bool RecordMember(UploadTest& test, const MemberEntry& entry, const std::string& today) {
  int32_t record_number = 0;
  int16_t error = AddMemberRecord(test.database, entry.crc_text, entry.name, entry.date_text, today,
                                  entry.label, record_number);
  if (error != 0) FatalError(RecordErrorName(error), test.records_name);
  KeyInsertion insertion = InsertMemberKey(entry.crc_text, record_number, test.main_work);
  if (insertion.result == KeyResult::kFailed) {
    ShowIndexFailure(insertion.status, IndexFailProgram::kUploadTester);
    return false;
  }
  return true;
}

}  // namespace

void RecordUpload(UploadTest& test) {
  if (!UploadMode(test)) return;
  if (!TakeWriterLock(test)) return;
  const std::string today = TodayText();
  for (int k = 0; k <= LastEntry(test); ++k) {
    const MemberEntry& entry = test.table.entries[static_cast<size_t>(k)];
    if (entry.crc_text == kDeletedCrcText) continue;
    if (!RecordMember(test, entry, today)) return;
  }
}
