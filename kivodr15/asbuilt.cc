#include "asbuilt.h"

#include "catalog.h"
#include "dosserv_safe.h"

const ArchiveAsBuilt* ArchivesAsBuilt::Find(const std::string& label) const {
  auto found = by_label.find(label);
  return found == by_label.end() ? nullptr : &found->second;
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
  return catalog.believed &&
         !CatalogNamesMissingRecords(catalog, static_cast<int32_t>(records_size / kRecordSize));
}

}  // namespace

ArchivesAsBuilt ReadArchivesAsBuilt(const Database& database, bool sharing) {
  ArchivesAsBuilt built;
  Catalog catalog;
  if (!ReadBelievedCatalog(database, sharing, catalog)) return built;
  // The newest entry of each label counts: by id, the later ones replace it.
  std::unordered_map<std::string, const CatalogEntry*> newest;
  for (const auto& [id, entry] : catalog.entries) {
    if (entry.kind == CatalogKind::kArchive && !entry.gone) newest[entry.label] = &entry;
  }
  for (const auto& [label, entry] : newest) {
    if (!entry->committed || !entry->read_whole) continue;
    built.by_label.emplace(label, ArchiveAsBuilt{entry->first, entry->count, entry->size,
                                                 entry->modified_ns, entry->number});
  }
  return built;
}

bool UnchangedSinceBuilt(const ArchiveAsBuilt& built, const DosFileIdentity& now) {
  return built.size == now.size && built.modified_ns == now.modified_ns &&
         built.number == now.number;
}
