// What the area report reads: every indexed member of the database with its
// record and label, grouped by the archive its label names, each archive
// placed in its folder of the path list (or among the recorded uploads) and
// looked at on disk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "areas_count.h"
#include "asbuilt.h"
#include "dbfiles.h"

// The indexed members, each with the number of its label.
struct LabelledMember {
  uint32_t crc = 0;
  NameField name{};
  int32_t label = 0;
};

// The records of one label that were read: how many, the first and the last.
struct LabelRecords {
  int32_t count = 0;
  int32_t first = 0;
  int32_t last = 0;
};

struct LabelledMembers {
  std::vector<std::string> labels;    // distinct
  std::vector<LabelRecords> records;  // by label
  // By label: whether the key of one of its records has the CRC text of
  // another key.
  std::vector<bool> crc_shared;
  std::vector<LabelledMember> members;
  int64_t unreadable = 0;  // keys whose record or label lies outside the files
};

// Reads the records (and labels) of the numbers, in file order, each once;
// crc_shared tells for each number whether its key shares its CRC text.
LabelledMembers ReadIndexedMembers(DatabaseFiles& files, const std::vector<int32_t>& numbers,
                                   const std::vector<bool>& crc_shared);

// A label split into its archive and, for a member of a nested archive, the
// nested archive's bare name: "(INNER.ZIP) /bbs/dl1/OUTER.ZIP". Both names
// come from strangers and may hold ") ", so of the ways to split it the one
// whose outer part is a label of its own (the nested archive's own record
// carries it) is taken; the bare name never holds "/" and ends in ".ZIP".
// The parts are views into the labels.
struct SplitLabel {
  std::string_view outer;
  std::string_view nested;  // empty for a member of the archive itself
};
std::vector<SplitLabel> SplitLabels(const std::vector<std::string>& labels);

// The group of an archive label among the folders of the path list (the
// lines as written): the folder whose line the label begins with, its rest a
// bare name; lines and labels are compared as DOS names (ignoring ASCII case,
// "\" as "/", a drive letter dropped). folders.size() for the recorded
// uploads: a label in no folder of the list.
class FolderFinder {
 public:
  explicit FolderFinder(const std::vector<std::string>& folders);
  size_t GroupOf(const std::string& label) const;

 private:
  std::vector<std::pair<std::string, size_t>> separated_;    // sorted, by normal form
  std::vector<std::pair<std::string, size_t>> unseparated_;  // lines without a trailing "/"
  size_t uploads_;
  // The labels come folder by folder: the group of the last label's folder
  // part, as written, while no line lacks its trailing "/" (the group then
  // depends on the folder part alone). Empty until a label has one.
  mutable std::string last_folder_;
  mutable size_t last_group_ = 0;
  size_t GroupOfNew(const std::string& label) const;
};

// The path list's lines, a line that names a folder already met left out.
std::vector<std::string> DistinctFolders(const std::vector<std::string>& lines);

// The archives the members belong to, each looked at on disk (its host name
// decides which labels name one archive). An archive that no member of it can
// give a copy of (no key of its records shares its CRC text with another key:
// none of its entries' sizes counts) is taken as it was indexed when the
// catalog describes exactly its records and its file is unchanged since
// (asbuilt.h); the directory of every other is read.
std::vector<ArchiveSeen> GatherArchives(const std::vector<std::string>& folders,
                                        LabelledMembers&& members, const ArchivesAsBuilt& as_built);
