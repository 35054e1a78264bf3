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
// Of each archive label the newest entry that is not gone counts, and only
// when its keys are all in the index (its "C" line) and it was read whole
// (flag "-"): its members are then the records FIRST .. FIRST+COUNT-1.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "dbfiles.h"

// An archive label's run of records and what its file was when it was read.
struct ArchiveAsBuilt {
  int32_t first = 0;
  int32_t count = 0;
  int64_t size = 0;
  int64_t modified_ns = 0;
  uint64_t number = 0;  // the inode number
};

struct ArchivesAsBuilt {
  std::unordered_map<std::string, ArchiveAsBuilt> by_label;

  // The label's archive as it was indexed; nullptr when the catalog cannot
  // say (no entry, not committed, not read whole, no catalog believed).
  const ArchiveAsBuilt* Find(const std::string& label) const;
};

// Reads KIVO.CAT beside the database, whose record file is open (sharing:
// opened deny-none, else in compatibility mode). A catalog that is missing,
// cannot be read or is not believed gives no archive.
ArchivesAsBuilt ReadArchivesAsBuilt(const Database& database, bool sharing);

// Whether the file found now is the one the catalog describes: its length,
// modification time and inode number.
bool UnchangedSinceBuilt(const ArchiveAsBuilt& built, const DosFileIdentity& now);
