#include "standing.h"

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

#include "dosserv.h"
#include "nested.h"

// Every program of the suite opens archives for reading only and denies
// nobody, so no sharing mode of another open can refuse this one or be refused
// by it: the report opens them in compatibility mode, without the sharing
// locks that would cost five of the eleven system calls of an archive.
namespace {

ArchiveOnDisk ArchiveOfListing(int16_t error, const CentralListing& listing) {
  ArchiveOnDisk archive;
  if (error == kDosFileNotFound || error == kDosPathNotFound) return archive;
  archive.size = listing.file_size;
  if (error != 0 || !listing.found) {
    archive.state = ArchiveOnDisk::State::kUnreadable;
    return archive;
  }
  archive.state = ArchiveOnDisk::State::kThere;
  archive.complete = listing.complete;
  KeepEntries(listing.entries, archive);
  return archive;
}

}  // namespace

ArchiveOnDisk LookAtArchive(const std::string& name) {
  CentralListing listing;
  int16_t error = ReadCentralListing(name, false, listing);
  return ArchiveOfListing(error, listing);
}

// Opened through the search's folder, the archive costs neither a walk of its
// path nor a status call of its own for its size; its entries are kept as the
// directory is read.
ArchiveOnDisk LookAtFoundArchive(size_t expected_entries) {
  ArchiveOnDisk archive;
  DosHandle handle = kNoHandle;
  int64_t size = 0;
  int16_t error = DosOpenFound(DosShare::kCompat, handle, size);
  if (error == kDosFileNotFound || error == kDosPathNotFound) return archive;
  CentralVisitEnd end;
  if (error == 0) {
    archive.size = static_cast<uint64_t>(size);
    archive.entries.reserve(expected_entries);
    error = VisitCentralDirectory(
        handle, size, [&](const CentralEntryView& entry) { KeepEntry(entry, archive); }, end);
    DosClose(handle);
  }
  if (error != 0 || !end.found) {
    archive.state = ArchiveOnDisk::State::kUnreadable;
    archive.entries.clear();
    archive.nested.clear();
    return archive;
  }
  archive.state = ArchiveOnDisk::State::kThere;
  archive.complete = end.complete;
  return archive;
}

ArchiveOnDisk ArchiveAsIndexed(uint64_t size) {
  ArchiveOnDisk archive;
  archive.state = ArchiveOnDisk::State::kThere;
  archive.as_built = true;
  archive.size = size;
  return archive;
}

void KeepEntry(const CentralEntryView& entry, ArchiveOnDisk& archive) {
  if (EndsWithZip(entry.name)) {
    std::string bare = StripDirectoryPart(std::string(entry.name));
    auto known = std::find_if(archive.nested.begin(), archive.nested.end(),
                              [&](const auto& nested) { return nested.first == bare; });
    if (known == archive.nested.end()) {
      archive.nested.emplace_back(bare, static_cast<int32_t>(archive.entries.size()));
    }
  }
  archive.entries.push_back(DiskEntry{entry.crc, EntryNameField(entry.name), entry.compressed_size,
                                      entry.uncompressed_size});
}

void KeepEntries(const std::vector<CentralPlace>& listing, ArchiveOnDisk& archive) {
  archive.entries.clear();
  archive.nested.clear();
  archive.entries.reserve(listing.size());
  for (const CentralPlace& place : listing) {
    KeepEntry(
        CentralEntryView{place.name, place.crc, place.compressed_size, place.uncompressed_size},
        archive);
  }
}

NameField EntryNameField(std::string_view entry_name) {
  size_t start = EndsWithZip(entry_name) ? entry_name.rfind('/') + 1 : 0;  // npos + 1 is 0
  NameField field;
  field.fill(' ');
  std::copy_n(entry_name.begin() + static_cast<std::ptrdiff_t>(start),
              std::min(entry_name.size() - start, field.size()), field.begin());
  return field;
}

namespace {

// The entries of a directory as the records meet them: by CRC, with the name
// field each was recorded under, and whether a record stands for it yet.
struct EntryIndex {
  const std::vector<DiskEntry>* entries = nullptr;
  std::vector<std::pair<uint32_t, int32_t>> by_crc;  // sorted
  std::vector<bool> taken;

  void Fill(const std::vector<DiskEntry>& disk_entries) {
    entries = &disk_entries;
    taken.assign(disk_entries.size(), false);
    by_crc.clear();
    for (size_t i = 0; i < disk_entries.size(); ++i) {
      by_crc.emplace_back(disk_entries[i].crc, static_cast<int32_t>(i));
    }
    std::sort(by_crc.begin(), by_crc.end());
  }

  // An entry of the archive itself: the first one of its CRC and name that no
  // record stands for yet, else (a repeat) the first one of them at all.
  MemberStanding Take(const RecordedMember& member) {
    auto range =
        std::equal_range(by_crc.begin(), by_crc.end(), std::make_pair(member.crc, int32_t{-1}),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    MemberStanding standing;
    standing.standing = Standing::kChanged;
    for (auto it = range.first; it != range.second; ++it) {
      int32_t entry = it->second;
      if ((*entries)[static_cast<size_t>(entry)].name != member.name) continue;
      if (!taken[static_cast<size_t>(entry)]) {
        taken[static_cast<size_t>(entry)] = true;
        return MemberStanding{Standing::kStands, entry, false};
      }
      if (standing.entry < 0) standing = MemberStanding{Standing::kStands, entry, true};
    }
    return standing;
  }
};

// For each nested name, the entry of the nested archive that its members came
// from while it stands (its own record stands for it), else -1.
std::vector<int32_t> StandingNestedArchives(const ArchiveOnDisk& archive, const EntryIndex& index,
                                            const std::vector<std::string>& nested_names) {
  std::vector<int32_t> nested_entries(nested_names.size(), -1);
  for (size_t k = 0; k < nested_names.size(); ++k) {
    for (const auto& [bare_name, entry] : archive.nested) {
      if (bare_name == nested_names[k] && index.taken[static_cast<size_t>(entry)]) {
        nested_entries[k] = entry;
      }
    }
  }
  return nested_entries;
}

}  // namespace

void JudgeMembers(const ArchiveOnDisk& archive, const std::vector<RecordedMember>& members,
                  const std::vector<std::string>& nested_names,
                  std::vector<MemberStanding>& standings) {
  standings.assign(members.size(), MemberStanding());
  if (archive.as_built) {
    for (MemberStanding& standing : standings) standing.standing = Standing::kStands;
    return;
  }
  if (archive.state != ArchiveOnDisk::State::kThere) {
    Standing all =
        archive.state == ArchiveOnDisk::State::kGone ? Standing::kGone : Standing::kChanged;
    for (MemberStanding& standing : standings) standing.standing = all;
    return;
  }
  // Most archives are as they were indexed: each record meets its entry in
  // directory order, the first one of its CRC and name, none before it left
  // untaken. Until one does not, no index of the entries is needed.
  size_t matched = 0;
  if (nested_names.empty()) {
    const std::vector<DiskEntry>& entries = archive.entries;
    while (matched < members.size() && matched < entries.size() &&
           members[matched].crc == entries[matched].crc &&
           members[matched].name == entries[matched].name) {
      standings[matched] = MemberStanding{Standing::kStands, static_cast<int32_t>(matched), false};
      ++matched;
    }
    if (matched == members.size()) return;
  }
  static EntryIndex index;  // its room kept from one archive to the next
  index.Fill(archive.entries);
  for (size_t i = 0; i < matched; ++i) index.taken[i] = true;
  for (size_t i = matched; i < members.size(); ++i) {
    if (members[i].nested < 0) standings[i] = index.Take(members[i]);
  }
  if (nested_names.empty()) return;
  std::vector<int32_t> nested_entries = StandingNestedArchives(archive, index, nested_names);
  std::set<std::tuple<int32_t, uint32_t, NameField>> seen;
  for (size_t i = 0; i < members.size(); ++i) {
    const RecordedMember& member = members[i];
    if (member.nested < 0) continue;
    int32_t entry = nested_entries[static_cast<size_t>(member.nested)];
    MemberStanding& standing = standings[i];
    if (entry < 0) {
      standing.standing = Standing::kChanged;
      continue;
    }
    standing.standing = Standing::kStands;
    standing.entry = entry;
    standing.repeat = !seen.emplace(entry, member.crc, member.name).second;
  }
}
