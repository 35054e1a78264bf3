/*
 * Carries a builder through its shared first and last steps. Between the two, warnings and the
 * summary line gather in variables of this module. FinishBuildRun ends the screen, then writes the
 * notes, the summary and the failure, and exits, so whatever is to be reported must be noted
 * before it is called.
 */
#include "buildrun.h"

#include <cstdlib>
#include <vector>

#include "dosserv.h"
#include "fatal.h"
#include "screen.h"
#include "suffix.h"

void StartBuildRun(const std::string& title, BuildCounters& counters, Configuration& config) {
  DrawMainWindow(title, true);
  ShowPhase("Initializing", 6, 33);
  SeedRandomFromTimeOfDay();
  // An F10 already pressed runs the armed abort here, before the configuration is read.
  CheckHotKeys();

  ReadConfiguration(2, config);
  counters.sharing = config.sharing;
}

namespace {

// An area of damaged archives must not make the builder hold every note: the
// first ones are kept, the rest counted.
constexpr size_t kMaxNotes = 1000;

std::vector<RunFailure> notes;
size_t notes_dropped = 0;
std::string summary_line;
bool summary_failed = false;

// After 1003 warnings this writes the first 1000, then 3 as not shown, then 1003 as the total.
void WriteNotes() {
  for (const RunFailure& note : notes) WriteErrorLine(note.what, note.name);
  size_t count = notes.size() + notes_dropped;
  if (notes_dropped > 0) WriteErrorLine("Warnings not shown", std::to_string(notes_dropped));
  if (count > 0) WriteErrorLine("Warnings in this run", std::to_string(count));
  notes.clear();
  notes_dropped = 0;
}

}  // namespace

void NoteWarning(const std::string& what, const std::string& name) {
  if (notes.size() < kMaxNotes) {
    notes.push_back(RunFailure{what, name});
  } else {
    ++notes_dropped;
  }
}

void NoteIncompleteArchive(const DirectoryReading& reading, const MemberTable& table,
                           const std::string& archive) {
  // Tested first, so an archive that both overflowed its table and was read incompletely gets one
  // note, not two.
  if (table.overflowed) {
    NoteWarning("More members than one archive may hold, the rest not indexed", archive);
  } else if (reading.zip && !reading.complete) {
    NoteWarning("Damaged archive, not every member indexed", archive);
  }
}

void SetRunSummary(const std::string& line, bool failed) {
  summary_line = line;
  summary_failed = failed;
}

uint64_t BuilderNodeCacheBytes() {
  const char* setting = std::getenv("KIVO_NODE_CACHE_KIB");
  if (setting == nullptr) return kBuilderNodeCacheBytes;
  std::string text = setting;
  uint64_t kib = 0;
  // Nine digits at most keep the value times 1024 well inside 64 bits. "64" gives 65536 bytes; an
  // empty setting or "64K" falls through to the note, and what kib holds by then is not used.
  bool whole = !text.empty() && text.size() <= 9;
  for (char c : text) {
    whole = whole && c >= '0' && c <= '9';
    kib = kib * 10 + static_cast<uint64_t>(c - '0');
  }
  if (whole) return kib * 1024;
  NoteWarning("Not a whole number of KiB, the default node cache taken",
              "KIVO_NODE_CACHE_KIB=" + text);
  return kBuilderNodeCacheBytes;
}

void FinishBuildRun(BuildCounters& counters, const RunFailure& failure) {
  counters.finish = TimeOfDay();
  ShowBuildStatus(counters);
  ConsoleLocate(24, 1);
  // Below the status window, and only when there are some: a run without
  // warnings ends on the very screen it always did.
  size_t warnings = notes.size() + notes_dropped;
  if (warnings > 0) {
    ConsolePrint("Warnings: " + std::to_string(warnings) + " (listed on standard error)", false);
    // Printing the warning count moved the cursor; this puts it back where a run without warnings
    // leaves it.
    ConsoleLocate(24, 1);
  }
  ScreenEnd();
  WriteNotes();
  if (!summary_line.empty()) WriteProgramLine(summary_line);
  // FatalError ends the program with status 1, so summary_failed decides the status only when
  // nothing stopped the run.
  if (!failure.what.empty()) FatalError(failure.what, failure.name, failure.reason);
  std::exit(summary_failed ? 1 : 0);
}
