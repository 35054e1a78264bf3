#include "indexfail.h"

#include "dosserv.h"
#include "errwind.h"
#include "fatal.h"
#include "screen.h"

namespace {

constexpr int kMessageLines = 10;
const char kContactAuthor[] = "Please contact Halvek";
const char kContactRepair[] = "Please contact your hardware repair technician.";

const char* UnknownStatusWords(IndexFailProgram program) {
  switch (program) {
    case IndexFailProgram::kUploadTester:
      return "Unknown Error Code:";
    case IndexFailProgram::kReporter:
      return "Unknown error in Btree routines";
    default:
      return "Unknown error in Btree";
  }
}

// A counter as the programs print numbers: a leading blank when not negative.
std::string SignedText(int value) {
  return value < 0 ? std::to_string(value) : " " + std::to_string(value);
}

}  // namespace

std::vector<std::string> IndexFailureLines(int16_t status, IndexFailProgram program) {
  std::vector<std::string> lines(kMessageLines + 1);
  lines[1] = "Critical Error in Btree Routines!!!";
  lines[6] = "Press any key to return to DOS...";
  switch (status) {
    case 3:
      lines[2] = "Cannot open or Create";
      lines[4] = kContactAuthor;
      break;
    case 4:
      lines[2] = "Invalid Btree file or work area";
      lines[4] = kContactAuthor;
      break;
    case 5:
      lines[2] = "DOS Write error";
      lines[4] = kContactRepair;
      break;
    case 6:
      lines[2] = "DOS I/O error";
      lines[4] = kContactRepair;
      break;
    case 7:
      lines[2] = "HEIGHT factor too small";
      lines[4] = kContactAuthor;
      break;
    default:
      lines[2] = UnknownStatusWords(program);
      lines[3] = SignedText(status);
      lines[4] = kContactAuthor;
      break;
  }
  return lines;
}

void ShowIndexFailure(int16_t status, IndexFailProgram program) {
  std::vector<std::string> lines = IndexFailureLines(status, program);
  std::string title;
  std::string keys;
  ERRWIND(lines, title, 0, keys, 0, 0);
  KeyPress key;
  KeyWait(key);
}

std::string IndexFailureWords(int16_t status, IndexFailProgram program) {
  std::vector<std::string> lines = IndexFailureLines(status, program);
  if (lines[3].empty()) return lines[2];
  return lines[2] + " " + std::to_string(status);
}

void ShowAndReportIndexFailure(int16_t status, IndexFailProgram program,
                               const std::string& index_name) {
  // Fetched before the window, whose drawing and key wait could replace the reason.
  std::string reason = DosHostReason();
  ShowIndexFailure(status, program);
  WriteErrorLine(IndexFailureWords(status, program), index_name, reason);
}
