// The archives as they were indexed, from the archive catalog KIVO.CAT: what
// spares the area report the central directory of an archive that has not
// changed since, where it needs none of its entries' sizes.
//
// The catalog is the builder's and the update's (catalog.h): the report reads
// it shared, as it stands, while it holds the readers' lock of the index (so
// that it says what the records say), never takes its lock (theirs, held for a
// whole run) and never writes it; a last line cut short is left out. It is
// believed as the update believes it: beside the KIVO.DAT whose inode number
// its first line names, every line read cleanly, naming no record that
// KIVO.DAT does not hold. Without a catalog believed (a database the DOS
// programs made, or one whose catalog was lost) the report reads every
// archive, as it always can.
//
// An entry describes an archive as it was read only when its keys are all in
// the index (its "C" line), it was read whole (flag "-") and it is not gone:
// its members were then the records FIRST .. FIRST+COUNT-1.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "catalog.h"
#include "dbfiles.h"

struct ArchivesAsBuilt {
  Catalog catalog;
  // The entries that describe an archive as it was read, by their first
  // record.
  std::vector<std::pair<int32_t, const CatalogEntry*>> by_first;

  // The entry of label whose records begin with record first; nullptr when
  // there is none.
  const CatalogEntry* Find(const std::string& label, int32_t first) const;
};

// Reads KIVO.CAT beside the database, whose record file is open (sharing:
// opened deny-none, else in compatibility mode). A catalog that is missing,
// cannot be read or is not believed gives no archive.
ArchivesAsBuilt ReadArchivesAsBuilt(const Database& database, bool sharing);

// Whether the file found now is the one the entry describes: its length,
// modification time and inode number.
bool UnchangedSinceBuilt(const CatalogEntry& built, const DosFileIdentity& now);
