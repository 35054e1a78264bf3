// KIVOFC15, the upload tester: started by the BBS host with an uploaded ZIP
// archive and UPLOAD (or by the sysop with TEST), it looks every member up in
// the advert index and the duplicate index, lists adverts and duplicates for
// deletion, declines the upload when its share of duplicates reaches the
// threshold, appends a report, leaves PCBPASS.TXT or PCBFAIL.TXT, records the
// members, and tells the outcome by exit status:
//   0 no counted duplicates, or a bad command line (nothing is written then);
//   1 the tester could not do its work (no KIVO.CFG, an index that cannot be
//     opened, a file error): a broken installation never passes an upload;
//   2 accepted although it holds duplicates, or duplicates listed for deletion;
//   3 declined.

#include <string>
#include <vector>

#include "buildscreen.h"
#include "config.h"
#include "dosserv.h"
#include "fatal.h"
#include "index.h"
#include "indexfail.h"
#include "layout.h"
#include "nested.h"
#include "screen.h"
#include "suffix.h"
#include "textfile.h"
#include "upload.h"
#include "usage.h"
#include "window.h"
#include "writerlock.h"

namespace {

constexpr int kConfigurationLines = 6;
constexpr int16_t kStatusCouldNotTest = 1;
const char kTestReportName[] = "KIVO-TST.OUT";
const char kRuleLine75[] =
    "---------------------------------------------------"
    "------------------------";
static_assert(sizeof kRuleLine75 - 1 == 75);

UploadTest test;

void AllocateWorkAreas() {
  int16_t words = 0;
  IndexWorkSize(kIndexKeyLength, kIndexOrder, kIndexHeightFactor, words);
  test.main_work.assign(static_cast<size_t>(words) + 1, 0);
  test.advert_work.assign(static_cast<size_t>(words) + 1, 0);
}

// The archive name and the mode; false when the command line is not one the
// tester acts on (it then ends silently with status 0).
bool ReadCommandLine(int argc, char** argv) {
  std::vector<std::string> words = CommandWords(std::vector<std::string>(argv + 1, argv + argc));
  test.upload_name = words.empty() ? std::string() : words[0];
  test.mode = words.size() < 2 ? std::string() : words[1];
  if (test.mode != "UPLOAD" && test.mode != "TEST") return false;
  if (FileExists(test.upload_name) != kDosYes) return false;
  return EndsWithZip(test.upload_name);
}

void SeedFromTimeOfDay() {
  int16_t hour = 0, minute = 0, second = 0;
  ParseTime(TimeOfDay(), hour, minute, second);
  uint16_t packed = 0;
  PackTime(hour, minute, second, packed);
  SeedRandom(packed);
}

void ReadSettings() {
  SetMissingConfigurationStatus(kStatusCouldNotTest);
  Configuration config;
  ReadConfiguration(kConfigurationLines, config);
  test.sharing = config.sharing;
  test.database_directory = config.lines[1];
  test.delete_duplicates = SwitchIsOn(config.lines[2]);
  test.decline_threshold = ConvertThreshold(config.lines[3]);
  test.report_name = test.mode == "TEST" ? kTestReportName : config.lines[4];
  test.delete_ads = SwitchIsOn(config.lines[5]);
  const std::string& directory = test.database_directory;
  test.index_name = directory + "\\KIVO.NDX";
  test.records_name = directory + "\\KIVO.DAT";
  test.paths_name = directory + "\\KIVO.PTH";
  test.allowed_name = directory + "\\KIVO.ADN";
  test.advert_name = directory + "\\KIVO-BBA.NDX";
}

// False after an index failure (window shown, exit status 1).
bool OpenIndex(const std::string& name, IndexWorkArea& work, bool& open) {
  int16_t status = 0;
  IndexOpen(name, kIndexKeyLength, kIndexOrder, kIndexHeightFactor, work, status);
  if (status != 0) {
    ShowIndexFailure(status, IndexFailProgram::kUploadTester);
    test.exit_status = kStatusCouldNotTest;
    return false;
  }
  open = true;
  return true;
}

void OpenDatabaseFile(const std::string& name, DosHandle& handle) {
  int16_t error = DosOpenOrCreate(name, DosAccess::kReadWrite, SharingMode(test.sharing), handle);
  if (error != 0) FatalFileError(error, name);
}

// The first 256 lines of KIVO.ADN, upper-cased, trailing blanks removed.
void LoadAllowedList() {
  TextReader reader;
  int16_t error = TextOpen(test.allowed_name, SharingMode(test.sharing), reader);
  if (error != 0) FatalFileError(error, test.allowed_name);
  std::string line;
  while (!TextAtEnd(reader)) {
    if (test.allowed.size() >= static_cast<size_t>(kMaxAllowedEntries)) {
      test.allowed_overflow = true;
      break;
    }
    TextReadLine(reader, line);
    test.allowed.push_back(TrimTrailingBlanks(UpperCase(line)));
  }
  TextClose(reader);
}

void OpenReport() {
  test.report = OpenForAppending(test.report_name, test.sharing);
  ReportLine(test, kRuleLine75);
  if (test.allowed_overflow) {
    ReportLine(test, " ****  WARNING - 256 MAXIMUM ALLOWED DUPLICATE FILENAMES SPECIFIED!");
    ReportLine(test, " ****            YOU HAVE DEFINED MORE!  >256 NOT PROCESSED!");
  }
}

// The database, the allowed list, the advert index and the report; false after
// an index failure.
bool OpenEverything() {
  if (!OpenIndex(test.index_name, test.main_work, test.main_open)) return false;
  test.allowed_present = FileExists(test.allowed_name) == kDosYes;
  OpenDatabaseFile(test.records_name, test.database.records);
  OpenDatabaseFile(test.paths_name, test.database.paths);
  if (test.allowed_present) LoadAllowedList();
  if (!OpenIndex(test.advert_name, test.advert_work, test.advert_open)) return false;
  OpenReport();
  return true;
}

int EndRun() {
  int16_t status = 0;
  if (test.main_open) IndexClose(test.main_work, status);
  if (test.advert_open) IndexClose(test.advert_work, status);
  test.main_open = test.advert_open = false;
  CloseFile(test.database.records);
  CloseFile(test.database.paths);
  CloseFile(test.report);
  ReleaseWriterLock(test.writer_lock);
  SetExitCode(test.exit_status);
  ScreenEnd();
  return ExitCode();
}

}  // namespace

int main(int argc, char** argv) {
  if (AnswerHelpOrVersion(argc, argv, "KIVOFC15")) return 0;
  SetProgramName("KIVOFC15");
  ScreenStart(ScreenUse::kConsole);
  AllocateWorkAreas();
  DosPrint(kBannerLine);
  DosPrint("Upload test module 1.51");
  if (!ReadCommandLine(argc, argv)) return EndRun();
  SeedFromTimeOfDay();
  ReadSettings();
  if (!OpenEverything()) return EndRun();
  ExamineUpload(test);
  ProduceResults(test);
  RecordUpload(test);
  return EndRun();
}
