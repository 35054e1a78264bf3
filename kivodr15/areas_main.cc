/*
 * Runs the area report as a mode of its own, from the command line to the exit of the program.
 * RunAreaReport reads the options, the configuration and the path list, loads the records under
 * the readers' lock, gathers them into archives and counts them by folder. Archives that the first
 * count asks for are then looked at on disk and everything is counted again. The result is
 * formatted by MakeReport and written by WriteReport. Errors end the program where they are met,
 * so later steps can rely on the earlier ones.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "areas.h"
#include "areas_count.h"
#include "areas_format.h"
#include "areas_gather.h"
#include "config.h"
#include "dbfiles.h"
#include "dosserv.h"
#include "dosserv_safe.h"
#include "fatal.h"
#include "indexfail.h"
#include "keywalk.h"
#include "screen.h"
#include "writerlock.h"

namespace {

enum class Format { kText, kCsv, kJson, kHtml };

struct AreaOptions {
  Format format = Format::kText;
  std::string output;  // empty: standard output
};

[[noreturn]] void RefuseCommandLine(const std::string& what, const std::string& argument) {
  WriteErrorLine(what + " (--help shows its use)", argument);
  std::exit(1);
}

AreaOptions ParseAreaOptions(int argc, char** argv) {
  AreaOptions options;
  bool format_given = false, output_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    auto take_value = [&]() -> std::string {
      // An empty name is refused like a missing one, because an empty options.output means
      // standard output further on.
      if (i + 1 >= argc || argv[i + 1][0] == '\0') RefuseCommandLine("Needs a file name", argument);
      return argv[++i];
    };
    auto set_format = [&](Format format) {
      // One format only: naming a second is refused, even when it is the same one again.
      if (format_given) RefuseCommandLine("Takes one of --csv, --json and --html", argument);
      format_given = true;
      options.format = format;
    };
    // The switch that chose this mode is skipped wherever it stands, and may be repeated.
    if (argument == "--areas") continue;
    if (argument == "--csv") {
      set_format(Format::kCsv);
    } else if (argument == "--json") {
      set_format(Format::kJson);
    } else if (argument == "--html") {
      set_format(Format::kHtml);
      options.output = take_value();
    } else if (argument == "--output") {
      if (output_given) RefuseCommandLine("Takes --output once", argument);
      output_given = true;
      options.output = take_value();
    } else {
      RefuseCommandLine("Does not take this argument", argument);
    }
  }
  // Checked after the loop so that the order of the two options does not matter.
  if (options.format == Format::kHtml && output_given) {
    RefuseCommandLine("--html names its own file", "--output");
  }
  return options;
}

// The database as it stands, read under the readers' lock, which is let go
// once the records and the catalog are read: the archives are read without
// holding testers up.
LabelledMembers ReadDatabase(const Configuration& config, ArchivesAsBuilt& as_built) {
  Database database = DatabaseIn(config.lines[1]);
  int16_t status = OpenIndexFile(database.index);
  auto index_failure = [&database](int16_t failed) {
    std::string reason = IndexFailureReason(database.index.name);
    FatalError(IndexFailureWords(failed, IndexFailProgram::kReporter), database.index.name, reason);
  };
  if (status != 0) index_failure(status);
  FileFailure failure =
      OpenRecordFiles(database, config.sharing ? DosShare::kDenyNone : DosShare::kCompat);
  if (failure.error != 0) FatalFileFailure(failure);
  DosHandle index_handle = IndexFileHandle(database.index.work);
  // The lock comes before anything is read from the index or the records, so that writers cannot
  // change them between the steps below.
  if (DosLockAgainstWriters(index_handle, kWriterLockSeconds) != 0) {
    FatalError(kWriterLockTimeout, database.index.name);
  }
  // The index was opened before the lock was held, so its root is taken afresh now; a writer may
  // have changed it in between.
  IndexRefreshRoot(database.index.work, status);
  if (status != kIndexOk) index_failure(status);
  std::vector<int32_t> numbers;
  std::vector<bool> crc_shared;
  // Fills two lists that go together to ReadIndexedMembers: the record numbers and whether their
  // CRC is shared.
  status = CollectKeyData(database.index.work, numbers, crc_shared);
  if (status != kIndexOk) index_failure(status);
  LabelledMembers members = ReadIndexedMembers(database.files, numbers, crc_shared);
  // The catalog can spare only archives whose keys share no CRC text.
  bool any_alone = std::find(members.crc_shared.begin(), members.crc_shared.end(), false) !=
                   members.crc_shared.end();
  // Has to happen before the unlock, so that the catalog belongs to the same state as the records.
  // When every member's CRC is shared it is not read, and as_built stays as the caller made it.
  if (any_alone) as_built = ReadArchivesAsBuilt(database, config.sharing);
  DosUnlockAgainstWriters(index_handle);
  CloseDatabase(database);
  return members;
}

// The text format leaves the switch and is built at the end. Only there does bold matter: it is
// used when the report goes to standard output and that is a terminal, so a file gets no escape
// codes.
std::string MakeReport(const AreaOptions& options, const AreaReport& report,
                       const ReportSource& source) {
  switch (options.format) {
    case Format::kCsv:
      return CsvReport(report);
    case Format::kJson:
      return JsonReport(report, source);
    case Format::kHtml:
      return HtmlReport(report, source);
    case Format::kText:
      break;
  }
  return TextReport(report, options.output.empty() && StandardOutputIsTerminal());
}

void WriteReport(const std::string& name, const std::string& text) {
  if (name.empty()) {
    // The flush is checked as well, because output held in the buffer may fail only when it is
    // flushed.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
      FatalError("Write error", "standard output");
    }
    return;
  }
  DosHandle handle = kNoHandle;
  int16_t error = DosCreateReplacing(name, DosShare::kCompat, handle);
  if (error != 0) FatalFileError(error, name);
  for (size_t at = 0; at < text.size();) {
    // DosWrite takes a 32-bit count, so long text goes out in pieces of at most 1 GiB: 2.5 GiB
    // takes pieces of 1, 1 and 0.5 if each is written whole. A shorter write just moves the start
    // of the next piece.
    auto count = static_cast<uint32_t>(std::min<size_t>(text.size() - at, 1u << 30));
    uint32_t written = 0;
    error = DosWrite(handle, text.data() + at, count, written);
    // A write that reports no error but takes no bytes would repeat this loop for ever, so it
    // counts as a full disk.
    if (error == 0 && written == 0) error = kDosDiskFull;
    if (error != 0) FatalFileError(error, name);
    at += written;
  }
  // Closing can fail too, and the report counts as written only once this has succeeded.
  error = DosCloseReplacing(handle);
  if (error != 0) FatalFileError(error, name);
}

}  // namespace

bool AreaReportWanted(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--areas") == 0) return true;
  }
  return false;
}

void RunAreaReport(int argc, char** argv) {
  AreaOptions options = ParseAreaOptions(argc, argv);
  Configuration config;
  ReadConfiguration(4, config);
  PathList paths;
  ReadPathList(config.lines[0], config.sharing, paths);
  // Refused before the database is opened, so no lock is taken for a run that cannot go on.
  if (paths.too_long) {
    FatalError("The maximum of 999 download paths has been exceeded", config.lines[0]);
  }
  ArchivesAsBuilt as_built;
  LabelledMembers members = ReadDatabase(config, as_built);
  std::vector<std::string> folders = DistinctFolders(paths.directories);
  // members is moved from here and must not be used afterwards.
  std::vector<ArchiveSeen> archives = GatherArchives(folders, std::move(members), as_built);
  // Replaces the catalog data with an empty value, since nothing below needs it.
  as_built = ArchivesAsBuilt();
  std::vector<size_t> to_read;
  // The first count also puts into to_read the indexes of archives that have to be looked at on
  // disk. If there are none, this report is the final one.
  AreaReport report = CountAreas(folders, archives, to_read);
  if (!to_read.empty()) {
    for (size_t a : to_read) archives[a].disk = LookAtArchive(archives[a].name);
    // Counted afresh from all archives, because what was found on disk can change the figures of
    // more than one folder.
    report = CountAreas(folders, archives);
  }
  // The archives are not given back one by one: the program ends once the
  // report is out.
  WriteReport(options.output, MakeReport(options, report, {config.lines[0], config.lines[1]}));
  std::exit(0);
}
