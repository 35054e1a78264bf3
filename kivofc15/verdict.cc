// The results of one examination: the screen listing, the deletion list, the
// verdict block of the report, the host's result file and the exit status.

#include "dosserv_safe.h"
#include "fatal.h"
#include "layout.h"
#include "screen.h"
#include "textfile.h"
#include "upload.h"

namespace {

const char kDeletionListName[] = "KIVO-DEL.LST";
const char kDeletionPlacesName[] = "KIVO-DEL.POS";
const char kPassFileName[] = "PCBPASS.TXT";
const char kFailFileName[] = "PCBFAIL.TXT";
const char kPassClosing[] = " Upload Accepted,  Thanks @FIRST@!";
const char kFailClosing[] = " Sorry @FIRST@,  Upload Declined. ";
constexpr size_t kHostRuleWidth = 47;

constexpr int16_t kStatusWithDuplicates = 2;

const MemberEntry& Entry(const UploadTest& test, int k) {
  return test.table.entries[static_cast<size_t>(k)];
}
const std::string& Mark(const UploadTest& test, int k) {
  return test.marks[static_cast<size_t>(k)];
}
const std::string& DuplicatePath(const UploadTest& test, int k) {
  return test.duplicate_paths[static_cast<size_t>(k)];
}

int32_t MemberCount(const UploadTest& test) { return LastEntry(test) + 1; }

void ListOnScreen(const UploadTest& test) {
  for (int k = 0; k <= LastEntry(test); ++k) {
    const MemberEntry& entry = Entry(test, k);
    std::string line = " ";
    PadToNextZone(line);
    line += Mark(test, k) + entry.name + entry.crc_text + entry.date_text + entry.label;
    ConsolePrint(TextSafe(line), true);
    ConsolePrint(TextSafe(DuplicatePath(test, k)), true);
  }
}

// Where a listed member stands, for a host adapter that removes it: its entry
// number, its local header's offset in its own archive, its CRC text, and U
// for a member of the upload itself or N for one of a nested archive. A name
// alone may be shared, shortened or cased otherwise.
std::string PlaceLine(const UploadTest& test, int k) {
  const MemberEntry& entry = Entry(test, k);
  return std::to_string(k) + " " + std::to_string(entry.offset) + " " + entry.crc_text +
         (k < test.outer_entries ? " U" : " N");
}

// Names every member with this mark in the deletion list and the report, and
// keeps it out of the recording.
void ListForDeletion(UploadTest& test, const std::string& mark, const std::string& heading) {
  DosHandle list = OpenForAppendingUnlinked(kDeletionListName, test.sharing);
  DosHandle places = kNoHandle;
  if (test.write_places) places = OpenForAppendingUnlinked(kDeletionPlacesName, test.sharing);
  ReportLine(test, heading);
  std::string names, where;
  for (int k = 0; k <= LastEntry(test); ++k) {
    if (Mark(test, k) != mark) continue;
    MemberEntry& entry = test.table.entries[static_cast<size_t>(k)];
    AddLine(names, entry.name);
    AddLine(where, PlaceLine(test, k));
    ReportLine(test, DeletionLine(entry.name));
    entry.crc_text = kNoCrcText;  // like a member without a CRC, it is never recorded
  }
  AppendBlock(list, names, kDeletionListName);
  if (places != kNoHandle) AppendBlock(places, where, kDeletionPlacesName);
  CloseFile(list);
  CloseFile(places);
}

void WriteHostFile(const UploadTest& test, const char* name, const char* closing,
                   int16_t percentage) {
  DosHandle file = kNoHandle;
  int16_t error = DosCreateReplacing(name, SharingMode(test.sharing), file);
  if (error != 0) FatalFileError(error, name);
  AppendLine(file, "", name);
  for (int k = 0; k <= LastEntry(test); ++k) {
    AppendLine(file, MemberLine(Mark(test, k), Entry(test, k).name), name);
  }
  AppendLine(file, std::string(kHostRuleWidth, '-'), name);
  AppendLine(file, CountLine(test.duplicate_count, MemberCount(test)), name);
  AppendLine(file, PercentageLine(percentage), name);
  AppendLine(file, "", name);
  AppendLine(file, closing, name);
  error = DosCloseReplacing(file);
  if (error != 0) FatalFileError(error, name);
}

void ReportNoDuplicates(UploadTest& test) {
  ReportLine(test, test.upload_name);
  for (int k = 0; k <= LastEntry(test); ++k) {
    ReportLine(test, MemberLine(Mark(test, k), Entry(test, k).name));
  }
  ReportLine(test, " NO DUPLICATES - Upload Accepted");
}

void ReportVerdict(UploadTest& test, int16_t percentage, const char* verdict) {
  ReportLine(test, test.upload_name);
  for (int k = 0; k <= LastEntry(test); ++k) {
    ReportLine(test, MemberLine(Mark(test, k), Entry(test, k).name, DuplicatePath(test, k)));
  }
  ReportLine(test, CountLine(test.duplicate_count, MemberCount(test)));
  ReportLine(test, PercentageLine(percentage));
  ReportLine(test, verdict);
}

void GiveVerdict(UploadTest& test) {
  if (test.duplicate_count == 0) {
    ReportNoDuplicates(test);
    return;
  }
  int16_t percentage = DuplicationPercentage(test.duplicate_count, MemberCount(test));
  bool declined = percentage >= test.decline_threshold;
  if (UploadMode(test)) {
    KillFile(kPassFileName);  // absent is fine
    if (declined) {
      WriteHostFile(test, kFailFileName, kFailClosing, percentage);
    } else {
      WriteHostFile(test, kPassFileName, kPassClosing, percentage);
    }
  }
  ReportVerdict(test, percentage, declined ? " Upload Declined." : " Upload Accepted");
  test.exit_status = declined ? kStatusDeclined : kStatusWithDuplicates;
}

}  // namespace

void ProduceResults(UploadTest& test) {
  ListOnScreen(test);
  if (test.delete_ads && test.advert_found) {
    ListForDeletion(test, kMarkAdvert, " Delete BBS Ads ACTIVE.");
  }
  if (test.delete_duplicates && test.duplicate_found) {
    ListForDeletion(test, kMarkDuplicate, " Delete Duplicate Members ACTIVE.");
    test.exit_status = kStatusWithDuplicates;
  }
  GiveVerdict(test);
  FlushReport(test);
}
