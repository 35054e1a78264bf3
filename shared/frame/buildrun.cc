#include "buildrun.h"

#include <cstdlib>

#include "dosserv.h"
#include "fatal.h"
#include "screen.h"
#include "suffix.h"

void StartBuildRun(const std::string& title, BuildCounters& counters, Configuration& config) {
  DrawMainWindow(title, true);
  ShowPhase("Initializing", 6, 33);
  SeedRandomFromTimeOfDay();
  CheckHotKeys();

  ReadConfiguration(2, config);
  counters.sharing = config.sharing;
}

void FinishBuildRun(BuildCounters& counters, const RunFailure& failure) {
  counters.finish = TimeOfDay();
  ShowBuildStatus(counters);
  ConsoleLocate(24, 1);
  // The fatal report ends the screen first, as ScreenEnd does.
  if (!failure.what.empty()) FatalError(failure.what, failure.name);
  ScreenEnd();
  std::exit(0);
}
