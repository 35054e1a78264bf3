// Fatal reports: the hook first, one line on standard error, exit status 1.

#include "fatal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "dosserv.h"
#include "testkit.h"

namespace {

void PutTerminalBack() { std::fputs("terminal back\n", stdout); }

void FailingHook() { FatalError("Again", "from the hook"); }

TEST(FatalErrorDeathTest, HookRunsThenOneLineAndStatusOne) {
  SetProgramName("KIVODB15");
  EXPECT_EQ(ProgramName(), "KIVODB15");
  SetBeforeFatalHook(PutTerminalBack);
  EXPECT_EXIT(FatalError("File not found", "/bbs/paths.lst"), ::testing::ExitedWithCode(1),
              "^KIVODB15: File not found: /bbs/paths.lst\n$");
  SetBeforeFatalHook(nullptr);
}

// The report names the host file as found on disk, whatever form the program
// built the name in; what does not exist is shown as written, with \ as /.
TEST(FatalErrorDeathTest, TheNameIsTheHostNameAsResolved) {
  testkit::TempDir dir;
  testkit::MakeDirs(dir / "bbs/kivo/db");
  testkit::WriteFile(dir / "bbs/kivo/db/KIVO.DAT", "");
  testkit::WriteFile(dir / "bbs/kivo/db/kivo.pth", "");
  std::string dos_dir = dir.path();
  for (char& c : dos_dir) c = c == '/' ? '\\' : c;
  const struct {
    std::string name;
    std::string shown;
  } cases[] = {
      // What the builder makes of a configuration line /bbs/kivo/db.
      {dir.path() + "/bbs/kivo/db\\KIVO.DAT", dir / "bbs/kivo/db/KIVO.DAT"},
      // Backslashes and the wrong case throughout.
      {dos_dir + "\\BBS\\Kivo\\DB\\KIVO.PTH", dir / "bbs/kivo/db/kivo.pth"},
      // A drive letter is dropped.
      {"C:" + dos_dir + "\\BBS\\KIVO\\DB\\kivo.dat", dir / "bbs/kivo/db/KIVO.DAT"},
      // Missing from NEW on: resolved as far as it goes, the rest as written.
      {dos_dir + "\\BBS\\NEW\\Paths.LST", dir / "bbs/NEW/Paths.LST"},
      {"C:PATHS.LST", "PATHS.LST"},
  };
  SetProgramName("KIVODB15");
  for (const auto& c : cases) {
    EXPECT_EXIT(
        FatalFileError(kDosAccessDenied, c.name), ::testing::ExitedWithCode(1),
        ::testing::Matcher<const std::string&>("KIVODB15: Access denied: " + c.shown + "\n"))
        << c.name;
  }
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
