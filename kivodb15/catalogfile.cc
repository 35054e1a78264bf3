#include "catalogfile.h"

#include "dosserv_safe.h"
#include "fatal.h"

namespace {

const char kUpdateRunning[] = "Database update already running";

[[noreturn]] void CatalogFailure(const CatalogFile& file, int16_t error) {
  if (error == kDosLinkRefused) FatalError(kLinkRefusedText, file.name);
  FatalError(DosErrorName(error), file.name, DosHostReason());
}

uint64_t RecordsFileNumber(const Database& database) {
  uint64_t number = 0;
  int16_t error = DosFileNumber(database.files.records, number);
  if (error != 0) FatalError(DosErrorName(error), database.names.records, DosHostReason());
  return number;
}

int16_t WriteWhole(DosHandle handle, const std::string& text) {
  uint32_t written = 0;
  int16_t error = DosWrite(handle, text.data(), static_cast<uint32_t>(text.size()), written);
  if (error == 0 && written != text.size()) return kDosDiskFull;
  return error;
}

void WriteAll(CatalogFile& file, const std::string& text) {
  if (int16_t error = WriteWhole(file.handle, text); error != 0) CatalogFailure(file, error);
}

// Opens the catalog for appends, never through a link, and takes its lock
// without waiting: 0, or kDosAccessDenied when another run holds it.
int16_t OpenForAppends(CatalogFile& file) {
  int16_t error =
      DosOpenUnlinked(file.name, DosAccess::kReadWrite, DosShare::kDenyNone, file.handle);
  if (error == 0) error = DosAppendAtEnd(file.handle);
  if (error != 0) CatalogFailure(file, error);
  error = DosLockWriter(file.handle, 0);
  return error == kDosLockUnenforced ? 0 : error;
}

}  // namespace

int32_t RecordCount(const Database& database) {
  int64_t size = 0;
  int16_t error = DosFileSize(database.files.records, size);
  if (error != 0) FatalError(DosErrorName(error), database.names.records, DosHostReason());
  return static_cast<int32_t>(size / kRecordSize);
}

void OpenCatalog(CatalogFile& file, const Database& database) {
  file.name = database.names.catalog;
  int16_t error = OpenForAppends(file);
  if (error == kDosAccessDenied) FatalError(kUpdateRunning, file.name);
  if (error != 0) CatalogFailure(file, error);
}

void LoadCatalog(CatalogFile& file, const Database& database) {
  uint64_t records_number = RecordsFileNumber(database);
  int64_t size = 0;
  if (DosFileSize(file.handle, size) == 0 && size == 0) {
    file.catalog = Catalog{};
    file.catalog.records_number = records_number;
    file.catalog.believed = true;
    WriteAll(file, CatalogHeaderLine(records_number));
    return;
  }
  file.catalog = ReadCatalog(file.handle, records_number);
  // A KIVO.DAT put back from a backup over the file that was there keeps its
  // inode number: a catalog that names records it does not hold is newer.
  if (file.catalog.believed && CatalogNamesMissingRecords(file.catalog, RecordCount(database))) {
    file.catalog.believed = false;
    file.catalog.doubt = "it names records that KIVO.DAT does not hold";
  }
  if (file.catalog.believed) {
    if (!file.keep_entries) file.catalog.entries.clear();
    return;
  }
  WriteErrorLine("Archive catalog not used (" + file.catalog.doubt +
                     "), the database is compared with the archives",
                 file.name);
  file.catalog = Catalog{};
  file.catalog.records_number = records_number;
  file.catalog.believed = true;
  RewriteCatalog(file);
}

namespace {

// The catalog in memory follows the lines: every entry, or only the next id.
void Follow(CatalogFile& file, const std::string& lines) {
  if (file.keep_entries) {
    ApplyCatalogLines(file.catalog, lines);
    return;
  }
  Catalog one;
  one.next_id = file.catalog.next_id;
  ApplyCatalogLines(one, lines);
  file.catalog.next_id = one.next_id;
}

}  // namespace

void AppendCatalogLine(CatalogFile& file, const std::string& line) {
  file.lines_appended += 1;
  WriteAll(file, file.waiting + line);
  file.waiting.clear();
  Follow(file, line);
}

void DeferCatalogLine(CatalogFile& file, const std::string& line) {
  file.lines_appended += 1;
  file.waiting += line;
  Follow(file, line);
}

void FlushCatalogLines(CatalogFile& file) {
  if (file.waiting.empty()) return;
  WriteAll(file, file.waiting);
  file.waiting.clear();
}

void RewriteCatalog(CatalogFile& file) {
  FlushCatalogLines(file);
  DosHandle out = kNoHandle;
  int16_t error = DosCreateReplacing(file.name, DosShare::kDenyNone, out);
  if (error != 0) CatalogFailure(file, error);
  error = WriteWhole(out, CatalogText(file.catalog));
  if (error != 0) {
    DosClose(out);  // the temporary file goes, the catalog stays as it was
    CatalogFailure(file, error);
  }
  error = DosCloseReplacing(out);
  if (error != 0) CatalogFailure(file, error);
  file.catalog.lines = CatalogTextLines(file.catalog);
  // The lock stays on the old file, held until the run ends; the lines of the
  // rest of the run go to the new one.
  DosHandle held = file.handle;
  OpenForAppends(file);
  DosUnlockWriter(held);
  DosClose(held);
}

void CloseCatalog(CatalogFile& file) {
  if (file.handle == kNoHandle) return;
  FlushCatalogLines(file);
  DosUnlockWriter(file.handle);
  DosClose(file.handle);
  file.handle = kNoHandle;
}
