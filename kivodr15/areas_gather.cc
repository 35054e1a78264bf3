#include "areas_gather.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "dosserv.h"
#include "keywalk.h"
#include "nested.h"
#include "records.h"

int16_t CollectRecordNumbers(IndexWorkArea& work, std::vector<int32_t>& numbers) {
  numbers.clear();
  int16_t status = StartKeyWalk(work);
  if (status != kIndexOk) return status;
  KeyStream stream(work);
  WalkKey before, key;
  while (NextKey(stream, before, key, status)) {
    numbers.push_back(key.data);
    std::swap(before, key);
  }
  return status == kIndexAbsent ? kIndexOk : status;
}

namespace {

bool ParseCrcText(const std::string& text, uint32_t& crc) {
  if (text.size() != kCrcTextLength) return false;
  crc = 0;
  for (char c : text) {
    uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    crc = crc << 4 | digit;
  }
  return true;
}

constexpr size_t kReadBatch = 16384;

}  // namespace

LabelledMembers ReadIndexedMembers(DatabaseFiles& files, std::vector<int32_t> numbers) {
  std::sort(numbers.begin(), numbers.end());
  LabelledMembers result;
  result.members.reserve(numbers.size());
  std::unordered_map<std::string, int32_t> label_numbers;
  std::string last_label;
  int32_t last_number = -1;
  MemberReads reads;
  std::vector<int32_t> batch;
  for (size_t start = 0; start < numbers.size(); start += kReadBatch) {
    size_t end = std::min(numbers.size(), start + kReadBatch);
    batch.assign(numbers.begin() + static_cast<std::ptrdiff_t>(start),
                 numbers.begin() + static_cast<std::ptrdiff_t>(end));
    ReadMemberRecords(files, batch, reads);
    for (const MemberRead& read : reads.members) {
      LabelledMember member;
      if (read.error != 0 || !ParseCrcText(read.record.crc_text, member.crc) ||
          read.record.name.size() != member.name.size()) {
        result.unreadable += 1;
        continue;
      }
      std::copy(read.record.name.begin(), read.record.name.end(), member.name.begin());
      if (last_number < 0 || read.label != last_label) {
        auto [at, added] =
            label_numbers.emplace(read.label, static_cast<int32_t>(result.labels.size()));
        if (added) result.labels.push_back(read.label);
        last_label = read.label;
        last_number = at->second;
      }
      member.label = last_number;
      result.members.push_back(member);
    }
  }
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
  for (size_t at = 1; at < label.size(); ++at) {
    if (label[at] == '/') break;  // a bare name holds none
    if (!ZipCloseAt(label, at)) continue;
    if (at == 1) continue;  // no name before ".ZIP"
    splits.push_back(SplitLabel{label.substr(at + 6), label.substr(1, at + 3)});
  }
  return splits;
}

}  // namespace

std::vector<SplitLabel> SplitLabels(const std::vector<std::string>& labels) {
  std::unordered_set<std::string> known(labels.begin(), labels.end());
  std::vector<SplitLabel> result;
  result.reserve(labels.size());
  for (const std::string& label : labels) {
    std::vector<SplitLabel> splits = NestedSplits(label);
    if (splits.empty()) {
      result.push_back(SplitLabel{label, ""});
      continue;
    }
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

std::vector<ArchiveSeen> GatherArchives(const std::vector<std::string>& folders,
                                        const LabelledMembers& members, bool sharing) {
  std::vector<SplitLabel> splits = SplitLabels(members.labels);
  FolderFinder finder(folders);
  std::vector<ArchiveSeen> archives;
  std::unordered_map<std::string, int32_t> by_outer;      // outer label -> archive
  std::unordered_map<std::string, int32_t> by_host_name;  // host name -> archive
  std::vector<int32_t> archive_of_label(members.labels.size());
  for (size_t l = 0; l < splits.size(); ++l) {
    const std::string& outer = splits[l].outer;
    auto known = by_outer.find(outer);
    if (known == by_outer.end()) {
      std::string host_name = HostName(outer);
      auto [at, added] = by_host_name.emplace(host_name, static_cast<int32_t>(archives.size()));
      if (added) {
        ArchiveSeen archive;
        archive.name = host_name;
        archive.group = finder.GroupOf(outer);
        archives.push_back(std::move(archive));
      } else {
        size_t& group = archives[static_cast<size_t>(at->second)].group;
        group = std::min(group, finder.GroupOf(outer));
      }
      known = by_outer.emplace(outer, at->second).first;
    }
    archive_of_label[l] = known->second;
  }
  // Each archive's nested names, numbered as its members meet them.
  std::vector<int32_t> nested_of_label(members.labels.size(), -1);
  for (size_t l = 0; l < splits.size(); ++l) {
    if (splits[l].nested.empty()) continue;
    ArchiveSeen& archive = archives[static_cast<size_t>(archive_of_label[l])];
    auto& names = archive.nested_names;
    auto at = std::find(names.begin(), names.end(), splits[l].nested);
    nested_of_label[l] = static_cast<int32_t>(at - names.begin());
    if (at == names.end()) names.push_back(splits[l].nested);
  }
  for (const LabelledMember& member : members.members) {
    size_t l = static_cast<size_t>(member.label);
    archives[static_cast<size_t>(archive_of_label[l])].members.push_back(
        RecordedMember{member.crc, member.name, nested_of_label[l]});
  }
  for (ArchiveSeen& archive : archives) archive.disk = LookAtArchive(archive.name, sharing);
  return archives;
}
