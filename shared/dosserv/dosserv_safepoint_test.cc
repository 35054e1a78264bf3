// A polite signal that arrives inside a change waits for its end, nested
// changes included; outside one it takes effect at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include "safepoint.h"

namespace {

volatile sig_atomic_t change_done = 0;

// The programs' handler in small: ends the program, telling whether the
// change was whole by then.
void OnSignal(int sig) {
  if (SafePointDefer(sig)) return;
  _exit(change_done ? 40 : 41);
}

void SignalInsideNestedChanges() {
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGHUP, OnSignal);
  SafePointEnter();
  {
    SafePointScope inner;
    std::raise(SIGTERM);
    std::raise(SIGHUP);  // the first one kept is the one raised again
  }
  change_done = 1;
  SafePointLeave();
  _exit(1);  // not reached: the kept signal ends the program
}

void SignalOutsideAChange() {
  std::signal(SIGTERM, OnSignal);
  std::raise(SIGTERM);
  _exit(1);
}

TEST(SafePointTest, APoliteSignalWaitsForTheChangeInProgress) {
  EXPECT_EXIT(SignalInsideNestedChanges(), ::testing::ExitedWithCode(40), "");
  EXPECT_EXIT(SignalOutsideAChange(), ::testing::ExitedWithCode(41), "");
}

}  // namespace
