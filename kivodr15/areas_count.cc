#include "areas_count.h"

#include <algorithm>
#include <numeric>
#include <set>
#include <tuple>

namespace {

// A member that stands, as the counting meets it.
struct Unit {
  uint32_t crc = 0;
  int32_t archive = 0;
  int32_t entry = 0;    // its directory entry; for a nested member, its nested archive's
  bool nested = false;  // a member of a nested archive
  bool has_copy = false;
  bool redundant = false;  // a copy beyond the one that stays
  int32_t slot = 0;        // its CRC's number among the CRCs, ascending
};

using MemberKey = std::tuple<int32_t, uint32_t, NameField>;

int64_t DistinctMembers(const std::vector<RecordedMember>& members,
                        const std::vector<MemberStanding>* standings, Standing wanted) {
  std::set<MemberKey> distinct;
  for (size_t i = 0; i < members.size(); ++i) {
    if (standings != nullptr && (*standings)[i].standing != wanted) continue;
    distinct.emplace(members[i].nested, members[i].crc, members[i].name);
  }
  return static_cast<int64_t>(distinct.size());
}

class Counting {
 public:
  Counting(const std::vector<std::string>& folders, const std::vector<ArchiveSeen>& archives,
           std::vector<size_t>& to_read)
      : archives_(archives), per_archive_(archives.size()), to_read_(to_read) {
    for (const std::string& folder : folders) {
      GroupFigures group;
      group.name = folder;
      report_.groups.push_back(group);
    }
    GroupFigures uploads;
    uploads.uploads = true;
    report_.groups.push_back(uploads);
    RankArchives();
  }

  AreaReport Count() {
    size_t members = 0;
    for (const ArchiveSeen& archive : archives_) members += archive.members.size();
    units_.reserve(members);
    // Taken in the order of keeping, the units stand in that order.
    for (int32_t a : keep_order_) TakeArchive(a);
    MarkCopies();
    if (!NoCopiesAsIndexed()) return AreaReport();
    for (const Unit& unit : units_) AddUnit(unit);
    for (size_t a = 0; a < archives_.size(); ++a) AddNestedBytes(static_cast<int32_t>(a));
    FindRedundantArchives();
    for (const GroupFigures& group : report_.groups) AddTo(report_.totals, group);
    std::sort(report_.redundant.begin(), report_.redundant.end(),
              [](const RedundantArchive& x, const RedundantArchive& y) {
                return std::tie(y.size, x.name, x.group) < std::tie(x.size, y.name, y.group);
              });
    return report_;
  }

 private:
  // What the counting knows of one archive that is there.
  struct PerArchive {
    // Its units, in record order: they stand together in units_.
    int32_t first = 0, end = 0;
    bool blocked = false;  // it holds data the database does not know
    size_t size() const { return static_cast<size_t>(end - first); }
  };

  // The units of archive a, by number.
  struct UnitNumbers {
    int32_t first, last;
    struct Iterator {
      int32_t u;
      int32_t operator*() const { return u; }
      Iterator& operator++() {
        ++u;
        return *this;
      }
      bool operator!=(const Iterator& other) const { return u != other.u; }
    };
    Iterator begin() const { return {first}; }
    Iterator end() const { return {last}; }
  };
  UnitNumbers UnitsOf(int32_t a) const {
    const PerArchive& seen = per_archive_[static_cast<size_t>(a)];
    return {seen.first, seen.end};
  }

  const std::vector<ArchiveSeen>& archives_;
  std::vector<PerArchive> per_archive_;
  std::vector<size_t>& to_read_;
  std::vector<int32_t> rank_;        // the order of keeping: 0 is kept first
  std::vector<int32_t> keep_order_;  // the archives in that order
  std::vector<Unit> units_;
  AreaReport report_;
  std::vector<MemberStanding> standings_;  // kept from one archive to the next
  std::vector<bool> accounted_;

  void RankArchives() {
    std::vector<int32_t> order(archives_.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [this](int32_t x, int32_t y) {
      const ArchiveSeen& a = archives_[static_cast<size_t>(x)];
      const ArchiveSeen& b = archives_[static_cast<size_t>(y)];
      return std::tie(a.group, a.name, x) < std::tie(b.group, b.name, y);
    });
    rank_.resize(archives_.size());
    for (size_t i = 0; i < order.size(); ++i) {
      rank_[static_cast<size_t>(order[i])] = static_cast<int32_t>(i);
    }
    keep_order_ = std::move(order);
  }

  const ArchiveSeen& ArchiveAt(int32_t a) const { return archives_[static_cast<size_t>(a)]; }

  void TakeArchive(int32_t a) {
    const ArchiveSeen& archive = ArchiveAt(a);
    GroupFigures& group = report_.groups[archive.group];
    switch (archive.disk.state) {
      case ArchiveOnDisk::State::kGone:
        group.gone_archives += 1;
        group.gone_members += DistinctMembers(archive.members, nullptr, Standing::kGone);
        return;
      case ArchiveOnDisk::State::kUnreadable:
        group.changed_archives += 1;
        group.changed_members += DistinctMembers(archive.members, nullptr, Standing::kChanged);
        return;
      case ArchiveOnDisk::State::kThere:
        break;
    }
    group.archives += 1;
    std::vector<MemberStanding>& standings = standings_;
    JudgeMembers(archive.disk, archive.members, archive.nested_names, standings);
    bool any_changed = std::any_of(standings.begin(), standings.end(), [](const MemberStanding& s) {
      return s.standing == Standing::kChanged;
    });
    int64_t changed =
        any_changed ? DistinctMembers(archive.members, &standings, Standing::kChanged) : 0;
    if (changed > 0) {
      group.changed_archives += 1;
      group.changed_members += changed;
    }
    PerArchive& seen = per_archive_[static_cast<size_t>(a)];
    seen.first = static_cast<int32_t>(units_.size());
    std::vector<bool>& accounted = accounted_;
    accounted.assign(archive.disk.entries.size(), false);
    for (size_t i = 0; i < standings.size(); ++i) {
      const MemberStanding& standing = standings[i];
      if (standing.standing != Standing::kStands || standing.repeat) continue;
      bool nested = archive.members[i].nested >= 0;
      if (!nested && standing.entry >= 0) accounted[static_cast<size_t>(standing.entry)] = true;
      units_.push_back(Unit{archive.members[i].crc, a, standing.entry, nested});
    }
    seen.end = static_cast<int32_t>(units_.size());
    seen.blocked = !archive.disk.complete;
    for (size_t e = 0; e < accounted.size(); ++e) {
      const DiskEntry& entry = archive.disk.entries[e];
      if (!accounted[e] && (entry.crc != 0 || entry.uncompressed_size != 0)) seen.blocked = true;
    }
  }

  // Of each CRC the unit in the archive kept first stays; the others are
  // redundant copies. Within an archive the unit met first stays (its units
  // come in record order).
  void MarkCopies() {
    // The units stand in the order of keeping; a stable sort by CRC keeps
    // that order within each CRC.
    std::vector<uint64_t> keys(units_.size());
    for (size_t u = 0; u < units_.size(); ++u) keys[u] = uint64_t{units_[u].crc} << 32 | u;
    SortByCrc(keys);
    auto crc_at = [&](size_t i) { return static_cast<uint32_t>(keys[i] >> 32); };
    auto unit_at = [&](size_t i) -> Unit& {
      return units_[static_cast<size_t>(keys[i] & 0xFFFFFFFFu)];
    };
    // The archives that hold each CRC, as the same order gives them.
    for (size_t i = 0; i < keys.size(); ++i) {
      Unit& unit = unit_at(i);
      bool new_crc = i == 0 || crc_at(i) != crc_at(i - 1);
      if (new_crc) {
        holder_starts_.push_back(static_cast<int32_t>(holders_.size()));
        holder_counts_.push_back(0);
      }
      unit.slot = static_cast<int32_t>(holder_counts_.size()) - 1;
      if (new_crc || holders_.back() != unit.archive) {
        holders_.push_back(unit.archive);
        holder_counts_.back() += 1;
      }
    }
    holder_starts_.push_back(static_cast<int32_t>(holders_.size()));
    for (size_t start = 0; start < keys.size();) {
      size_t end = start;
      while (end < keys.size() && crc_at(end) == crc_at(start)) ++end;
      if (end - start >= 2) {
        report_.duplicate_groups += 1;
        for (size_t i = start; i < end; ++i) {
          Unit& unit = unit_at(i);
          unit.has_copy = true;
          unit.redundant = i > start;
        }
      }
      start = end;
    }
  }

  // Whether no archive taken as it was indexed, which lists no entries, holds
  // a member with a copy; those that do go to to_read_.
  bool NoCopiesAsIndexed() {
    to_read_.clear();
    for (size_t a = 0; a < archives_.size(); ++a) {
      if (!archives_[a].disk.as_built) continue;
      for (int32_t u : UnitsOf(static_cast<int32_t>(a))) {
        if (units_[static_cast<size_t>(u)].has_copy) {
          to_read_.push_back(a);
          break;
        }
      }
    }
    return to_read_.empty();
  }

  static void AddBytes(ByteCount& count, const DiskEntry& entry) {
    count.compressed += entry.compressed_size;
    count.uncompressed += entry.uncompressed_size;
  }

  const DiskEntry& EntryOf(const Unit& unit) const {
    return ArchiveAt(unit.archive).disk.entries[static_cast<size_t>(unit.entry)];
  }

  void AddUnit(const Unit& unit) {
    GroupFigures& group = report_.groups[ArchiveAt(unit.archive).group];
    group.members += 1;
    if (unit.has_copy) {
      group.members_with_copy += 1;
      if (!unit.nested) AddBytes(group.copy_bytes, EntryOf(unit));
    }
    if (unit.redundant) {
      group.redundant_members += 1;
      if (!unit.nested) AddBytes(group.reclaimable, EntryOf(unit));
    }
  }

  // A nested archive's units, with the unit of its own entry.
  struct NestedArchive {
    int32_t own = -1;
    std::vector<int32_t> members;
  };

  std::vector<std::pair<int32_t, NestedArchive>> NestedArchivesOf(int32_t a) const {
    std::vector<std::pair<int32_t, NestedArchive>> nested;
    if (ArchiveAt(a).nested_names.empty()) return nested;
    auto at = [&nested](int32_t entry) -> NestedArchive& {
      for (auto& [e, archive] : nested) {
        if (e == entry) return archive;
      }
      nested.emplace_back(entry, NestedArchive());
      return nested.back().second;
    };
    for (int32_t u : UnitsOf(a)) {
      if (units_[static_cast<size_t>(u)].nested)
        at(units_[static_cast<size_t>(u)].entry).members.push_back(u);
    }
    for (int32_t u : UnitsOf(a)) {
      const Unit& unit = units_[static_cast<size_t>(u)];
      if (unit.nested) continue;
      for (auto& [e, archive] : nested) {
        if (e == unit.entry) archive.own = u;
      }
    }
    return nested;
  }

  template <typename Flag>
  bool All(const std::vector<int32_t>& members, Flag flag) const {
    return std::all_of(members.begin(), members.end(),
                       [&](int32_t u) { return flag(units_[static_cast<size_t>(u)]); });
  }

  // A nested archive whose members all have copies (or all are redundant)
  // brings its own entry's bytes, unless that entry counts them already.
  void AddNestedBytes(int32_t a) {
    GroupFigures& group = report_.groups[ArchiveAt(a).group];
    for (const auto& [entry, nested] : NestedArchivesOf(a)) {
      if (nested.own < 0) continue;
      const Unit& own = units_[static_cast<size_t>(nested.own)];
      if (!own.has_copy && All(nested.members, [](const Unit& u) { return u.has_copy; })) {
        AddBytes(group.copy_bytes, EntryOf(own));
      }
      if (!own.redundant && All(nested.members, [](const Unit& u) { return u.redundant; })) {
        AddBytes(group.reclaimable, EntryOf(own));
      }
    }
  }

  // -------------------------------------------------------------------------
  // Wholly redundant archives.

  // The archives that hold each CRC (by its slot: holders_ from
  // holder_starts_[slot] to holder_starts_[slot + 1]), in the order of keeping,
  // each once; and how many of them stay.
  std::vector<int32_t> holders_;
  std::vector<int32_t> holder_starts_;
  std::vector<int32_t> holder_counts_;
  std::vector<bool> deleted_;

  int32_t& HolderCount(int32_t slot) { return holder_counts_[static_cast<size_t>(slot)]; }

  // The CRCs that must stay held by another archive for archive a to go: each
  // member's, but for a nested archive either its own or all its members'.
  // False when some cannot.
  bool CoverArchive(int32_t a, std::vector<int32_t>& relied_on) {
    relied_on.clear();
    auto held_elsewhere = [this](int32_t slot) { return HolderCount(slot) >= 2; };
    std::vector<std::pair<int32_t, NestedArchive>> nested = NestedArchivesOf(a);
    std::set<int32_t> nested_entries;
    for (const auto& [entry, archive] : nested) nested_entries.insert(entry);
    for (int32_t u : UnitsOf(a)) {
      const Unit& unit = units_[static_cast<size_t>(u)];
      if (unit.nested || nested_entries.count(unit.entry) != 0) continue;
      if (!held_elsewhere(unit.slot)) return false;
      relied_on.push_back(unit.slot);
    }
    for (const auto& [entry, archive] : nested) {
      if (archive.own >= 0 && held_elsewhere(units_[static_cast<size_t>(archive.own)].slot)) {
        relied_on.push_back(units_[static_cast<size_t>(archive.own)].slot);
        continue;
      }
      for (int32_t u : archive.members) {
        if (!held_elsewhere(units_[static_cast<size_t>(u)].slot)) return false;
        relied_on.push_back(units_[static_cast<size_t>(u)].slot);
      }
    }
    std::sort(relied_on.begin(), relied_on.end());
    relied_on.erase(std::unique(relied_on.begin(), relied_on.end()), relied_on.end());
    return true;
  }

  void Delete(int32_t a) {
    deleted_[static_cast<size_t>(a)] = true;
    std::set<int32_t> slots;
    for (int32_t u : UnitsOf(a)) slots.insert(units_[static_cast<size_t>(u)].slot);
    for (int32_t slot : slots) HolderCount(slot) -= 1;
  }

  // The archives that stay and hold the CRC of slot, kept first first.
  std::vector<int32_t> KeptHolders(int32_t slot, int32_t except) const {
    std::vector<int32_t> kept;
    for (int32_t i = holder_starts_[static_cast<size_t>(slot)];
         i < holder_starts_[static_cast<size_t>(slot) + 1]; ++i) {
      int32_t holder = holders_[static_cast<size_t>(i)];
      if (holder != except && !deleted_[static_cast<size_t>(holder)]) kept.push_back(holder);
    }
    return kept;
  }

  // One archive that holds every CRC relied on, else the folders that do.
  void PlaceCopies(int32_t a, const std::vector<int32_t>& relied_on, RedundantArchive& gone) {
    std::vector<int32_t> common;
    std::set<size_t> common_groups;
    std::set<size_t> first_groups;
    for (size_t i = 0; i < relied_on.size(); ++i) {
      std::vector<int32_t> kept = KeptHolders(relied_on[i], a);
      std::set<size_t> groups;
      for (int32_t holder : kept) groups.insert(ArchiveAt(holder).group);
      // A copy that stays only inside a nested archive the database never
      // read (held by its own CRC elsewhere) has no archive of its own here.
      if (!kept.empty()) first_groups.insert(ArchiveAt(kept.front()).group);
      if (i == 0) {
        common = kept;
        common_groups = groups;
        continue;
      }
      std::vector<int32_t> both;
      for (int32_t holder : common) {
        if (std::find(kept.begin(), kept.end(), holder) != kept.end()) both.push_back(holder);
      }
      common.swap(both);
      std::set<size_t> both_groups;
      for (size_t group : common_groups) {
        if (groups.count(group) != 0) both_groups.insert(group);
      }
      common_groups.swap(both_groups);
    }
    if (!common.empty()) {
      gone.copies_archive = ArchiveAt(common.front()).name;
      gone.copies_groups = {ArchiveAt(common.front()).group};
    } else if (!common_groups.empty()) {
      gone.copies_groups = {*common_groups.begin()};
    } else {
      gone.copies_groups.assign(first_groups.begin(), first_groups.end());
    }
  }

  void FindRedundantArchives() {
    deleted_.assign(archives_.size(), false);
    std::vector<int32_t> order(archives_.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [this](int32_t x, int32_t y) {
      return rank_[static_cast<size_t>(x)] > rank_[static_cast<size_t>(y)];
    });
    std::vector<std::pair<int32_t, std::vector<int32_t>>> gone;
    std::vector<int32_t> relied_on;
    for (int32_t a : order) {
      const PerArchive& seen = per_archive_[static_cast<size_t>(a)];
      if (seen.blocked || seen.size() == 0) continue;
      if (!CoverArchive(a, relied_on)) continue;
      Delete(a);
      gone.emplace_back(a, relied_on);
    }
    for (const auto& [a, slots] : gone) {
      const ArchiveSeen& archive = ArchiveAt(a);
      RedundantArchive redundant;
      redundant.name = archive.name;
      redundant.group = archive.group;
      redundant.size = archive.disk.size;
      redundant.members = static_cast<int64_t>(per_archive_[static_cast<size_t>(a)].size());
      PlaceCopies(a, slots, redundant);
      GroupFigures& group = report_.groups[archive.group];
      group.redundant_archives += 1;
      group.redundant_archive_bytes += redundant.size;
      report_.redundant.push_back(std::move(redundant));
    }
  }

  static void AddTo(GroupFigures& total, const GroupFigures& group) {
    total.archives += group.archives;
    total.members += group.members;
    total.members_with_copy += group.members_with_copy;
    total.copy_bytes.compressed += group.copy_bytes.compressed;
    total.copy_bytes.uncompressed += group.copy_bytes.uncompressed;
    total.redundant_members += group.redundant_members;
    total.reclaimable.compressed += group.reclaimable.compressed;
    total.reclaimable.uncompressed += group.reclaimable.uncompressed;
    total.redundant_archives += group.redundant_archives;
    total.redundant_archive_bytes += group.redundant_archive_bytes;
    total.gone_archives += group.gone_archives;
    total.gone_members += group.gone_members;
    total.changed_archives += group.changed_archives;
    total.changed_members += group.changed_members;
  }
};

}  // namespace

void SortByCrc(std::vector<uint64_t>& keys) {
  std::vector<uint64_t> other(keys.size());
  for (int shift : {32, 48}) {
    std::vector<size_t> starts(65537, 0);
    auto digit = [shift](uint64_t key) { return static_cast<size_t>(key >> shift & 0xFFFFu); };
    for (uint64_t key : keys) starts[digit(key) + 1] += 1;
    for (size_t d = 1; d < starts.size(); ++d) starts[d] += starts[d - 1];
    for (uint64_t key : keys) other[starts[digit(key)]++] = key;
    keys.swap(other);
  }
}

AreaReport CountAreas(const std::vector<std::string>& folders,
                      const std::vector<ArchiveSeen>& archives, std::vector<size_t>& to_read) {
  return Counting(folders, archives, to_read).Count();
}

AreaReport CountAreas(const std::vector<std::string>& folders,
                      const std::vector<ArchiveSeen>& archives) {
  std::vector<size_t> to_read;
  return CountAreas(folders, archives, to_read);
}
