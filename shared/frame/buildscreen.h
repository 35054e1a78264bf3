// The screen of the two builders (the database builder and the advert
// builder): the main window with its banner and key lines, the phase words, the
// archive being processed, the build status window, and the hot keys F1 (status
// window, the work goes on) and F10 (the program's abort).
#pragma once

#include <cstdint>
#include <string>

// The product banner line, shown on row 3 of every main window and written first
// by the upload tester.
extern const char kBannerLine[];

struct BuildCounters {
  int32_t zips = 0;
  int32_t members = 0;
  int32_t pdupes = 0;
  int32_t unindexed = 0;  // members whose every suffix was taken
  std::string start;      // HH:MM:SS
  std::string finish;     // empty until the end
  bool sharing = false;
};

// A count as the programs show it: a leading blank when not negative.
std::string SignedText(int32_t value);

// The main window: interior rows 2..10, columns 2..75, the banner on row 3 and,
// when key_line is set, the hot-key line on row 5.
void DrawMainWindow(const std::string& title, bool key_line);

// A phase word at (row, col) in 4 on 15 at the cursor, then the colours back
// to 14 on 1; erasing writes blanks in 14 on 1. Both leave the cursor at the
// start of the next row.
void ShowPhase(const std::string& word, int row, int col);
void ErasePhase(int blanks, int row, int col);

// Rows 8 and 9: "Processing: " + name, and the number of entries read.
void ShowProcessing(const std::string& archive_name, int entries);

// The status window on rows 19..23 with the counters.
void ShowBuildStatus(const BuildCounters& counters);

// Looks for the hot keys between steps: F1 shows the status window at once;
// returns true when F10 was pressed (the caller takes its abort path). Other
// keys are dropped.
bool PollHotKeys(const BuildCounters& counters);

// Arms the hot keys for the rest of the run: from now on CheckHotKeys shows
// these counters on F1 and runs the program's abort on F10.
void ArmHotKeys(const BuildCounters& counters, void (*abort)());

// PollHotKeys with the armed counters and abort, between any two steps of a
// builder; nothing while the keys are not armed.
void CheckHotKeys();
