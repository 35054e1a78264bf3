#include "buildrun.h"

#include <cstdlib>

#include "dosserv.h"
#include "screen.h"
#include "suffix.h"

void StartBuildRun(const std::string& title, BuildCounters& counters, Configuration& config) {
  DrawMainWindow(title, true);
  ShowPhase("Initializing", 6, 33);
  SeedRandomFromTimeOfDay();
  CheckHotKeys();

  SetConfigurationEndHook(ScreenEnd);
  ReadConfiguration(2, config);
  counters.sharing = config.sharing;
}

void FinishBuildRun(BuildCounters& counters) {
  counters.finish = TimeOfDay();
  ShowBuildStatus(counters);
  ConsoleLocate(24, 1);
  ScreenEnd();
  std::exit(0);
}
