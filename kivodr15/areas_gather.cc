#include "areas_gather.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "dosserv.h"
#include "keywalk.h"
#include "nested.h"
#include "records.h"

namespace {

// The value of each upper-case hex digit; 16 for every other byte.
struct HexDigits {
  uint8_t value[256];
  constexpr HexDigits() : value() {
    for (uint8_t& v : value) v = 16;
    for (int c = '0'; c <= '9'; ++c) value[c] = static_cast<uint8_t>(c - '0');
    for (int c = 'A'; c <= 'F'; ++c) value[c] = static_cast<uint8_t>(c - 'A' + 10);
  }
};
constexpr HexDigits kHexDigits;

bool ParseCrcText(std::string_view text, uint32_t& crc) {
  if (text.size() != kCrcTextLength) return false;
  crc = 0;
  uint32_t bad = 0;
  for (char c : text) {
    uint32_t digit = kHexDigits.value[static_cast<uint8_t>(c)];
    bad |= digit >> 4;
    crc = crc << 4 | (digit & 0xFu);
  }
  return bad == 0;
}

}  // namespace

LabelledMembers ReadIndexedMembers(DatabaseFiles& files, const std::vector<int32_t>& numbers,
                                   const std::vector<bool>& crc_shared) {
  LabelledMembers result;
  // The numbers as a set: the records are then read in file order, each once.
  std::vector<bool> wanted, shared;
  for (size_t k = 0; k < numbers.size(); ++k) {
    int32_t number = numbers[k];
    if (number < 1) {
      result.unreadable += 1;
      continue;
    }
    if (static_cast<size_t>(number) >= wanted.size()) {
      size_t size = std::max(static_cast<size_t>(number) + 1, wanted.size() * 2);
      wanted.resize(size, false);
      shared.resize(size, false);
    }
    wanted[static_cast<size_t>(number)] = true;
    if (crc_shared[k]) shared[static_cast<size_t>(number)] = true;
  }
  result.members.reserve(numbers.size());
  std::unordered_map<std::string, int32_t> label_numbers;
  std::string last_label;
  int32_t last_number = -1;
  auto visit = [&](int32_t number, const MemberRecordView& record, std::string_view label) {
    LabelledMember member;
    if (!ParseCrcText(record.crc_text, member.crc) || record.name.size() != member.name.size()) {
      result.unreadable += 1;
      return;
    }
    std::copy(record.name.begin(), record.name.end(), member.name.begin());
    // The records of one archive stand together, and so do their labels.
    if (last_number < 0 || label != last_label) {
      last_label.assign(label);
      auto [at, added] =
          label_numbers.emplace(last_label, static_cast<int32_t>(result.labels.size()));
      if (added) {
        result.labels.push_back(last_label);
        result.records.push_back(LabelRecords{0, number, number});
        result.crc_shared.push_back(false);
      }
      last_number = at->second;
    }
    member.label = last_number;
    if (shared[static_cast<size_t>(number)]) {
      result.crc_shared[static_cast<size_t>(last_number)] = true;
    }
    // The records come in ascending order.
    LabelRecords& records = result.records[static_cast<size_t>(last_number)];
    records.count += 1;
    records.last = number;
    result.members.push_back(member);
  };
  ReadWantedMemberRecords(files, wanted, visit, result.unreadable);
  return result;
}

namespace {

char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Where ".ZIP) " stands at position at, in any case.
bool ZipCloseAt(const std::string& label, size_t at) {
  static const char kClose[] = ".ZIP) ";
  if (at + 6 > label.size()) return false;
  for (size_t i = 0; i < 6; ++i) {
    if (UpperAscii(label[at + i]) != kClose[i]) return false;
  }
  return true;
}

// The ways to split a nested label: the bare name from position 1 up to and
// with ".ZIP", the outer label after ") ".
std::vector<SplitLabel> NestedSplits(const std::string& label) {
  std::vector<SplitLabel> splits;
  if (label.empty() || label[0] != '(') return splits;
  std::string_view view = label;
  for (size_t at = 1; at < label.size(); ++at) {
    if (label[at] == '/') break;  // a bare name holds none
    if (!ZipCloseAt(label, at)) continue;
    if (at == 1) continue;  // no name before ".ZIP"
    splits.push_back(SplitLabel{view.substr(at + 6), view.substr(1, at + 3)});
  }
  return splits;
}

}  // namespace

std::vector<SplitLabel> SplitLabels(const std::vector<std::string>& labels) {
  std::unordered_set<std::string_view> known;  // made for the first nested label
  std::vector<SplitLabel> result;
  result.reserve(labels.size());
  for (const std::string& label : labels) {
    std::vector<SplitLabel> splits = NestedSplits(label);
    if (splits.empty()) {
      result.push_back(SplitLabel{label, ""});
      continue;
    }
    if (known.empty()) known.insert(labels.begin(), labels.end());
    auto own = std::find_if(splits.begin(), splits.end(),
                            [&](const SplitLabel& split) { return known.count(split.outer) != 0; });
    result.push_back(own != splits.end() ? *own : splits.front());
  }
  return result;
}

namespace {

// A name as DOS compares it: ASCII upper case, "\" as "/", no drive letter.
std::string DosNormalForm(const std::string& name) {
  size_t start = name.size() >= 2 && name[1] == ':' ? 2 : 0;
  std::string normal;
  normal.reserve(name.size() - start);
  for (size_t i = start; i < name.size(); ++i)
    normal += name[i] == '\\' ? '/' : UpperAscii(name[i]);
  return normal;
}

bool EndsWithSeparator(const std::string& line) {
  return line.empty() || line.back() == '/' || line.back() == '\\';
}

}  // namespace

std::vector<std::string> DistinctFolders(const std::vector<std::string>& lines) {
  std::unordered_set<std::string> met;
  std::vector<std::string> folders;
  for (const std::string& line : lines) {
    if (met.insert(DosNormalForm(line)).second) folders.push_back(line);
  }
  return folders;
}

FolderFinder::FolderFinder(const std::vector<std::string>& folders) : uploads_(folders.size()) {
  for (size_t i = 0; i < folders.size(); ++i) {
    auto& list = EndsWithSeparator(folders[i]) ? separated_ : unseparated_;
    list.emplace_back(DosNormalForm(folders[i]), i);
  }
  std::stable_sort(separated_.begin(), separated_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
}

size_t FolderFinder::GroupOf(const std::string& label) const {
  // A folder part of two characters or more holds any drive letter too.
  size_t name_at = label.find_last_of("/\\") + 1;  // npos + 1 is 0
  if (!unseparated_.empty() || name_at < 2 || name_at == label.size()) return GroupOfNew(label);
  if (name_at != last_folder_.size() || label.compare(0, name_at, last_folder_) != 0) {
    last_group_ = GroupOfNew(label);
    last_folder_.assign(label, 0, name_at);
  }
  return last_group_;
}

size_t FolderFinder::GroupOfNew(const std::string& label) const {
  std::string normal = DosNormalForm(label);
  size_t slash = normal.rfind('/');
  std::string folder = slash == std::string::npos ? "" : normal.substr(0, slash + 1);
  if (folder.size() < normal.size()) {
    auto at = std::lower_bound(
        separated_.begin(), separated_.end(), folder,
        [](const auto& entry, const std::string& key) { return entry.first < key; });
    if (at != separated_.end() && at->first == folder) return at->second;
  }
  // A line without its trailing "/" searched the folder above it for names
  // that begin with the line's last part.
  size_t best = uploads_;
  for (const auto& [line, index] : unseparated_) {
    if (normal.size() > line.size() && normal.compare(0, line.size(), line) == 0 &&
        normal.find('/', line.size()) == std::string::npos) {
      best = std::min(best, index);
    }
  }
  return best;
}

namespace {

// The archives of the labels, one for each outer label, their members given.
std::vector<ArchiveSeen> ArchivesOfLabels(const std::vector<SplitLabel>& splits,
                                          const LabelledMembers& members,
                                          const FolderFinder& finder,
                                          std::unordered_map<std::string_view, int32_t>& by_outer) {
  std::vector<ArchiveSeen> archives;
  archives.reserve(splits.size());
  by_outer.reserve(splits.size());
  std::vector<int32_t> archive_of_label(splits.size());
  std::vector<int32_t> nested_of_label(splits.size(), -1);
  for (size_t l = 0; l < splits.size(); ++l) {
    auto [at, added] = by_outer.emplace(splits[l].outer, static_cast<int32_t>(archives.size()));
    if (added) {
      archives.emplace_back();
      archives.back().name = splits[l].outer;
      archives.back().group = finder.GroupOf(archives.back().name);
    }
    archive_of_label[l] = at->second;
    if (splits[l].nested.empty()) continue;
    auto& names = archives[static_cast<size_t>(at->second)].nested_names;
    auto nested = std::find(names.begin(), names.end(), splits[l].nested);
    nested_of_label[l] = static_cast<int32_t>(nested - names.begin());
    if (nested == names.end()) names.emplace_back(splits[l].nested);
  }
  std::vector<size_t> counts(archives.size(), 0);
  for (const LabelledMember& member : members.members) {
    counts[static_cast<size_t>(archive_of_label[static_cast<size_t>(member.label)])] += 1;
  }
  for (size_t a = 0; a < archives.size(); ++a) archives[a].members.reserve(counts[a]);
  for (const LabelledMember& member : members.members) {
    size_t l = static_cast<size_t>(member.label);
    archives[static_cast<size_t>(archive_of_label[l])].members.push_back(
        RecordedMember{member.crc, member.name, nested_of_label[l]});
  }
  return archives;
}

// For each archive, the catalog's entry when the report may take it as it was
// indexed, should its file be unchanged: no member of it can have a copy, it
// holds no nested archive, and its records are exactly the entry's run.
std::vector<const CatalogEntry*> ArchivesToTrust(
    const std::vector<SplitLabel>& splits, const LabelledMembers& members,
    const std::unordered_map<std::string_view, int32_t>& by_outer,
    const std::vector<ArchiveSeen>& archives, const ArchivesAsBuilt& as_built) {
  std::vector<const CatalogEntry*> trusted(archives.size(), nullptr);
  if (as_built.by_first.empty()) return trusted;
  for (size_t l = 0; l < splits.size(); ++l) {
    if (!splits[l].nested.empty() || members.crc_shared[l]) continue;
    const LabelRecords& records = members.records[l];
    const CatalogEntry* built = as_built.Find(members.labels[l], records.first);
    if (built == nullptr || built->count != records.count ||
        built->first + (built->count - 1) != records.last) {
      continue;
    }
    auto a = static_cast<size_t>(by_outer.at(splits[l].outer));
    if (archives[a].nested_names.empty()) trusted[a] = built;
  }
  return trusted;
}

// Looks at the archives on disk. Those in the folders of the path list are met
// as the builder met them, by a search of each folder (the names found need
// no resolving of their own), and one the catalog describes is taken as it
// was indexed when the file is unchanged; the rest (uploads, archives gone,
// labels in another case) are looked at one by one. Each gets its host name.
void LookAtArchives(const std::vector<std::string>& folders,
                    const std::unordered_map<std::string_view, int32_t>& by_outer,
                    const std::vector<const CatalogEntry*>& trusted,
                    std::vector<ArchiveSeen>& archives) {
  std::vector<bool> looked(archives.size(), false);
  std::string found, label;
  // A folder unchanged since the build lists its archives in the order the
  // builder met them, the order their records have: the archive after the
  // one found last is tried before any look-up.
  size_t after_last = 0;
  for (const std::string& folder : folders) {
    for (int16_t error = FindFirstNames(folder + "*.ZIP"); error == 0; error = FindNext()) {
      int16_t length = 0;
      FoundName(found, length);
      label.assign(folder).append(found);
      size_t a = after_last;  // its name is its label until it is looked at
      if (a >= archives.size() || looked[a] || archives[a].name != label) {
        auto known = by_outer.find(label);
        if (known == by_outer.end()) continue;
        a = static_cast<size_t>(known->second);
      }
      if (looked[a]) continue;
      after_last = a + 1;
      ArchiveSeen& archive = archives[a];
      archive.name = HostName(label);
      DosFileIdentity now;
      if (trusted[a] != nullptr && IdentifyFound(now) == 0 &&
          UnchangedSinceBuilt(*trusted[a], now)) {
        archive.disk = ArchiveAsIndexed(static_cast<uint64_t>(now.size));
      } else {
        archive.disk = LookAtFoundArchive(archive.members.size());
      }
      looked[a] = true;
    }
  }
  for (size_t a = 0; a < archives.size(); ++a) {
    if (looked[a]) continue;
    label = archives[a].name;
    archives[a].name = HostName(label);
    archives[a].disk = LookAtArchive(label);
  }
}

// Labels that name one file (in another case, or the tester's label beside the
// builder's) are one archive: their members join the first, in the earliest
// of their groups.
void JoinArchivesOfOneFile(std::vector<ArchiveSeen>& archives) {
  // The first archive of each name (the names stay where they are meanwhile).
  std::unordered_map<std::string_view, size_t> first;
  first.reserve(archives.size());
  std::vector<size_t> joins(archives.size());
  bool any = false;
  for (size_t a = 0; a < archives.size(); ++a) {
    auto [at, added] = first.emplace(archives[a].name, a);
    joins[a] = at->second;
    any = any || !added;
  }
  if (!any) return;
  for (size_t a = 0; a < archives.size(); ++a) {
    if (joins[a] == a) continue;
    ArchiveSeen& archive = archives[a];
    ArchiveSeen& into = archives[joins[a]];
    into.group = std::min(into.group, archive.group);
    // The other label's members are no records of the catalog's entry.
    if (into.disk.as_built) into.disk = LookAtArchive(into.name);
    std::vector<int32_t> renumbered;
    for (const std::string& name : archive.nested_names) {
      auto nested = std::find(into.nested_names.begin(), into.nested_names.end(), name);
      renumbered.push_back(static_cast<int32_t>(nested - into.nested_names.begin()));
      if (nested == into.nested_names.end()) into.nested_names.push_back(name);
    }
    for (RecordedMember member : archive.members) {
      if (member.nested >= 0) member.nested = renumbered[static_cast<size_t>(member.nested)];
      into.members.push_back(member);
    }
  }
  size_t kept = 0;
  for (size_t a = 0; a < archives.size(); ++a) {
    if (joins[a] != a) continue;
    if (kept != a) archives[kept] = std::move(archives[a]);
    kept += 1;
  }
  archives.resize(kept);
}

}  // namespace

std::vector<ArchiveSeen> GatherArchives(const std::vector<std::string>& folders,
                                        LabelledMembers&& members,
                                        const ArchivesAsBuilt& as_built) {
  FolderFinder finder(folders);
  std::unordered_map<std::string_view, int32_t> by_outer;  // views into the labels
  std::vector<SplitLabel> splits = SplitLabels(members.labels);
  std::vector<ArchiveSeen> archives = ArchivesOfLabels(splits, members, finder, by_outer);
  std::vector<const CatalogEntry*> trusted =
      ArchivesToTrust(splits, members, by_outer, archives, as_built);
  // Every member is in its archive now; the labels stay for by_outer.
  std::vector<LabelledMember>().swap(members.members);
  LookAtArchives(folders, by_outer, trusted, archives);
  JoinArchivesOfOneFile(archives);
  return archives;
}
