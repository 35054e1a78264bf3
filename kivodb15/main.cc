// KIVODB15, the database builder: indexes every member of every ZIP archive in
// the download directories of the path list (and of ZIP archives nested one
// level inside them) into KIVO.NDX, KIVO.DAT and KIVO.PTH.
//
// The builder never empties an existing database: every run appends (KIVODB15
// --update, update.h, brings one in line instead). F1 shows
// the status window; F10 abandons the build and deletes the three files. A run
// that stops before its work is done (no KIVO.CFG, an index failure, a path
// list of more than 999 lines, a file error) ends with exit status 1 and one
// line on standard error; only F10 and a complete run end with 0.

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive.h"
#include "buildrun.h"
#include "buildscreen.h"
#include "config.h"
#include "dbfiles.h"
#include "dosserv.h"
#include "fatal.h"
#include "index.h"
#include "indexfail.h"
#include "nested.h"
#include "program.h"
#include "records.h"
#include "safepoint.h"
#include "screen.h"
#include "suffix.h"
#include "textfile.h"
#include "update.h"
#include "zipdir.h"

namespace {

const char kTooManyPaths[] = "More than 999 download paths";

// F10: the sysop gave up the build, and the whole database goes with it.
[[noreturn]] void AbortBuild() {
  CloseCatalog(builder.catalog);
  CloseDatabase(builder.database);
  if (builder.names_formed) {
    const DatabaseNames& names = builder.database.names;
    for (const std::string& name : {names.index, names.records, names.paths, names.catalog}) {
      KillFile(name);
    }
  }
  FinishBuildRun(builder.counters);
}

// A path list of more than 999 lines, found before any archive is read: the
// files this run created go again, and the run ends as a failure.
[[noreturn]] void StopOnTooLongPathList() {
  CloseCatalog(builder.catalog);
  CloseDatabase(builder.database);
  for (const std::string& name : builder.created) KillFile(name);
  FinishBuildRun(builder.counters, RunFailure{kTooManyPaths, builder.config.lines[0]});
}

// Notes name as created by this run when it is not there before its open.
void NoteWhenAbsent(const std::string& name) {
  if (!DatabaseFilePresent(name)) builder.created.push_back(name);
}

// With the writer lock held no other program writes the index, and the builder
// writes it through its own handle alone: the nodes it changes wait in memory
// and go to the file at a flush (when the cache is full, and at the end), and
// the nodes it reads again and again are kept. Without write-back
// (KIVO_NODE_CACHE_KIB=0) every write goes straight to the file, and reads
// are kept in a small cache. Either ends when the index is closed; it is
// turned on only after the index's last reopen.
constexpr uint32_t kIndexReadCacheBytes = 2 * 1024 * 1024;

void CacheIndexNodes(IndexWorkArea& work) {
  uint64_t bound = BuilderNodeCacheBytes();
  if (bound == 0) {
    DosCacheReads(IndexFileHandle(work), kIndexReadCacheBytes);
    return;
  }
  int16_t status = 0;
  IndexWriteBack(work, bound, status);
  if (status != 0) IndexFailure(status);
  builder.writes_back = true;
}

// One writer at a time: the builder holds the database's writer lock for its
// whole run, and works from the index header as it stands once it holds it.
void TakeWriterLock() {
  Database& database = builder.database;
  WriterTurn turn = TakeWriterTurn(database.index, DosShare::kDenyNone, database.writer_lock);
  if (turn.lock.error != 0) FatalFileFailure(turn.lock);
  if (turn.index_status != 0) IndexFailure(turn.index_status);
  CacheIndexNodes(database.index.work);
}

void OpenDatabaseFiles() {
  NoteWhenAbsent(builder.database.names.records);
  NoteWhenAbsent(builder.database.names.paths);
  DosShare share = builder.config.sharing ? DosShare::kDenyBoth : DosShare::kCompat;
  FileFailure failure = OpenRecordFiles(builder.database, share);
  if (failure.error != 0) FatalFileFailure(failure);
}

// Every record before the build is accounted for (none, in a database the
// build starts): a complete build then says that of its own records too.
bool accounted_before = false;

// The catalog of a database that the build starts: every record it writes is
// accounted for, so the next update looks only at what comes after them.
void StartCatalog() {
  NoteWhenAbsent(builder.database.names.catalog);
  OpenCatalog(builder.catalog, builder.database);
  builder.catalog.keep_entries = false;
  LoadCatalog(builder.catalog, builder.database);
  accounted_before = builder.catalog.catalog.accounted == RecordCount(builder.database);
}

// The end of a complete build: its keys in the file, and where every record
// before it was accounted for, so is every record now (the next update need
// not look for testers' records among them: none ran beside the build).
void EndCompleteBuild() {
  FlushIndex();
  if (accounted_before) {
    AppendCatalogLine(builder.catalog, AccountedLine(RecordCount(builder.database)));
  }
  NormalEnd();
}

void StartUp() {
  ArmHotKeys(builder.counters, AbortBuild);
  builder.counters.start = TimeOfDay();
  StartBuildRun("ZIP Duplicate DB Build 1.51", builder.counters, builder.config);
  builder.database = DatabaseIn(builder.config.lines[1]);
  builder.names_formed = true;
  CheckHotKeys();

  NoteWhenAbsent(builder.database.names.index);
  if (int16_t status = OpenIndexFile(builder.database.index); status != 0) IndexFailure(status);
  TakeWriterLock();
  OpenDatabaseFiles();
  StartCatalog();
  ClearMemberTable(builder.table);
  CheckHotKeys();
}

// A path-list line is used as written: "*.ZIP" goes right after it. A line
// that names a folder without its trailing "/" searches the folder above it
// for names that begin with the folder's, and a line whose folder is missing
// finds nothing: both look like an empty area, and the sysop is told.
void CheckPathLine(const std::string& prefix, int16_t search_error) {
  bool separated = !prefix.empty() && (prefix.back() == '/' || prefix.back() == '\\');
  if (!separated && !prefix.empty() && DirectoryExists(prefix) == kDosYes) {
    NoteWarning("Path list line names a folder without its trailing /", prefix);
  } else if (search_error == kDosPathNotFound) {
    NoteWarning("Path list line names no folder", prefix);
  }
}

// An archive no larger than this is read whole ahead of its turn, by a thread
// of the services layer, while the archives before it are indexed; a larger
// one is walked on disk when its turn comes.
constexpr uint64_t kReadAheadBytes = 1024 * 1024;

void ProcessArchive(const FoundArchive& archive) {
  SafePointEnter();  // the archive is one change to the database
  ReadArchiveMembers(archive.name);
  ShowProcessing(archive.name, builder.table.next_free);
  CheckHotKeys();
  ExpandNestedMembers(archive.name);
  int64_t keys = 0;
  IndexMemberTable(archive, keys);
  // A polite signal that came meanwhile ends the run here, once the keys
  // waiting in memory are in the file.
  if (SafePointStopPending()) FlushBeforeStop();
  SafePointLeave();
}

// The archives of one path-list line, in the order of its folder's search.
void ProcessDirectory(const std::string& prefix, const DosFolderListing& listing) {
  CheckPathLine(prefix, listing.error);
  for (const DosFoundFile& file : listing.files) ProcessArchive(FoundArchiveOf(prefix, file));
}

// The folders are listed a group at a time, side by side (the services
// layer's threads), each group in the background while the one before is
// indexed: a few folders, so that the two listings held at once stay small
// beside the index's nodes (8 folders of 840 archives cost a build of 42,000
// 0.7 MiB more at its peak). A group's archives are read ahead as one run.
constexpr size_t kFoldersListedAtOnce = 4;

void StartListing(const std::vector<std::string>& prefixes, size_t first) {
  StartListingArchives(prefixes, first, kFoldersListedAtOnce);
}

void ProcessDirectories(const std::vector<std::string>& prefixes) {
  const DosShare share = ArchiveShare(builder.config.sharing);
  std::vector<DosFolderListing> listings;
  StartListing(prefixes, 0);
  for (size_t first = 0; first < prefixes.size(); first += kFoldersListedAtOnce) {
    size_t end = std::min(prefixes.size(), first + kFoldersListedAtOnce);
    CheckHotKeys();
    DosFinishListingFolders(listings);
    StartListing(prefixes, end);
    std::vector<DosReadAheadFolder> folders;
    for (size_t i = first; i < end; ++i) {
      folders.push_back({prefixes[i] + "*.ZIP", prefixes[i], &listings[i - first].files});
    }
    DosStartReadingAhead(folders, share, kReadAheadBytes);
    for (size_t i = first; i < end; ++i) {
      CheckHotKeys();
      ProcessDirectory(prefixes[i], listings[i - first]);
    }
    DosStopReadingAhead();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!StartProgram(argc, argv, "KIVODB15")) return 0;
  const bool updating = argc == 2 && std::string(argv[1]) == "--update";
  if (!updating) RefuseArguments(argc, argv);
  ScreenStart(ScreenUse::kWindows);
  // The builder may run for hours over a growing index: it reads nodes with
  // plain reads, so that its memory stays the same however large the area.
  DosAllowMappedReads(false);
  if (updating) RunUpdate();
  // The build's peak memory is weighed against the peer's; its threads only
  // read and list.
  DosShareHeapWithThreads();
  StartUp();
  PathList paths;
  ReadPathList(builder.config.lines[0], builder.config.sharing, paths);
  if (paths.too_long) StopOnTooLongPathList();
  ProcessDirectories(paths.directories);
  EndCompleteBuild();
}
