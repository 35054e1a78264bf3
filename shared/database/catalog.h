// KIVO.CAT, the archive catalog: what the builder and the update know of every
// archive they indexed (its length, modification time and inode number, and
// the run of records its members got) and of the uploads the testers recorded,
// so that an update reads again only what changed. KIVO.NDX, KIVO.DAT and
// KIVO.PTH stay exactly as the DOS programs write them; this file is the
// suite's own, and a database without it is brought in line once by comparing
// what the archives hold with the records.
//
// A text file of lines, each written whole by one append, so that a program
// killed at any point leaves whole lines behind it (a last line without its
// end is ignored):
//
//   KIVO.CAT 1 NUMBER        the first line: the inode number of the KIVO.DAT
//                            it describes (a catalog beside another KIVO.DAT,
//                            one rebuilt since, is not believed)
//   A ID FIRST COUNT SIZE MTIME INODE FLAG LABEL
//                            entry ID: the archive LABEL's records FIRST ..
//                            FIRST+COUNT-1 are about to be written, then its
//                            keys inserted; FLAG "-", or "I" when it was not
//                            read whole (the next update reads it again)
//   C ID                     the keys of entry ID are all in the index, on the
//                            file
//   U ID FIRST COUNT LABEL   entry ID: records a tester wrote for the upload
//                            LABEL
//   D ID                     entry ID is gone: its keys are out of the index;
//                            its records are dead (never taken over again),
//                            and the entry is dropped once a "W" passes them
//   W COUNT                  records 1 .. COUNT are all accounted for: the next
//                            update looks for testers' records after them only
//
// An "A" without its "C" is an archive whose indexing was cut short: the next
// update takes its keys out again and indexes it anew. Labels are the record
// labels themselves (nested archives' members carry their outer archive's
// label inside theirs).
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "dosserv.h"

extern const char kCatalogName[];  // "KIVO.CAT"

enum class CatalogKind : uint8_t {
  kArchive,  // an archive of a download folder, indexed by the builder or an update
  kUpload,   // an upload recorded by a tester
};

struct CatalogEntry {
  CatalogKind kind = CatalogKind::kArchive;
  int64_t id = 0;     // its number in the catalog, never used twice
  int32_t first = 0;  // its first record
  int32_t count = 0;  // its records
  // For an archive: the identity it had when it was read (the device number
  // is never kept).
  int64_t size = 0;
  int64_t modified_ns = 0;
  uint64_t number = 0;
  bool read_whole = true;
  bool committed = false;  // "C" seen: every key in (uploads are always)
  bool gone = false;       // "D" seen: its keys are out, its records dead
  std::string label;
};

// The entries of a catalog by id, in the order of their ids, which is the
// order their lines come in: one after another in memory (a catalog of tens
// of thousands of archives is read, walked and looked at in milliseconds), and
// an entry stays where it is while others are added after it.
class CatalogEntries {
 public:
  using Item = std::pair<int64_t, CatalogEntry>;
  using iterator = std::deque<Item>::iterator;
  using const_iterator = std::deque<Item>::const_iterator;

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  void clear() { items_.clear(); }

  // The entry of id, or end().
  iterator find(int64_t id);
  const_iterator find(int64_t id) const;
  // The entry of id, made empty when there is none.
  CatalogEntry& operator[](int64_t id);
  // Sets the entry of id: a new id after the last one goes at the end (the
  // common case: nothing moves).
  CatalogEntry& Put(int64_t id, CatalogEntry entry);

 private:
  iterator FirstFrom(int64_t id);  // the first entry of id or above
  std::deque<Item> items_;
};

// What a catalog file says, once read.
struct Catalog {
  bool present = false;   // the file was there
  bool believed = false;  // it describes this KIVO.DAT and reads cleanly
  std::string doubt;      // why it is not believed, when it is there
  uint64_t records_number = 0;
  int32_t accounted = 0;  // the last "W"
  int64_t lines = 0;      // the lines after the first, in the file and applied since
  CatalogEntries entries;
  int64_t next_id = 1;
};

// Reads the catalog open on handle (from its start); records_number is the
// inode number of the KIVO.DAT beside it.
Catalog ReadCatalog(DosHandle handle, uint64_t records_number);

// Whether the catalog names records beyond the first records of KIVO.DAT
// (only an entry without its commit may name records not yet written): a
// KIVO.DAT put back from a backup over the file that was there keeps its inode
// number, and a catalog that names records it does not hold is newer than it.
bool CatalogNamesMissingRecords(const Catalog& catalog, int32_t records);

// The lines, each ending in "\n".
std::string CatalogHeaderLine(uint64_t records_number);
std::string ArchiveLine(const CatalogEntry& entry);
std::string CommitLine(int64_t id);
std::string UploadLine(const CatalogEntry& entry);
std::string GoneLine(int64_t id);
std::string AccountedLine(int32_t count);

// The whole catalog written anew from what it holds: the header, every entry
// (an archive's "A" with its "C" when committed) and the "W" line.
std::string CatalogText(const Catalog& catalog);

// The lines after the first that CatalogText would give.
int64_t CatalogTextLines(const Catalog& catalog);

// Applies lines (each ending in "\n") as ReadCatalog would, to keep a catalog
// in memory in step with the lines appended to its file.
void ApplyCatalogLines(Catalog& catalog, const std::string& lines);
