// The examination of the upload: its members, the ZIP archives nested in it,
// and the look-ups that mark each member.

#include "fatal.h"
#include "layout.h"
#include "nested.h"
#include "upload.h"

namespace {

constexpr int16_t kCrcPrefixLength = 8;

void ReadUploadMembers(UploadTest& test) {
  int16_t error = ReadMemberDirectory(test.upload_name, test.sharing, test.upload_name, test.table);
  // An upload that cannot be read must never pass as holding no duplicates.
  if (error != 0) FatalFileError(error, test.upload_name);
}

// Extracts the nested archive of entry j into KIVO.TMP and appends its members.
// Whatever stands under that name and is not fit (a link, a file, a directory
// in use) is left alone and a private directory made beside it instead; only
// when no directory can be made at all is the archive not processed, as the
// report line says.
void ExpandNestedArchive(UploadTest& test, int j) {
  MemberEntry& entry = test.table.entries[static_cast<size_t>(j)];
  DosWorkDirectory directory;
  bool made = DosOpenWorkDirectory(kTempDirectory, directory) == 0;
  if (!made) {
    ReportLine(test, std::string("Could not create ") + kTempDirectory);
    ReportLine(test, "ZIP " + entry.name + " within " + test.upload_name + " NOT Processed!");
  }
  entry.name = StripDirectoryPart(entry.name);
  if (!made) return;
  const std::string bare_name = entry.name;
  ExtractAndReadInner(directory, test.upload_name, bare_name, test.sharing,
                      "(" + bare_name + ") " + test.upload_name, test.table);
  if (DosCloseWorkDirectory(directory) != 0) {
    ReportLine(test, std::string("Could not delete ") + kTempDirectory);
    ReportLine(test, "Check config & subdir");
  }
}

// Entries appended while the loop runs are visited too.
void ExpandNestedArchives(UploadTest& test) {
  for (int j = 0; j <= LastEntry(test); ++j) {
    if (!EndsWithZip(test.table.entries[static_cast<size_t>(j)].name)) continue;
    if (LastEntry(test) >= kMaxMembers - 1) continue;  // the table is full
    ExpandNestedArchive(test, j);
  }
}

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

void ApplyAllowedList(UploadTest& test, int k) {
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

void LookUpMember(UploadTest& test, int k) {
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

void ExamineUpload(UploadTest& test) {
  ReadUploadMembers(test);
  ExpandNestedArchives(test);
  for (int k = 0; k <= LastEntry(test); ++k) LookUpMember(test, k);
}
