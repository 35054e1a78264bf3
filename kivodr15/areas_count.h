// The area report's figures: where the duplicates of a file area are, and
// what a clean-up frees. Worked out from the archives as the database records
// them and as their central directories show them now; nothing is extracted.
//
// The counting rules:
// - A member is an indexed member that stands (standing.h); one counted twice
//   in the database (an archive indexed twice) is one member. Members of a
//   nested archive are members of the outer archive, beside the nested
//   archive's own entry.
// - A member has a copy when another member anywhere (another entry of its own
//   archive included) has its CRC. Of each CRC the member in the archive that
//   is kept first (below) is the one that stays; the others are redundant
//   copies, and removing them is what removing every duplicated member frees.
// - Bytes are the central directory's: an entry's compressed size (what it
//   takes in its archive) and its uncompressed size. The members of a nested
//   archive have no bytes of their own: the nested archive's entry counts with
//   the copies when the entry itself has a copy, or when every member of it
//   does (likewise with the redundant copies).
// - An archive is wholly redundant when every member of it has a copy in
//   another archive that stays, so that deleting it loses no member. A nested
//   archive of it is covered by a copy of itself, or by copies of all its
//   members. An archive whose directory holds data the database does not know
//   (an entry added since, one without a CRC, a directory the reader could not
//   take whole) is never wholly redundant. Archives are weighed from the one
//   kept last to the one kept first: the folders in the path list's order,
//   the recorded uploads after them, and within a group the names in byte
//   order. So of two archives that are copies of each other the one in the
//   earlier folder, or with the smaller name, stays.
// - Members of an archive that is gone or has changed are counted apart, and
//   are never anybody's copy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "standing.h"

// An archive of the database, as the report meets it.
struct ArchiveSeen {
  std::string name;  // as it is shown: the host file it names
  size_t group = 0;  // its folder of the path list, or the recorded uploads
  ArchiveOnDisk disk;
  std::vector<RecordedMember> members;
  std::vector<std::string> nested_names;  // the bare names RecordedMember::nested counts in
};

struct ByteCount {
  uint64_t compressed = 0;
  uint64_t uncompressed = 0;
};

// The figures of one folder, of the recorded uploads, or of the whole area.
struct GroupFigures {
  std::string name;      // the path list line as written (empty for the uploads)
  bool uploads = false;  // the recorded uploads: archives in no folder of the list
  int64_t archives = 0;  // archives that are there
  int64_t members = 0;
  int64_t members_with_copy = 0;
  ByteCount copy_bytes;
  int64_t redundant_members = 0;  // copies beyond the one that stays
  ByteCount reclaimable;          // what removing the redundant copies frees
  int64_t redundant_archives = 0;
  uint64_t redundant_archive_bytes = 0;  // the sizes of the wholly redundant archives
  int64_t gone_archives = 0;
  int64_t gone_members = 0;
  int64_t changed_archives = 0;  // there, but not holding every member as recorded
  int64_t changed_members = 0;
};

struct RedundantArchive {
  std::string name;
  size_t group = 0;
  uint64_t size = 0;
  int64_t members = 0;
  // Where the copies that stay are: one archive that holds them all (its
  // name), else the groups that hold them, in the report's group order (one
  // when a single folder does).
  std::string copies_archive;
  std::vector<size_t> copies_groups;
};

struct AreaReport {
  std::vector<GroupFigures> groups;  // the folders in path list order, the uploads last
  GroupFigures totals;
  int64_t duplicate_groups = 0;             // CRCs that two or more members share
  std::vector<RedundantArchive> redundant;  // largest first
};

// Sorts keys that hold a CRC in their upper 32 bits by that CRC, stably: two
// passes of 16 bits.
void SortByCrc(std::vector<uint64_t>& keys);

// The figures of the groups (folders named by the path list lines, then the
// recorded uploads) from their archives.
//
// An archive taken as it was indexed (standing.h) lists no entries, so none of
// its members may have a copy: the gather takes only archives whose keys share
// no CRC text, and a record whose CRC is not its key's (a damaged database) is
// the one way one can. Such archives come back in to_read, with no figures:
// once their directories are read, the figures are counted again.
AreaReport CountAreas(const std::vector<std::string>& folders,
                      const std::vector<ArchiveSeen>& archives, std::vector<size_t>& to_read);

// The same where no archive is taken as it was indexed.
AreaReport CountAreas(const std::vector<std::string>& folders,
                      const std::vector<ArchiveSeen>& archives);
