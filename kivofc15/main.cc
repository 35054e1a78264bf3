// KIVOFC15, the upload tester: started by the BBS host with an uploaded ZIP
// archive and UPLOAD (or by the sysop with TEST), it looks every member up in
// the advert index and the duplicate index, lists adverts and duplicates for
// deletion, declines the upload when its share of duplicates reaches the
// threshold, appends a report, leaves PCBPASS.TXT or PCBFAIL.TXT, records the
// members, and tells the outcome by exit status:
//   0 no counted duplicates;
//   1 the tester could not do its work (a bad command line, no KIVO.CFG, an
//     index that cannot be opened, a file error, an upload that is no ZIP
//     archive or holds a member it could not look at): a broken installation
//     or an unexamined upload never passes;
//   2 accepted although it holds duplicates, or duplicates listed for deletion;
//   3 declined.

#include <string>
#include <vector>

#include "buildscreen.h"
#include "config.h"
#include "dbfiles.h"
#include "dosserv.h"
#include "dosserv_safe.h"
#include "dostext.h"
#include "fatal.h"
#include "indexfail.h"
#include "layout.h"
#include "nested.h"
#include "program.h"
#include "screen.h"
#include "suffix.h"
#include "textfile.h"
#include "upload.h"
#include "window.h"

namespace {

constexpr int kConfigurationLines = 6;
constexpr int16_t kStatusCouldNotTest = 1;
const char kTestReportName[] = "KIVO-TST.OUT";
const char kRuleLine75[] =
    "---------------------------------------------------"
    "------------------------";
static_assert(sizeof kRuleLine75 - 1 == 75);

UploadTest test;

// What is wrong with a call the tester cannot act on, for its line on
// standard error; empty words when nothing is.
struct BadCall {
  std::string what;
  std::string name;
};

// Holds the upload: the file of exactly the given name when there is one, else
// the upper-cased name resolved as every DOS name is.
BadCall HoldUpload(const std::string& given, const std::string& word) {
  int16_t error = DosHoldUpload(given, word, DosShare::kCompat, test.upload);
  if (error == 0) return {};
  bool special = DosIsSpecialFile(word) || (!given.empty() && DosIsSpecialFile(given));
  return {error == kDosAccessDenied && special ? "Not an ordinary file" : DosErrorName(error),
          given.empty() ? word : given};
}

// The options, the archive and the mode. A call the tester cannot act on is
// never a clean upload: it ends with status 1 and its line.
BadCall ReadCommandLine(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  TesterCommandLine line = ReadTesterCommandLine(arguments);
  if (!line.understood) return {"Command line not understood", CommandTail(argc, argv)};
  const std::vector<std::string>& words = line.words;
  std::string archive = words.empty() ? std::string() : words[0];
  test.mode = words.size() < 2 ? std::string() : words[1];
  test.upload_name = line.label.empty() ? archive : UpperCase(line.label);
  test.write_places = line.places;
  if (test.mode != "UPLOAD" && test.mode != "TEST") {
    return {"The mode must be UPLOAD or TEST", test.mode};
  }
  if (!EndsWithZip(archive)) return {"The archive name must end in .ZIP", archive};
  return HoldUpload(line.archive, archive);
}

void ReadSettings() {
  Configuration config;
  ReadConfiguration(kConfigurationLines, config);
  test.sharing = config.sharing;
  test.database = DatabaseIn(config.lines[1]);
  test.adverts.name = test.database.names.adverts;
  test.delete_duplicates = SwitchIsOn(config.lines[2]);
  test.decline_threshold = ConvertThreshold(config.lines[3]);
  test.report_name = test.mode == "TEST" ? kTestReportName : config.lines[4];
  test.delete_ads = SwitchIsOn(config.lines[5]);
}

// False after an index failure (window shown, exit status 1).
bool OpenIndex(SystemIndex& index) {
  int16_t status = OpenIndexFile(index);
  if (status == 0) return true;
  ShowAndReportIndexFailure(status, IndexFailProgram::kUploadTester, index.name);
  test.exit_status = kStatusCouldNotTest;
  return false;
}

// The first 256 lines of KIVO.ADN, upper-cased, trailing blanks removed.
void LoadAllowedList() {
  const std::string& name = test.database.names.allowed;
  TextReader reader;
  int16_t error = TextOpenRegular(name, SharingMode(test.sharing), reader);
  if (error != 0) FatalFileError(error, name);
  std::string line;
  while (!TextAtEnd(reader)) {
    if (test.allowed.size() >= static_cast<size_t>(kMaxAllowedEntries)) {
      test.allowed_overflow = true;
      break;
    }
    TextReadLine(reader, line);
    test.allowed.push_back(TrimTrailingBlanks(UpperCase(line)));
  }
  if (reader.line_too_long) FatalError(kTextLineTooLong, name);
  TextClose(reader);
}

void OpenReport() {
  // The sysop's report file may well be a link; KIVO-TST.OUT lies in the current folder.
  test.report = UploadMode(test) ? OpenForAppending(test.report_name, test.sharing)
                                 : OpenForAppendingUnlinked(test.report_name, test.sharing);
  ReportLine(test, kRuleLine75);
  if (test.allowed_overflow) {
    ReportLine(test, " ****  WARNING - 256 MAXIMUM ALLOWED DUPLICATE FILENAMES SPECIFIED!");
    ReportLine(test, " ****            YOU HAVE DEFINED MORE!  >256 NOT PROCESSED!");
  }
}

// The database, the allowed list, the advert index and the report; false after
// an index failure.
bool OpenEverything() {
  Database& database = test.database;
  if (!OpenIndex(database.index)) return false;
  // Most databases have no allowed list: one question tells that (on a
  // network file system each question of a name that is not there reads the
  // folder, to find it in another case).
  const std::string& allowed = database.names.allowed;
  DosFileIdentity there;
  test.allowed_present = DosIdentify(allowed, there) == 0 &&
                         (FileExists(allowed) == kDosYes || DosIsSpecialFile(allowed));
  FileFailure failure = OpenRecordFiles(database, SharingMode(test.sharing));
  if (failure.error != 0) FatalFileFailure(failure);
  if (test.allowed_present) LoadAllowedList();
  if (!OpenIndex(test.adverts)) return false;
  OpenReport();
  return true;
}

int EndRun() {
  FlushReport(test);
  DosReleaseUpload(test.upload);
  // The verdict stands; a recording that may not have reached the database
  // (a network file system's server refused it) is told, once.
  FileFailure closed = CloseDatabase(test.database);
  if (closed.error != 0 && UploadMode(test) && !test.keys_not_written) {
    WriteErrorLine(RecordErrorName(closed.error) + ", what was recorded may not be kept",
                   closed.name);
  }
  CloseIndexFile(test.adverts);
  CloseFile(test.report);
  SetExitCode(test.exit_status);
  ScreenEnd();
  return ExitCode();
}

}  // namespace

int main(int argc, char** argv) {
  if (!StartProgram(argc, argv, "KIVOFC15")) return 0;
  ScreenStart(ScreenUse::kConsole);
  // A test reads some 200 index nodes: plain reads cost less than the page
  // faults (and the unmapping) of a mapping, and keep the program small.
  DosAllowMappedReads(false);
  // What other nodes record is read under the readers' lock and the writer
  // lock: the database's files catch up with a network file system's server
  // there, not at their opens as well.
  DosCatchUpUnderLocksOnly(true);
  DosPrint(kBannerLine);
  DosPrint("Upload test module 1.51");
  BadCall bad = ReadCommandLine(argc, argv);
  if (!bad.what.empty()) {
    WriteErrorLine(bad.what, TextSafe(bad.name));
    test.exit_status = kStatusCouldNotTest;
    return EndRun();
  }
  SeedRandomFromTimeOfDay();
  ReadSettings();
  if (!OpenEverything()) return EndRun();
  if (!ExamineUpload(test)) {
    test.exit_status = kStatusCouldNotTest;
    return EndRun();
  }
  ProduceResults(test);
  RecordUpload(test);
  return EndRun();
}
