/*
 * Draws the builders' screen at fixed rows and columns and reads their hot keys. The drawing
 * functions take the counts they show from their arguments. A builder calls ArmHotKeys first and
 * CheckHotKeys between its steps; that polls the keyboard and leads to the status window or to the
 * armed abort.
 */
#include "buildscreen.h"

#include "screen.h"
#include "window.h"

const char kBannerLine[] = "KIVO ZIP Duplicate Checker - Linux BBS edition   ";

namespace {

constexpr int16_t kFrameFg = 14;
constexpr int16_t kFrameBg = 1;
constexpr int16_t kPhaseFg = 4;
constexpr int16_t kPhaseBg = 15;

void DrawFramedWindow(int16_t top, int16_t left, int16_t bottom, int16_t right,
                      const std::string& title_text) {
  int16_t style = 1;
  int16_t explode = -1;
  int16_t shadow = -3;
  std::string title = title_text;
  WINDOW(top, left, bottom, right, style, kFrameFg, kFrameBg, explode, shadow, 15, title, 0, 0);
}

}  // namespace

std::string SignedText(int32_t value) {
  return value < 0 ? std::to_string(value) : " " + std::to_string(value);
}

void DrawMainWindow(const std::string& title, bool key_line) {
  DrawFramedWindow(2, 2, 10, 75, title);
  VidPrintText(kBannerLine, 3, 7, 0, 0);
  if (key_line) {
    VidPrintText("Press  F10  to abort processing   -   Press  F1  For Status Report", 5, 6, 0, 0);
  }
}

void ShowPhase(const std::string& word, int row, int col) {
  ConsoleLocate(row, col);
  ConsoleColor(kPhaseFg, kPhaseBg);
  ConsolePrint(word, true);
  ConsoleColor(kFrameFg, kFrameBg);
}

void ErasePhase(int blanks, int row, int col) {
  ConsoleLocate(row, col);
  ConsoleColor(kFrameFg, kFrameBg);
  // The count must not be negative: converted to size_t it would become a huge length.
  ConsolePrint(std::string(static_cast<size_t>(blanks), ' '), true);
}

void ShowProcessing(const std::string& archive_name, int entries) {
  // Blanks go first, so that a short name leaves no tail of a longer one before it. They cover
  // columns 5 to 74 here and 5 to 64 on row 9.
  VidPrintText(std::string(70, ' '), 8, 5, 0, 0);
  VidPrintText("Processing: " + archive_name, 8, 5, 0, 0);
  VidPrintText(std::string(60, ' '), 9, 5, 0, 0);
  VidPrintText(SignedText(entries) + "  Files in ZIP", 9, 5, 0, 0);
}

void ShowBuildStatus(const BuildCounters& counters) {
  DrawFramedWindow(20, 2, 22, 75, "KVX Build Status");
  VidPrintText(counters.sharing ? "Share" : "NoShare", 21, 3, 0, 0);
  VidPrintText("ZIPS:" + SignedText(counters.zips), 21, 12, 0, 0);
  VidPrintText("Start:" + counters.start, 21, 26, 0, 0);
  VidPrintText("Members:" + SignedText(counters.members), 21, 44, 0, 0);
  VidPrintText("PDupes:" + SignedText(counters.pdupes), 21, 63, 0, 0);
  // Goes on row 20, above the other counters, so that it takes no room from them on row 21.
  if (counters.unindexed != 0) {
    VidPrintText("Unindexed:" + SignedText(counters.unindexed), 20, 3, 0, 0);
  }
  if (!counters.finish.empty()) VidPrintText("Finish:" + counters.finish, 22, 25, 0, 0);
}

bool PollHotKeys(const BuildCounters& counters) {
  KeyPress key;
  while (KeyPoll(key)) {
    // A key with a character code is dropped without a look at its scan code; F1 and F10 arrive
    // with ascii 0.
    if (key.ascii != 0) continue;
    if (key.scan == kScanF10) return true;
    if (key.scan == kScanF1) ShowBuildStatus(counters);
  }
  return false;
}

namespace {

const BuildCounters* armed_counters = nullptr;
void (*armed_abort)() = nullptr;

}  // namespace

void ArmHotKeys(const BuildCounters& counters, void (*abort)()) {
  // Keeps the address, not a copy: F1 shows the counts as they stand at that moment, and the
  // counters must outlive every later CheckHotKeys.
  armed_counters = &counters;
  armed_abort = abort;
}

void CheckHotKeys() {
  if (armed_counters == nullptr) return;
  // PollHotKeys has already taken the F10 from the queue, so with a null abort the key has no
  // effect. If the abort returns, the builder goes on with its next step.
  if (PollHotKeys(*armed_counters) && armed_abort != nullptr) armed_abort();
}
