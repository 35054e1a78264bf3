// The frame of the two builders (the database builder and the advert builder):
// the start-up steps they share, once the hot keys are armed and the start time
// taken, and the last steps of every ending.
#pragma once

#include <string>

#include "buildscreen.h"
#include "config.h"
#include "zipdir.h"

// The main window with its title and key line and "Initializing", the random
// generator seeded from the time of day, a look at the hot keys, then the first
// two configuration lines (a missing file ends the run with its final screen
// and exit status 1);
// the counters learn the sharing flag.
void StartBuildRun(const std::string& title, BuildCounters& counters, Configuration& config);

// What stopped a run before its work was done, as its line on standard error
// tells it: the words ("DOS Write error") and the file they concern. Empty
// words: nothing did (the work was done, or the sysop pressed F10).
struct RunFailure {
  std::string what;
  std::string name;
  std::string reason = "";  // the host's own words for it, when it has some
};

// Notes what the sysop should look at ("Nested archive INNER.ZIP not
// extracted", the archive's name): the run goes on, and its end writes one
// line per note on standard error, in the fatal report's form, after the final
// screen (a line written while a window is live would tear it), and a last
// line that counts them.
void NoteWarning(const std::string& what, const std::string& name);

// Notes an archive that the reading of its member directory did not list
// whole: a table's bound stopped it, or the archive is damaged. Its members
// are still indexed as far as they were read.
void NoteIncompleteArchive(const DirectoryReading& reading, const MemberTable& table,
                           const std::string& archive);

// A line the run ends with on standard error, after the notes (the update's
// summary), and whether the run failed though it went on to its end (an
// archive it could not read): the exit status is then 1.
void SetRunSummary(const std::string& line, bool failed);
// The bound of the database builder's node cache (IndexWriteBack, index.h):
// the index's changed nodes wait in memory up to it and are flushed together.
// The default is the largest that keeps the builder's peak memory below that of
// a Python and SQLite script doing the same job, at every size bench/ measures
// (bench/RESULTS.md). KIVO_NODE_CACHE_KIB in the environment, a whole number of
// KiB, sets another (0: no write-back, every write goes straight to the file,
// as the testers write); any other value is noted and the default taken.
constexpr uint64_t kBuilderNodeCacheBytes = uint64_t{13} << 20;
uint64_t BuilderNodeCacheBytes();

// The last steps, F10 or not: the finish time, the status window with it, the
// cursor on row 24 (the screen stays), exit status 0; after a failure, exit
// status 1 with its line on standard error (after the notes) (the fatal report's form), so that
// cron or a script never takes a stopped build for a finished one.
[[noreturn]] void FinishBuildRun(BuildCounters& counters, const RunFailure& failure = {});
