// The examination of the upload: its members, the ZIP archives nested in it,
// and the look-ups that mark each member. Every member must be looked at: an
// upload the tester cannot read whole is never taken for one without
// duplicates.

#include "fatal.h"
#include "layout.h"
#include "nested.h"
#include "textfile.h"
#include "upload.h"
#include "writerlock.h"

namespace {

constexpr int16_t kCrcPrefixLength = 8;

// The report's line for an archive the tester could not look into, and the
// line on standard error that says why.
void ReportNotProcessed(UploadTest& test, const std::string& report_line, const std::string& why,
                        const std::string& name) {
  ReportLine(test, report_line);
  WriteErrorLine(why, TextSafe(name));
}

bool ReadUploadMembers(UploadTest& test) {
  DirectoryReading reading =
      ReadMemberDirectory(test.upload.name, test.sharing, test.upload_name, test.table);
  // An upload that cannot be read must never pass as holding no duplicates.
  if (reading.error != 0) FatalFileError(reading.error, test.upload_name);
  test.outer_entries = test.table.next_free;
  const std::string not_processed = "ZIP " + test.upload_name + " NOT Processed!";
  if (!reading.zip) {
    ReportNotProcessed(test, not_processed, "Not a ZIP archive", test.upload_name);
    return false;
  }
  if (test.table.overflowed) {
    ReportNotProcessed(test, not_processed, "More members than the tester can hold",
                       test.upload_name);
    return false;
  }
  if (!reading.complete) {
    ReportNotProcessed(test, not_processed, "Damaged archive, not every member could be read",
                       test.upload_name);
    return false;
  }
  return true;
}

// Extracts every nested archive into KIVO.TMP (or a private directory beside
// it, when whatever stands under that name is not fit) and appends its members.
// False when one of them could not be examined.
bool ExpandNestedArchives(UploadTest& test) {
  NestedPassHooks hooks;
  hooks.no_directory = [&test](const std::string&) {
    ReportLine(test, std::string("Could not create ") + kTempDirectory);
  };
  hooks.not_removed = [&test] {
    ReportLine(test, std::string("Could not delete ") + kTempDirectory);
    ReportLine(test, "Check config & subdir");
  };
  NestedPassResult result =
      ExpandNestedArchives(test.table, test.upload.name, test.upload_name, test.sharing, hooks);
  for (const std::string& name : result.not_examined) {
    ReportNotProcessed(test, "ZIP " + name + " within " + test.upload_name + " NOT Processed!",
                       "Nested archive " + TextSafe(name) + " not extracted", test.upload_name);
  }
  return result.not_examined.empty();
}

// A member whose CRC the archive does not give (AES encryption stores none)
// cannot be looked up: the upload was not looked at whole.
bool EveryMemberHasItsCrc(UploadTest& test) {
  for (int32_t k = 0; k <= LastEntry(test); ++k) {
    const MemberEntry& entry = test.table.entries[static_cast<size_t>(k)];
    if (entry.crc_known) continue;
    ReportNotProcessed(test, "ZIP " + test.upload_name + " NOT Processed!",
                       "Member " + TextSafe(entry.name) + " gives no CRC to look up",
                       test.upload_name);
    return false;
  }
  return true;
}

// The look-ups wait for a writer's operation to end and keep writers out while
// they run: a descent that read a parent before another node's split and its
// child after it would miss the keys that moved to the new node, and a node
// read while it is written may be torn. Both indexes at once: on a network
// file system the files then catch up with the server once. False when a wait
// ran out.
bool KeepWritersOut(UploadTest& test) {
  SystemIndex& adverts = test.adverts;
  SystemIndex& index = test.database.index;
  DosHandle refused = kNoHandle;
  int16_t error = DosLockAgainstWriters(
      {IndexFileHandle(adverts.work), IndexFileHandle(index.work)}, kWriterLockSeconds, refused);
  if (error == 0) {
    // The look-ups read both indexes and the records and labels of what they
    // find: on a network file system they ask their server all at once.
    const DatabaseFiles& files = test.database.files;
    DosCatchUp(
        {IndexFileHandle(adverts.work), IndexFileHandle(index.work), files.records, files.paths});
    return true;
  }
  WriteErrorLine(kWriterLockTimeout,
                 refused == IndexFileHandle(adverts.work) ? adverts.name : index.name);
  return false;
}

void LetWritersIn(SystemIndex& index) { DosUnlockAgainstWriters(IndexFileHandle(index.work)); }

// Yes when the CRC text is a key prefix of the index; data receives the first
// such key's data. Every status but 0 counts as absent. Another node's tester
// may have split the root since the index was opened: the look-up starts from
// the root the file names now.
bool FoundInIndex(const std::string& crc_text, IndexWorkArea& work, int32_t& data) {
  std::string key = crc_text;
  key.resize(static_cast<size_t>(kIndexKeyLength), ' ');
  int16_t status = 0;
  IndexRefreshRoot(work, status);
  if (status != 0) return false;
  IndexFindPrefix(kCrcPrefixLength, key, work, data, status);
  return status == 0;
}

void ApplyAllowedList(UploadTest& test, int32_t k) {
  const MemberEntry& entry = test.table.entries[static_cast<size_t>(k)];
  std::string& mark = test.marks[static_cast<size_t>(k)];
  for (const std::string& allowed : test.allowed) {
    if (mark != kMarkDuplicate) return;
    if (AllowedEntryMatches(allowed, entry.crc_text, entry.name)) {
      mark = kMarkNone;
      --test.duplicate_count;
    }
  }
}

void LookUpMember(UploadTest& test, int32_t k) {
  const MemberEntry& entry = test.table.entries[static_cast<size_t>(k)];
  int32_t data = 0;
  if (FoundInIndex(entry.crc_text, test.adverts.work, data)) {
    test.marks[static_cast<size_t>(k)] = kMarkAdvert;
    test.advert_found = true;
    return;
  }
  if (FoundInIndex(entry.crc_text, test.database.index.work, data)) {
    MemberRecord record;
    std::string label;
    // A damaged record gives what could be read of its label.
    ReadMemberRecord(test.database.files, data, record, label);
    test.duplicate_paths[static_cast<size_t>(k)] = label;
    test.marks[static_cast<size_t>(k)] = kMarkDuplicate;
    ++test.duplicate_count;
    test.duplicate_found = true;
  }
  if (test.allowed_present) ApplyAllowedList(test, k);
}

}  // namespace

bool ExamineUpload(UploadTest& test) {
  if (!ReadUploadMembers(test) || !ExpandNestedArchives(test) || !EveryMemberHasItsCrc(test))
    return false;
  test.marks.assign(static_cast<size_t>(test.table.next_free), kMarkNone);
  test.duplicate_paths.assign(static_cast<size_t>(test.table.next_free), std::string());
  if (!KeepWritersOut(test)) return false;
  for (int32_t k = 0; k <= LastEntry(test); ++k) LookUpMember(test, k);
  LetWritersIn(test.database.index);
  LetWritersIn(test.adverts);
  return true;
}
