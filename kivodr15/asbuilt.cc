/*
 * Loads the archive catalog, checks it against the open record file and sorts pointers to its
 * usable entries by first record. Find searches that order. The pointers lead into the catalog
 * held in the same struct, so its entries must stay in place while by_first is used.
 */
#include "asbuilt.h"

#include <algorithm>

#include "dosserv_safe.h"

const CatalogEntry* ArchivesAsBuilt::Find(const std::string& label, int32_t first) const {
  // Relies on by_first ascending; entries may share a first record, so the label decides among
  // them.
  auto at = std::lower_bound(by_first.begin(), by_first.end(), first,
                             [](const auto& entry, int32_t key) { return entry.first < key; });
  for (; at != by_first.end() && at->first == first; ++at) {
    if (at->second->label == label) return at->second;
  }
  return nullptr;
}

namespace {

// The catalog of the records open in database when it is believed.
bool ReadBelievedCatalog(const Database& database, bool sharing, Catalog& catalog) {
  uint64_t records_number = 0;
  int64_t records_size = 0;
  if (DosFileNumber(database.files.records, records_number) != 0 ||
      DosFileSize(database.files.records, records_size) != 0) {
    return false;
  }
  DosHandle handle = kNoHandle;
  if (DosOpen(database.names.catalog, DosAccess::kRead,
              sharing ? DosShare::kDenyNone : DosShare::kCompat, handle) != 0) {
    return false;
  }
  catalog = ReadCatalog(handle, records_number);
  DosClose(handle);
  // The division rounds down, so a partial record at the end of the file does not count.
  return catalog.believed &&
         !CatalogNamesMissingRecords(catalog, static_cast<int32_t>(records_size / kRecordSize));
}

}  // namespace

ArchivesAsBuilt ReadArchivesAsBuilt(const Database& database, bool sharing) {
  ArchivesAsBuilt built;
  if (!ReadBelievedCatalog(database, sharing, built.catalog)) {
    // The catalog is filled before it is judged, so a rejected one is emptied here.
    built.catalog = Catalog();
    return built;
  }
  for (const auto& [id, entry] : built.catalog.entries) {
    if (entry.kind == CatalogKind::kArchive && entry.committed && entry.read_whole && !entry.gone) {
      built.by_first.emplace_back(entry.first, &entry);
    }
  }
  // The entries come by id, which the builder gives in record order.
  std::stable_sort(built.by_first.begin(), built.by_first.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return built;
}

// One difference is enough: equal size and number with another modified_ns gives false.
bool UnchangedSinceBuilt(const CatalogEntry& built, const DosFileIdentity& now) {
  return built.size == now.size && built.modified_ns == now.modified_ns &&
         built.number == now.number;
}
