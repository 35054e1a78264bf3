// The builder's work on one archive, which the full build and the update share:
// its member directory read into the member table, its nested archives
// expanded, its members indexed (records and labels first, then keys), each
// step with its phase word on the builder's screen. The archive catalog is told
// of the archive before its records are written and again once its keys are
// in, so that a run stopped anywhere leaves the next update a catalog it can
// believe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "buildrun.h"
#include "buildscreen.h"
#include "catalogfile.h"
#include "config.h"
#include "dbfiles.h"
#include "records.h"
#include "zipdir.h"

// A member of the table whose record and label are gathered: its key waits
// until they are written.
struct PendingKey {
  int32_t record_number = 0;
  int64_t labels_end = 0;  // the length of KIVO.PTH once its label is there
};

struct Builder {
  BuildCounters counters;
  Configuration config;
  Database database;
  CatalogFile catalog;
  bool names_formed = false;
  // The update shares the database with the testers: it takes the writer lock
  // archive by archive, and an archive it cannot read is passed over.
  bool updating = false;
  // The database files this run created, which a path list that is too long
  // takes away again: a database that was there before stays as it was.
  std::vector<std::string> created;
  MemberTable table;
  int32_t last_entry = -1;
  // An archive's records and labels are gathered and written in one write to
  // each file, before any of its keys is inserted.
  RecordAppends appends;
  std::vector<PendingKey> pending;  // by entry number
  bool nested_examined = true;      // every nested archive of this one was read
  // Catalog entries whose keys are in but wait in memory, with the flush
  // count when the last of them went in: committed once a flush has followed.
  std::vector<std::pair<int64_t, uint64_t>> unflushed;
  bool writes_back = false;  // the index's nodes wait in memory (IndexWriteBack)
};

extern Builder builder;

// The full build's index nodes wait in memory (IndexWriteBack): an archive's
// catalog entry is committed only once a flush has put its keys in the file.
// Flushes now, an index failure when it fails, and commits what it covers.
void FlushIndex();

// Before a stop for another reason (a file error, a polite signal): the keys
// of the archives indexed so far go to the file, as far as they can.
void FlushBeforeStop();

// The end of a complete run, and of one an index failure stopped.
[[noreturn]] void NormalEnd(const RunFailure& failure = {});

[[noreturn]] void IndexFailure(int16_t status);

// Reads the archive's member directory into the (emptied) member table. False
// when the archive cannot be read: the full build stops on it, the update
// notes it and passes it over.
bool ReadArchiveMembers(const std::string& archive);

// The nested pass over the table's entries.
void ExpandNestedMembers(const std::string& outer);

// What an archive of a download folder is when it is read.
struct FoundArchive {
  std::string name;  // the folder's prefix + the found name: the records' label
  std::string date;  // MMDDYY of its directory entry
  DosFileIdentity identity;
};

// Begins listing the archives ("*.ZIP") of the path-list lines prefixes[first]
// to prefixes[first + count - 1] (as far as there are any) in the background
// (DosStartListingFolders).
void StartListingArchives(const std::vector<std::string>& prefixes, size_t first, size_t count);

// An archive of a folder listing (DosListFolders) under prefix.
FoundArchive FoundArchiveOf(const std::string& prefix, const DosFoundFile& file);

// The indexing phase: one record, one label and one key per member with a CRC,
// the catalog entry written before the records and committed once the keys
// are in. The keys inserted are counted in keys_added. Empties the table.
void IndexMemberTable(const FoundArchive& archive, int64_t& keys_added);
