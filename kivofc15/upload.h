// The upload test state: everything the upload tester KIVOFC15 knows about one
// run, shared by its steps in their order: the driver opens the database and
// the report, the examination fills and marks the upload member table, the
// verdict turns it into the listing, the deletion list, the report's verdict
// block, the host's result file and the exit status, and the recording adds the
// members that were not listed for deletion to the database (upload mode only).
//
// Member names come from uploaded archives: every text line the tester writes
// goes through TextSafe, so no byte below 20h of a name can split a line; the
// database records keep the name's own bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dbfiles.h"
#include "dosserv.h"
#include "dosserv_safe.h"
#include "index.h"
#include "records.h"
#include "zipdir.h"

// The allowed-duplicates list holds at most this many entries.
constexpr int kMaxAllowedEntries = 256;

// The exit status of a declined upload.
constexpr int16_t kStatusDeclined = 3;

// Marks of the upload member table.
extern const char kMarkNone[];       // ""
extern const char kMarkDuplicate[];  // "Dup"
extern const char kMarkAdvert[];     // "Ad"

struct UploadTest {
  // The command line. The upload is held open for the run and read through
  // upload.name; upload_name is the name it is shown and recorded under (the
  // archive as given, or --label, upper-cased).
  std::string upload_name;
  std::string mode;  // "UPLOAD" or "TEST"
  DosHeldFile upload;
  bool write_places = false;  // --places: KIVO-DEL.POS beside KIVO-DEL.LST

  // Configuration lines 3 to 6, and the sharing flag.
  bool delete_duplicates = false;
  int16_t decline_threshold = 0;
  std::string report_name;
  bool delete_ads = false;
  bool sharing = false;

  // The database of configuration line 2: its names, the duplicate index
  // KIVO.NDX, the record and path files, the writer lock held while recording.
  Database database;
  SystemIndex adverts;  // the advert index KIVO-BBA.NDX

  // The allowed-duplicates list KIVO.ADN.
  std::vector<std::string> allowed;
  bool allowed_present = false;
  bool allowed_overflow = false;

  // The upload member table and its two columns of its own, by entry number.
  // Entries 0 to outer_entries - 1 are the upload's own members, in walk order.
  MemberTable table;
  int32_t outer_entries = 0;
  std::vector<std::string> marks;
  std::vector<std::string> duplicate_paths;

  int32_t duplicate_count = 0;  // members marked "Dup" now
  bool advert_found = false;
  bool duplicate_found = false;  // stays set when the allowed list clears a mark
  int16_t exit_status = 0;
  bool keys_not_written = false;  // the recording's index failure has been told

  DosHandle report = kNoHandle;  // the report file, closed at the end
  std::string report_block;      // this run's report lines not yet written
};

// The number of the last filled entry of the member table; -1 when empty.
int32_t LastEntry(const UploadTest& test);

// True in upload mode, where host files are written and members recorded.
bool UploadMode(const UploadTest& test);

// Fills the member table from the upload and its nested archives, looks every
// member up in the advert and duplicate indexes, and lets the allowed list
// clear duplicate marks. False when some member could not be looked at (the
// upload is no ZIP archive, damaged, holds more than a table takes, or holds
// a nested archive that could not be extracted; or another writer held the
// database past the wait): the report or standard error says so, and the
// upload must count as not tested.
bool ExamineUpload(UploadTest& test);

// The screen listing, the deletion sections, the verdict block of the report,
// the host result file (upload mode) and the exit status.
void ProduceResults(UploadTest& test);

// Adds every entry not listed for deletion to the database (upload mode only),
// holding the database's writer lock. An index failure shows the failure window
// and returns with the exit status as it was.
void RecordUpload(UploadTest& test);

// ---------------------------------------------------------------------------
// Text files of the tester. Every failure here stops the program with a file
// error report.

// Deny-none when the sharing flag is set, compatibility mode otherwise.
DosShare SharingMode(bool sharing);

// Opens name for appending (created when absent), read and write; every write
// lands at the end of the file as it stands then.
DosHandle OpenForAppending(const std::string& name, bool sharing);
// The same for a file in the current folder, which callers may write to: a
// symbolic link or a file with other hard links there stops the program with a
// fatal report instead of being written through.
DosHandle OpenForAppendingUnlinked(const std::string& name, bool sharing);

// Adds TextSafe(text) and CR LF to block.
void AddLine(std::string& block, const std::string& text);

// Writes block in one write (at the end of a file opened for appending), so
// that the lines of testers on other nodes never come between its lines.
void AppendBlock(DosHandle handle, const std::string& block, const std::string& name);

// Writes TextSafe(text) and CR LF.
void AppendLine(DosHandle handle, const std::string& text, const std::string& name);

// Adds one line to this run's block of the report; FlushReport writes the
// block in one write (after the verdict, and at the end).
void ReportLine(UploadTest& test, const std::string& text);
void FlushReport(UploadTest& test);

// Closes handle when it is open and forgets it.
void CloseFile(DosHandle& handle);
