#include "backup.h"

#include <cstdint>
#include <vector>

#include "dosserv_safe.h"
#include "index.h"
#include "index_journal.h"
#include "writerlock.h"

namespace {

constexpr uint32_t kCopyChunkBytes = 1 << 20;

std::string BaseName(const std::string& name) {
  size_t separator = name.find_last_of("\\/");
  return separator == std::string::npos ? name : name.substr(separator + 1);
}

// Copies one file into folder under its own name; the failure names the file
// that failed.
FileFailure CopyInto(const std::string& name, const std::string& folder) {
  DosHandle in = kNoHandle, out = kNoHandle;
  int16_t error = DosOpen(name, DosAccess::kRead, DosShare::kDenyNone, in);
  if (error != 0) return FileFailure{error, name};
  const std::string target = folder + "\\" + BaseName(name);
  error = DosCreateReplacing(target, DosShare::kDenyNone, out);
  if (error != 0) {
    DosClose(in);
    return FileFailure{error, target};
  }
  std::vector<uint8_t> chunk(kCopyChunkBytes);
  FileFailure failure;
  for (uint64_t offset = 0;; offset += chunk.size()) {
    uint32_t got = 0, written = 0;
    error = DosReadAt(in, offset, chunk.data(), kCopyChunkBytes, got);
    if (error != 0) {
      failure = FileFailure{error, name};
      break;
    }
    if (got == 0) break;
    error = DosWrite(out, chunk.data(), got, written);
    if (error == 0 && written != got) error = kDosDiskFull;
    if (error != 0) {
      failure = FileFailure{error, target};
      break;
    }
  }
  DosClose(in);
  if (failure.error != 0) {
    DosClose(out);  // the temporary file goes; the target stays as it was
    return failure;
  }
  error = DosCloseReplacing(out);
  if (error != 0) return FileFailure{error, target};
  return FileFailure{};
}

// Takes the writer lock of an index and makes the repair the next writer
// would make. False with the result's failure or status set.
bool HoldAndRepair(const std::string& index_name, DosHandle& lock, BackupResult& result) {
  int16_t error = AcquireWriterLock(index_name, DosShare::kDenyNone, lock);
  if (error != 0) {
    result.failure = FileFailure{error, index_name};
    return false;
  }
  int16_t status = RepairIndex(index_name);
  if (status != kIndexOk) {
    result.index_status = status;
    result.index_name = index_name;
    return false;
  }
  return true;
}

}  // namespace

BackupResult BackupDatabase(const DatabaseNames& names, const std::string& folder) {
  BackupResult result;
  DosHandle main_lock = kNoHandle, advert_lock = kNoHandle;
  bool adverts = DatabaseFilePresent(names.adverts);
  // In the order testers take them for their look-ups (the advert index
  // first): taken the other way round, each would wait for the other.
  bool held = (!adverts || HoldAndRepair(names.adverts, advert_lock, result)) &&
              HoldAndRepair(names.index, main_lock, result);
  if (held) {
    std::vector<std::string> files = {names.index, names.records, names.paths};
    if (adverts) files.push_back(names.adverts);
    if (DatabaseFilePresent(names.allowed)) files.push_back(names.allowed);
    for (const std::string& name : files) {
      result.failure = CopyInto(name, folder);
      if (result.failure.error != 0) break;
      result.copied.push_back(BaseName(name));
    }
  }
  ReleaseWriterLock(advert_lock);
  ReleaseWriterLock(main_lock);
  return result;
}
