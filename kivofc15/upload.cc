/*
 * Text is gathered in memory as CR LF lines and reaches a file as one block per write, at its end.
 * Report lines collect in the test state until FlushReport sends them; other callers open a file,
 * pass it to AppendBlock or AppendLine, and finish with CloseFile. Open and write errors go to the
 * fatal reporters.
 */
#include "upload.h"

#include "dosserv_safe.h"
#include "fatal.h"
#include "textfile.h"

const char kMarkNone[] = "";
const char kMarkDuplicate[] = "Dup";
const char kMarkAdvert[] = "Ad";

// With three entries next_free is 3 and the result 2; an empty table gives -1, so loops up to and
// including it run zero times.
int32_t LastEntry(const UploadTest& test) { return test.table.next_free - 1; }

bool UploadMode(const UploadTest& test) { return test.mode == "UPLOAD"; }

DosShare SharingMode(bool sharing) { return sharing ? DosShare::kDenyNone : DosShare::kCompat; }

namespace {

// Testers on other nodes append to the same files: every write lands at the
// end as the file stands then, in one step with it.
DosHandle AppendingAtEnd(DosHandle handle, const std::string& name) {
  int16_t error = DosAppendAtEnd(handle);
  if (error != 0) FatalFileError(error, name);
  return handle;
}

}  // namespace

DosHandle OpenForAppending(const std::string& name, bool sharing) {
  DosHandle handle = kNoHandle;
  int16_t error = DosOpenOrCreate(name, DosAccess::kReadWrite, SharingMode(sharing), handle);
  if (error != 0) FatalFileError(error, name);
  return AppendingAtEnd(handle, name);
}

DosHandle OpenForAppendingUnlinked(const std::string& name, bool sharing) {
  DosHandle handle = kNoHandle;
  int16_t error = DosOpenUnlinked(name, DosAccess::kReadWrite, SharingMode(sharing), handle);
  // Tested before the general check, which would report this code as an ordinary file error.
  if (error == kDosLinkRefused) FatalError(kLinkRefusedText, name);
  if (error != 0) FatalFileError(error, name);
  return AppendingAtEnd(handle, name);
}

void AddLine(std::string& block, const std::string& text) { block += TextSafe(text) + "\r\n"; }

void AppendBlock(DosHandle handle, const std::string& block, const std::string& name) {
  if (block.empty()) return;
  uint32_t written = 0;
  int16_t error = DosWrite(handle, block.data(), static_cast<uint32_t>(block.size()), written);
  // A short write can come back without an error code, so the byte count decides too.
  if (error == 0 && written != block.size()) error = kDosDiskFull;
  if (error != 0) FatalFileError(error, name);
}

void AppendLine(DosHandle handle, const std::string& text, const std::string& name) {
  std::string line;
  AddLine(line, text);
  AppendBlock(handle, line, name);
}

void ReportLine(UploadTest& test, const std::string& text) { AddLine(test.report_block, text); }

void FlushReport(UploadTest& test) {
  // Without an open report the lines stay in the block, since the clearing below is not reached.
  if (test.report == kNoHandle) return;
  AppendBlock(test.report, test.report_block, test.report_name);
  test.report_block.clear();
}

void CloseFile(DosHandle& handle) {
  if (handle != kNoHandle) DosClose(handle);
  // The caller's own handle is reset, so closing it twice does nothing.
  handle = kNoHandle;
}
