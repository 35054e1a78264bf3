// The archive catalog KIVO.CAT as the builder and the update keep it: opened
// once per run (never through a link), held by one of them at a time, read at
// the start, and told each change by a line appended whole.
#pragma once

#include <string>

#include "catalog.h"
#include "dbfiles.h"

struct CatalogFile {
  std::string name;
  DosHandle handle = kNoHandle;
  Catalog catalog;
  // Lines that may wait for the next append (a "C" line: without it the next
  // update only does again what this one did).
  std::string waiting;
  int64_t lines_appended = 0;  // this run's
  // The update keeps every entry in memory; a build needs only the next id,
  // and leaves its tens of thousands of entries in the file (its memory stays
  // that of the index's node cache).
  bool keep_entries = true;
};

// Opens the catalog beside the database (creating it when absent) and takes
// its lock: one builder or update at a time. A failure is fatal: "Database
// update already running" when another holds it.
void OpenCatalog(CatalogFile& file, const Database& database);

// Reads what it says of the KIVO.DAT open in database (keeping its entries in
// memory only when keep_entries is set); a catalog that is not
// believed (another KIVO.DAT's, damaged) is started anew, with a line on
// standard error, and everything in KIVO.DAT is then compared once.
void LoadCatalog(CatalogFile& file, const Database& database);

// Appends line (with any waiting lines before it) in one write; fatal on a
// failure. The catalog in memory follows.
void AppendCatalogLine(CatalogFile& file, const std::string& line);

// Keeps line until the next append.
void DeferCatalogLine(CatalogFile& file, const std::string& line);

// Writes what waits.
void FlushCatalogLines(CatalogFile& file);

// Writes the catalog anew from memory (a temporary file renamed over it), so
// that it holds one line or two per entry however long it has been kept.
void RewriteCatalog(CatalogFile& file);

void CloseCatalog(CatalogFile& file);

// The whole records KIVO.DAT holds now; fatal when its length cannot be had.
int32_t RecordCount(const Database& database);
