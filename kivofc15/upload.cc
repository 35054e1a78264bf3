#include "upload.h"

#include "dosserv_safe.h"
#include "fatal.h"
#include "textfile.h"

const char kMarkNone[] = "";
const char kMarkDuplicate[] = "Dup";
const char kMarkAdvert[] = "Ad";

int32_t LastEntry(const UploadTest& test) { return test.table.next_free - 1; }

bool UploadMode(const UploadTest& test) { return test.mode == "UPLOAD"; }

DosShare SharingMode(bool sharing) { return sharing ? DosShare::kDenyNone : DosShare::kCompat; }

DosHandle OpenForAppending(const std::string& name, bool sharing) {
  DosHandle handle = kNoHandle;
  int16_t error = DosOpenOrCreate(name, DosAccess::kReadWrite, SharingMode(sharing), handle);
  if (error != 0) FatalFileError(error, name);
  return handle;
}

DosHandle OpenForAppendingUnlinked(const std::string& name, bool sharing) {
  DosHandle handle = kNoHandle;
  int16_t error = DosOpenUnlinked(name, DosAccess::kReadWrite, SharingMode(sharing), handle);
  if (error == kDosLinkRefused) FatalError(kLinkRefusedText, name);
  if (error != 0) FatalFileError(error, name);
  return handle;
}

void AppendLine(DosHandle handle, const std::string& text, const std::string& name) {
  // Each line goes to the end as the file stands now: testers on other nodes
  // may append to the same report between two lines of this one.
  int64_t end = 0;
  int16_t error = DosSeek(handle, 0, 2, end);
  if (error == 0) error = TextWriteLine(handle, TextSafe(text));
  if (error != 0) FatalFileError(error, name);
}

void ReportLine(UploadTest& test, const std::string& text) {
  AppendLine(test.report, text, test.report_name);
}

void CloseFile(DosHandle& handle) {
  if (handle != kNoHandle) DosClose(handle);
  handle = kNoHandle;
}
