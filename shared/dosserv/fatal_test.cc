// Fatal reports: the hook first, one line on standard error, exit status 1.

#include "fatal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "dosserv.h"

namespace {

void PutTerminalBack() { std::fputs("terminal back\n", stdout); }

void FailingHook() { FatalError("Again", "from the hook"); }

TEST(FatalErrorDeathTest, HookRunsThenOneLineAndStatusOne) {
  SetProgramName("KIVODB15");
  EXPECT_EQ(ProgramName(), "KIVODB15");
  SetBeforeFatalHook(PutTerminalBack);
  EXPECT_EXIT(FatalError("File not found", "/bbs/paths.lst"), ::testing::ExitedWithCode(1),
              "^KIVODB15: File not found: /bbs/paths.lst\n$");
  EXPECT_EXIT(FatalFileError(kDosAccessDenied, "C:\\DB\\KIVO.DAT"), ::testing::ExitedWithCode(1),
              "^KIVODB15: Access denied: C:\\\\DB\\\\KIVO.DAT\n$");
  SetBeforeFatalHook(nullptr);
}

TEST(FatalErrorDeathTest, HookOutputComesBeforeTheReport) {
  SetProgramName("KIVOFC15");
  SetBeforeFatalHook(PutTerminalBack);
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);  // one stream shows the order
        FatalError("Input past end of file", "KIVO.CFG");
      },
      ::testing::ExitedWithCode(1),
      "^terminal back\nKIVOFC15: Input past end of file: KIVO.CFG\n$");
  SetBeforeFatalHook(nullptr);
}

TEST(FatalErrorDeathTest, AFailureInsideTheHookStillEndsWithOne) {
  SetBeforeFatalHook(FailingHook);
  SetProgramName("KIVOAB15");
  EXPECT_EXIT(FatalError("Disk full", "KIVO.NDX"), ::testing::ExitedWithCode(1),
              "^KIVOAB15: Again: from the hook\n$");
  SetBeforeFatalHook(nullptr);
}

}  // namespace
