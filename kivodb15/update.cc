#include "update.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "archive.h"
#include "buildrun.h"
#include "dostext.h"
#include "fatal.h"
#include "index.h"
#include "keyremoval.h"
#include "nested.h"
#include "records.h"
#include "screen.h"
#include "writerlock.h"

namespace {

// Records the catalog does not account for (a tester's, or a database's from
// before the catalog), one run of neighbours with one outer label.
struct StrayRun {
  int32_t first = 0;
  int32_t count = 0;
  std::string label;
  bool resolved = false;  // taken over by an archive's entry, or its keys taken out
};

struct UpdateCounts {
  int32_t added = 0, changed = 0, removed = 0, unchanged = 0;
  int64_t keys_added = 0, keys_removed = 0;
};

// An archive label of the catalog or of the folders.
struct LiveArchive {
  const CatalogEntry* newest = nullptr;  // its newest catalog entry, if any
  bool seen = false;                     // found in a folder by this run
};

// The live archives by label: an open-addressed table of their places, so
// that tens of thousands of labels cost no allocation each.
class LabelIndex {
 public:
  static constexpr size_t kNone = SIZE_MAX;

  void Reserve(size_t count) {
    size_t wanted = 16;
    while (wanted < 2 * count) wanted *= 2;
    if (wanted > slots_.size()) Rehash(wanted);
  }

  size_t Find(std::string_view label) const {
    if (slots_.empty()) return kNone;
    size_t hash = std::hash<std::string_view>()(label);
    for (size_t at = hash & Mask();; at = (at + 1) & Mask()) {
      const Slot& slot = slots_[at];
      if (slot.place == kNone) return kNone;
      if (slot.hash == hash && slot.label == label) return slot.place;
    }
  }

  // Adds label (not there yet, its bytes kept by the caller) at place.
  void Add(std::string_view label, size_t place) {
    if (2 * (count_ + 1) > slots_.size()) Rehash(std::max<size_t>(16, 2 * slots_.size()));
    Insert(Slot{label, std::hash<std::string_view>()(label), place});
    ++count_;
  }

 private:
  struct Slot {
    std::string_view label;
    size_t hash = 0;
    size_t place = kNone;
  };

  size_t Mask() const { return slots_.size() - 1; }

  void Insert(const Slot& slot) {
    size_t at = slot.hash & Mask();
    while (slots_[at].place != kNone) at = (at + 1) & Mask();
    slots_[at] = slot;
  }

  void Rehash(size_t size) {
    std::vector<Slot> old(size);
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.place != kNone) Insert(slot);
    }
  }

  std::vector<Slot> slots_;
  size_t count_ = 0;
};

struct Update {
  UpdateCounts counts;
  bool failed = false;
  std::chrono::steady_clock::time_point start;
  std::vector<StrayRun> strays;
  std::unordered_map<std::string, std::vector<size_t>> strays_by_label;
  // The archive labels, those of the catalog first in its order, each with its
  // newest entry; older ones of the same label (a build run twice) are
  // superseded and go.
  std::vector<LiveArchive> live;
  LabelIndex live_by_label;            // into the entries' labels
  std::deque<std::string> new_labels;  // of archives the catalog did not know
  size_t last_found = 0;               // the live archive found last
  std::vector<const CatalogEntry*> superseded;
  // The device and inode numbers of the archives in the folders, sorted when
  // first asked.
  std::vector<std::pair<uint64_t, uint64_t>> on_disk;
  bool on_disk_sorted = false;
  std::vector<std::string> missing_folders;  // path-list folders not there now
  int32_t scanned_to = 0;
};

// Never freed: the program ends right after the update, and the catalog's
// tens of thousands of entries need not be taken apart first.
Update& update = *new Update;

// ---------------------------------------------------------------------------
// The writer lock, one archive at a time.

DosShare RecordSharing() {
  return builder.config.sharing ? DosShare::kDenyNone : DosShare::kCompat;
}

// Within one turn no other program writes the index: the nodes read again
// and again (the upper levels) are kept in memory until the turn ends, when
// the index is closed and opened afresh by the next.
constexpr uint32_t kTurnReadCacheBytes = 2 * 1024 * 1024;

// A turn may serve several archives or removals in a row, but a tester
// waiting for the lock waits no longer than about this for them: about its
// own time. Turns of 20 ms made a tester beside updates that followed one
// another 2 to 3 times as slow as alone; of 5 ms, 1.3 times, the updates as
// fast within the spread.
constexpr auto kLongestTurn = std::chrono::milliseconds(5);

// An archive up to this size is read within a turn (its directory, and its
// nested archives, take a moment); a larger one is read with the lock let go.
constexpr int64_t kReadInTurnBytes = 1024 * 1024;

bool holding_turn = false;
std::chrono::steady_clock::time_point turn_began;

void TakeTurn() {
  if (holding_turn) return;
  Database& database = builder.database;
  WriterTurn turn = TakeWriterTurn(database.index, RecordSharing(), database.writer_lock);
  if (turn.lock.error != 0) FatalFileFailure(turn.lock);
  if (turn.index_status != 0) IndexFailure(turn.index_status);
  DosCacheReads(IndexFileHandle(database.index.work), kTurnReadCacheBytes);
  holding_turn = true;
  turn_began = std::chrono::steady_clock::now();
}

// The index is closed before the lock goes: its record file is this turn's,
// and removed in it. Left open, it would be removed after the next writer
// had taken the lock, and that writer's repair could find it going.
void EndTurn() {
  if (!holding_turn) return;
  FlushCatalogLines(builder.catalog);
  Database& database = builder.database;
  if (!CloseIndexFile(database.index)) IndexFailure(kIndexCloseFailed);
  ReleaseWriterLock(database.writer_lock);
  holding_turn = false;
}

// A tester waiting for the lock is woken when it goes, but the update, still
// running, could take it again before the tester is: after a long turn the
// update stands aside this long first.
constexpr auto kHandOver = std::chrono::microseconds(300);

// Lets the lock go when this turn has lasted long enough.
void EndLongTurn() {
  if (!holding_turn || std::chrono::steady_clock::now() - turn_began <= kLongestTurn) return;
  EndTurn();
  std::this_thread::sleep_for(kHandOver);
}

// Takes the keys of a run of records out; only with the lock held.
void RemoveKeys(int32_t first, int32_t count, const std::string& label) {
  if (count <= 0) return;
  KeyRemoval removal = RemoveRecordKeys(builder.database, first, count, label);
  if (removal.status != 0) IndexFailure(removal.status);
  update.counts.keys_removed += removal.removed;
}

// Forgets a catalog entry: its keys out, then its "D" line.
void ForgetEntry(const CatalogEntry& entry) {
  RemoveKeys(entry.first, entry.count, entry.label);
  AppendCatalogLine(builder.catalog, GoneLine(entry.id));
}

// ---------------------------------------------------------------------------
// The start: what an earlier run left half done, and what testers recorded.

// An archive whose indexing a stopped run left without its commit: its keys
// go, and it is indexed anew when it is found.
void TakeBackUncommitted() {
  std::vector<CatalogEntry> cut_short;
  for (const auto& [id, entry] : builder.catalog.catalog.entries) {
    if (entry.kind == CatalogKind::kArchive && !entry.committed && !entry.gone) {
      cut_short.push_back(entry);
    }
  }
  for (const CatalogEntry& entry : cut_short) ForgetEntry(entry);
}

void AddToStrays(int32_t number, const MemberRead& read) {
  if (read.error != 0) return;
  if (!update.strays.empty()) {
    StrayRun& last = update.strays.back();
    if (last.first + last.count == number && LabelBelongsTo(read.label, last.label)) {
      last.count += 1;
      return;
    }
  }
  update.strays.push_back(StrayRun{number, 1, OuterLabelGuess(read.label)});
}

// The runs of records that catalog entries hold, gone ones included: their
// records are dead, never taken for a stranger's.
std::vector<std::pair<int32_t, int32_t>> HeldRanges() {
  std::vector<std::pair<int32_t, int32_t>> ranges;
  for (const auto& [id, entry] : builder.catalog.catalog.entries) {
    if (entry.count > 0) ranges.emplace_back(entry.first, entry.first + entry.count);
  }
  std::sort(ranges.begin(), ranges.end());
  return ranges;
}

constexpr size_t kScanBatch = 16384;

void ScanStrayRecords() {
  update.scanned_to = RecordCount(builder.database);
  std::vector<std::pair<int32_t, int32_t>> ranges = HeldRanges();
  size_t next_range = 0;
  std::vector<int32_t> numbers;
  MemberReads reads;
  auto read_batch = [&] {
    ReadMemberRecords(builder.database.files, numbers, reads);
    for (size_t i = 0; i < numbers.size(); ++i) AddToStrays(numbers[i], reads.members[i]);
    numbers.clear();
  };
  for (int32_t r = builder.catalog.catalog.accounted + 1; r <= update.scanned_to; ++r) {
    while (next_range < ranges.size() && ranges[next_range].second <= r) ++next_range;
    if (next_range < ranges.size() && ranges[next_range].first <= r) {
      r = ranges[next_range].second - 1;  // the whole run is held
      continue;
    }
    numbers.push_back(r);
    if (numbers.size() == kScanBatch) read_batch();
  }
  if (!numbers.empty()) read_batch();
  for (size_t i = 0; i < update.strays.size(); ++i) {
    update.strays_by_label[update.strays[i].label].push_back(i);
  }
}

void FindLiveEntries() {
  update.live.reserve(builder.catalog.catalog.entries.size());
  update.live_by_label.Reserve(builder.catalog.catalog.entries.size());
  for (const auto& [id, entry] : builder.catalog.catalog.entries) {
    if (entry.kind != CatalogKind::kArchive || entry.gone) continue;
    size_t place = update.live_by_label.Find(entry.label);
    if (place == LabelIndex::kNone) {
      update.live_by_label.Add(entry.label, update.live.size());
      update.live.push_back(LiveArchive{&entry, false});
      continue;
    }
    // The entries come in the order of their ids: this one is newer.
    LiveArchive& live = update.live[place];
    update.superseded.push_back(live.newest);
    live.newest = &entry;
  }
}

// The live archive of label, made when the catalog does not know it. The
// folders are searched in the order the catalog was written in, so the
// archive after the last one found is tried before the label is looked up.
LiveArchive& LiveArchiveOf(const std::string& prefix, const std::string& name) {
  size_t next = update.last_found + 1;
  if (next < update.live.size() && update.live[next].newest != nullptr) {
    const std::string& label = update.live[next].newest->label;
    if (label.size() == prefix.size() + name.size() &&
        label.compare(0, prefix.size(), prefix) == 0 &&
        label.compare(prefix.size(), name.size(), name) == 0) {
      update.last_found = next;
      return update.live[next];
    }
  }
  const std::string label = prefix + name;
  size_t place = update.live_by_label.Find(label);
  if (place == LabelIndex::kNone) {
    update.new_labels.push_back(label);  // a deque: the views into it stay valid
    place = update.live.size();
    update.live_by_label.Add(update.new_labels.back(), place);
    update.live.emplace_back();
  }
  update.last_found = place;
  return update.live[place];
}

// ---------------------------------------------------------------------------
// The download folders.

bool IsAreaArchive(const DosFileIdentity& identity) {
  if (!update.on_disk_sorted) {
    std::sort(update.on_disk.begin(), update.on_disk.end());
    update.on_disk_sorted = true;
  }
  return std::binary_search(update.on_disk.begin(), update.on_disk.end(),
                            std::make_pair(identity.device, identity.number));
}

bool SameIdentity(const CatalogEntry& entry, const DosFileIdentity& identity) {
  return entry.size == identity.size && entry.modified_ns == identity.modified_ns &&
         entry.number == identity.number;
}

// The catalog's entry id, made by this run.
const CatalogEntry* EntryOf(int64_t id) {
  auto entry = builder.catalog.catalog.entries.find(id);
  return entry == builder.catalog.catalog.entries.end() ? nullptr : &entry->second;
}

using MemberKey = std::tuple<std::string, std::string, std::string>;  // CRC, name, label

std::multiset<MemberKey> TableMembers() {
  std::multiset<MemberKey> members;
  for (int32_t e = 0; e <= builder.last_entry; ++e) {
    const MemberEntry& entry = builder.table.entries[static_cast<size_t>(e)];
    if (entry.crc_text == kNoCrcText) continue;
    members.emplace(entry.crc_text, RecordNameField(entry.name), TrimTrailingBlanks(entry.label));
  }
  return members;
}

std::multiset<MemberKey> RecordMembers(const StrayRun& run) {
  std::vector<int32_t> numbers;
  for (int32_t r = 0; r < run.count; ++r) numbers.push_back(run.first + r);
  MemberReads reads;
  ReadMemberRecords(builder.database.files, numbers, reads);
  std::multiset<MemberKey> members;
  for (const MemberRead& read : reads.members) {
    members.emplace(read.record.crc_text, read.record.name, read.label);
  }
  return members;
}

// A database from before the catalog: an archive whose records hold exactly
// the members it holds now is taken over as it stands, keys and all.
bool TakeOverStrays(const FoundArchive& archive, const std::vector<size_t>& runs,
                    LiveArchive& live) {
  if (runs.size() != 1) return false;
  StrayRun& run = update.strays[runs[0]];
  if (RecordMembers(run) != TableMembers()) return false;
  CatalogEntry entry;
  entry.id = builder.catalog.catalog.next_id;
  entry.first = run.first;
  entry.count = run.count;
  entry.size = archive.identity.size;
  entry.modified_ns = archive.identity.modified_ns;
  entry.number = archive.identity.number;
  entry.read_whole = builder.nested_examined;
  entry.label = TrimTrailingBlanks(archive.name);
  AppendCatalogLine(builder.catalog, ArchiveLine(entry) + CommitLine(entry.id));
  live.newest = EntryOf(entry.id);
  run.resolved = true;
  return true;
}

// An archive that changed, or that the catalog does not know.
void UpdateArchive(const FoundArchive& archive, LiveArchive& slot) {
  const std::string label = TrimTrailingBlanks(archive.name);
  const CatalogEntry* live = slot.newest;
  // A large archive is read with the lock let go: the testers wait only for
  // the writes, and for the reading of archives that take no time.
  if (archive.identity.size > kReadInTurnBytes) EndTurn();
  if (!ReadArchiveMembers(archive.name)) {
    update.failed = true;
    return;
  }
  ShowProcessing(archive.name, builder.table.next_free);
  CheckHotKeys();
  ExpandNestedMembers(archive.name);
  std::vector<size_t> runs;
  if (auto found = update.strays_by_label.find(label); found != update.strays_by_label.end()) {
    runs = found->second;
  }
  if (live == nullptr && !runs.empty() && TakeOverStrays(archive, runs, slot)) {
    EmptyMemberTable(builder.table);
    builder.last_entry = -1;
    update.counts.unchanged += 1;
    return;
  }
  TakeTurn();
  if (live != nullptr) {
    ForgetEntry(CatalogEntry(*live));
    update.counts.changed += 1;
  } else {
    update.counts.added += 1;
  }
  for (size_t i : runs) {
    RemoveKeys(update.strays[i].first, update.strays[i].count, label);
    update.strays[i].resolved = true;
  }
  const int64_t id = builder.catalog.catalog.next_id;  // the entry indexing makes
  IndexMemberTable(archive, update.counts.keys_added);
  slot.newest = EntryOf(id);
  EndLongTurn();
}

// The folders are listed a group at a time, side by side, in the background:
// the first while the database is opened and its catalog read, each next one
// while the one before is looked at.
constexpr size_t kFoldersListedAtOnce = 64;

void StartListing(const std::vector<std::string>& prefixes, size_t first) {
  StartListingArchives(prefixes, first, kFoldersListedAtOnce);
}

// The archive named (its folder's path-list line and name) is there: is it as
// the catalog knows it? Most are, and cost no more than that question.
void LookAtArchive(const std::string& prefix, const DosFoundFile& file) {
  LiveArchive& slot = LiveArchiveOf(prefix, file.name);  // no archive is added to the list below
  slot.seen = true;
  update.on_disk.emplace_back(file.identity.device, file.identity.number);
  update.on_disk_sorted = false;
  const CatalogEntry* live = slot.newest;
  if (live != nullptr && live->read_whole && SameIdentity(*live, file.identity)) {
    update.counts.unchanged += 1;
    EndLongTurn();
    return;
  }
  UpdateArchive(FoundArchiveOf(prefix, file), slot);
}

void UpdateFolder(const std::string& prefix, const DosFolderListing& listing) {
  if (listing.error == kDosPathNotFound) {
    // An unmounted disk is no reason to forget its archives.
    NoteWarning("Path list line names no folder, its archives kept as they were", prefix);
    update.missing_folders.push_back(prefix);
    update.failed = true;
    return;
  }
  for (const DosFoundFile& file : listing.files) {
    LookAtArchive(prefix, file);
    CheckHotKeys();
  }
}

// The first group's listing is begun already (StartListing).
void UpdateFolders(const std::vector<std::string>& prefixes) {
  std::vector<DosFolderListing> listings;
  for (size_t first = 0; first < prefixes.size(); first += kFoldersListedAtOnce) {
    CheckHotKeys();
    EndTurn();  // no tester waits while the listing is finished
    DosFinishListingFolders(listings);
    StartListing(prefixes, first + kFoldersListedAtOnce);
    for (size_t i = first; i < std::min(prefixes.size(), first + kFoldersListedAtOnce); ++i) {
      UpdateFolder(prefixes[i], listings[i - first]);
    }
  }
}

bool UnderMissingFolder(const std::string& label) {
  for (const std::string& prefix : update.missing_folders) {
    if (label.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// What is gone.

// The archives not found in the folders, and the entries that newer ones of
// their labels superseded (not counted as removed: their archives are there).
void ForgetGoneArchives() {
  std::vector<std::pair<CatalogEntry, bool>> gone;  // with whether it was superseded
  for (const CatalogEntry* entry : update.superseded) {
    if (!entry->gone && !UnderMissingFolder(entry->label)) gone.emplace_back(*entry, true);
  }
  for (const LiveArchive& live : update.live) {
    if (live.seen || live.newest == nullptr || live.newest->gone) continue;
    if (!UnderMissingFolder(live.newest->label)) gone.emplace_back(*live.newest, false);
  }
  for (const auto& [entry, superseded] : gone) {
    TakeTurn();
    ForgetEntry(entry);
    EndLongTurn();
    if (!superseded) update.counts.removed += 1;
  }
  EndTurn();
}

// A recorded upload stays while its file is there (found as every name is,
// in any case) and is no archive of a download folder, which is indexed as
// that folder's own.
// A label that names no folder (a tester given a bare name in its node's
// folder) cannot be looked for from here: its upload stays, since forgetting
// what was recorded would let its copies in unseen.
bool NamesItsFolder(const std::string& label) {
  if (label.empty()) return false;
  if (label[0] == '/' || label[0] == '\\') return true;
  return label.size() >= 3 && label[1] == ':' && (label[2] == '\\' || label[2] == '/');
}

bool UploadStays(const std::string& label) {
  if (UnderMissingFolder(label) || !NamesItsFolder(label)) return true;
  DosFileIdentity identity;
  if (DosIdentify(label, identity) != 0) return false;
  return !IsAreaArchive(identity);
}

void SettleUploads() {
  std::vector<CatalogEntry> gone;
  for (const auto& [id, entry] : builder.catalog.catalog.entries) {
    if (entry.kind == CatalogKind::kUpload && !entry.gone && !UploadStays(entry.label)) {
      gone.push_back(entry);
    }
  }
  for (const CatalogEntry& entry : gone) {
    TakeTurn();
    ForgetEntry(entry);
    EndLongTurn();
  }
  EndTurn();
  for (StrayRun& run : update.strays) {
    if (run.resolved) continue;
    if (UploadStays(run.label)) {
      CatalogEntry entry;
      entry.kind = CatalogKind::kUpload;
      entry.id = builder.catalog.catalog.next_id;
      entry.first = run.first;
      entry.count = run.count;
      entry.label = run.label;
      AppendCatalogLine(builder.catalog, UploadLine(entry));
    } else {
      TakeTurn();
      RemoveKeys(run.first, run.count, run.label);
      EndLongTurn();
    }
    run.resolved = true;
  }
  EndTurn();
  if (update.scanned_to != builder.catalog.catalog.accounted) {
    AppendCatalogLine(builder.catalog, AccountedLine(update.scanned_to));
  }
}

// A catalog kept by appends grows with every change: once it has twice the
// lines it needs, it is written anew.
void CompactCatalog() {
  if (builder.catalog.lines_appended == 0) return;
  const Catalog& catalog = builder.catalog.catalog;
  if (catalog.lines > 2 * CatalogTextLines(catalog) + 64) RewriteCatalog(builder.catalog);
}

std::string Summary(const char* ending) {
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - update.start).count();
  char time[32];
  std::snprintf(time, sizeof time, "%.2f s", seconds);
  const UpdateCounts& c = update.counts;
  return std::string("Update") + ending + ": " + std::to_string(c.added) + " archives added, " +
         std::to_string(c.changed) + " changed, " + std::to_string(c.removed) + " removed, " +
         std::to_string(c.unchanged) + " unchanged; " + std::to_string(c.keys_added) +
         " keys added, " + std::to_string(c.keys_removed) + " removed; " + time;
}

// F10 stops the update where it is; the database stays whole (the archive in
// hand is done again by the next update).
[[noreturn]] void StopUpdate() {
  SetRunSummary(Summary(" stopped by F10"), update.failed);
  NormalEnd();
}

void StartUpdate() {
  ArmHotKeys(builder.counters, StopUpdate);
  builder.counters.start = TimeOfDay();
  update.start = std::chrono::steady_clock::now();
  StartBuildRun("ZIP Duplicate DB Build 1.51", builder.counters, builder.config);
  builder.updating = true;
  builder.database = DatabaseIn(builder.config.lines[1]);
  builder.names_formed = true;
  CheckHotKeys();
}

void OpenUpdatedDatabase() {
  if (int16_t status = OpenIndexFile(builder.database.index); status != 0) IndexFailure(status);
  FileFailure failure = OpenRecordFiles(builder.database, RecordSharing());
  if (failure.error != 0) FatalFileFailure(failure);
  OpenCatalog(builder.catalog, builder.database);
  LoadCatalog(builder.catalog, builder.database);
  ClearMemberTable(builder.table);
}

}  // namespace

void RunUpdate() {
  StartUpdate();
  PathList paths;
  ReadPathList(builder.config.lines[0], builder.config.sharing, paths);
  if (paths.too_long) FatalError("More than 999 download paths", builder.config.lines[0]);
  StartListing(paths.directories, 0);
  OpenUpdatedDatabase();
  TakeTurn();
  TakeBackUncommitted();
  ScanStrayRecords();
  EndTurn();
  FindLiveEntries();
  UpdateFolders(paths.directories);
  ForgetGoneArchives();
  SettleUploads();
  CompactCatalog();
  SetRunSummary(Summary(""), update.failed);
  NormalEnd();
}
