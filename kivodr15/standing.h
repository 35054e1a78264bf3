// Whether an indexed member still stands where the database says it is: the
// one place where the area report decides that an archive is gone or has
// changed since the members were recorded.
//
// It is decided from the disk itself. An archive whose name no longer opens is
// gone, and so is every member recorded in it. An archive that is there is
// read through its central directory (nothing is extracted): a member stands
// when the directory holds an entry with its CRC and its 12-character name
// field, the entry whose sizes the report counts; it has changed when none
// does, or when the archive cannot be read as a ZIP archive at all. A member of
// a nested archive stands while the outer directory still holds that nested
// archive as it was recorded (an entry of its bare name whose own record
// stands): its CRC and name cannot be checked without extracting it.
//
// The archive catalog answers instead for an archive whose entries' sizes the
// report needs none of (asbuilt.h): found unchanged since it was indexed, it
// holds every member recorded for it, and its directory is not read.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zipdir.h"

using NameField = std::array<char, 12>;

// An entry of a central directory as the report keeps it.
struct DiskEntry {
  uint32_t crc = 0;
  NameField name{};  // the name field it was recorded under (EntryNameField)
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
};

// An archive as the report finds it now.
struct ArchiveOnDisk {
  enum class State : uint8_t {
    kThere,       // its central directory was read
    kGone,        // no file of that name
    kUnreadable,  // there, but it could not be read, or holds no ZIP directory
  };
  State state = State::kGone;
  bool complete = true;  // every entry of its directory was read
  // Its directory was not read: the catalog shows the file unchanged since it
  // was indexed (asbuilt.h), so it holds every member recorded for it.
  bool as_built = false;
  uint64_t size = 0;  // the file's size
  std::vector<DiskEntry> entries;
  // The nested archives among them: each bare name, with its first entry.
  std::vector<std::pair<std::string, int32_t>> nested;
};

// Keeps the entries of a central directory, in its order: one at a time, or
// a whole listing.
void KeepEntry(const CentralEntryView& entry, ArchiveOnDisk& archive);
void KeepEntries(const std::vector<CentralPlace>& listing, ArchiveOnDisk& archive);

// Opens the archive for reading and reads its central directory.
ArchiveOnDisk LookAtArchive(const std::string& name);

// The same for the archive the folder search in progress found last, with
// room for the entries its records expect.
ArchiveOnDisk LookAtFoundArchive(size_t expected_entries);

// An archive that is there as it was indexed, size bytes long.
ArchiveOnDisk ArchiveAsIndexed(uint64_t size);

// One member as its record gives it; nested is the index of its nested
// archive's bare name among the archive's nested names, -1 for a member of
// the archive itself.
struct RecordedMember {
  uint32_t crc = 0;
  NameField name{};
  int32_t nested = -1;
};

enum class Standing : uint8_t { kStands, kGone, kChanged };

struct MemberStanding {
  Standing standing = Standing::kGone;
  // The directory entry that holds it (for a nested member: the entry of its
  // nested archive); -1 unless it stands.
  int32_t entry = -1;
  // Another record of the same archive stands for the same member already (an
  // archive indexed twice, or recorded by the tester and indexed by the
  // builder): it is one member, counted once.
  bool repeat = false;
};

// The standing of each of an archive's recorded members, in their order, into
// standings (its room kept from one archive to the next). Every member of an
// archive as it was indexed stands, with no entry.
void JudgeMembers(const ArchiveOnDisk& archive, const std::vector<RecordedMember>& members,
                  const std::vector<std::string>& nested_names,
                  std::vector<MemberStanding>& standings);

// The name field a directory entry was recorded under: its first 12 bytes,
// blank-padded, after a nested archive's directory part is removed.
NameField EntryNameField(std::string_view entry_name);
