// The frame of the two builders (the database builder and the advert builder):
// the start-up steps they share, once the hot keys are armed and the start time
// taken, and the last steps of every ending.
#pragma once

#include <string>

#include "buildscreen.h"
#include "config.h"

// The main window with its title and key line and "Initializing", the random
// generator seeded from the time of day, a look at the hot keys, then the first
// two configuration lines (a missing file ends the run with its final screen);
// the counters learn the sharing flag.
void StartBuildRun(const std::string& title, BuildCounters& counters, Configuration& config);

// The last steps, F10 or not: the finish time, the status window with it, the
// cursor on row 24 (the screen stays), exit status 0.
[[noreturn]] void FinishBuildRun(BuildCounters& counters);
