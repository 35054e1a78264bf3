// A message window in a console program whose output is not a terminal: its
// text lines reach standard output. This test binary runs itself as the
// program, with --scenario=NAME.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "errwind.h"
#include "screen.h"
#include "testkit.h"

namespace {

int ShowFailure(ScreenUse use) {
  ScreenStart(use);
  ConsolePrint("before", true);
  ConsolePrint("banner", false);  // left open: a window's line starts a line of its own
  std::vector<std::string> lines(11);
  lines[1] = "Index error";
  lines[3] = "Status  5";
  std::string title, keys;
  ERRWIND(lines, title, 0, keys, 0, 0);
  ScreenEnd();
  return 0;
}

[[maybe_unused]] const int kScenarioRun = [] {
  std::string name = testkit::Scenario();
  if (name == "console") std::exit(ShowFailure(ScreenUse::kConsole));
  if (name == "windows") std::exit(ShowFailure(ScreenUse::kWindows));
  return 0;
}();

std::string Self() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : "";
}

TEST(ErrwindConsoleTest, ConsoleProgramPrintsTheNonEmptyLines) {
  testkit::RunResult run = testkit::Run(Self(), {"--scenario=console"}, "/", "", 20);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "before\nbanner\nIndex error\nStatus  5\n");
}

TEST(ErrwindConsoleTest, WindowProgramShowsTheWindowInItsFinalScreen) {
  testkit::RunResult run = testkit::Run(Self(), {"--scenario=windows"}, "/", "", 20);
  EXPECT_EQ(run.status, 0);
  // Ten lines: interior rows 7..16; the widest line (11) gives width 13,
  // columns 32..44 with the frame in column 31, so "Index error" starts at column 33.
  std::vector<std::string> rows;
  size_t start = 0;
  for (size_t end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1) {
    rows.push_back(run.out.substr(start, end - start));
  }
  ASSERT_EQ(rows.size(), 25u);
  EXPECT_EQ(rows[0], "before");
  EXPECT_EQ(rows[1], "banner");
  std::string top = "╔";
  for (int i = 0; i < 13; ++i) top += "═";
  EXPECT_EQ(rows[5], std::string(30, ' ') + top + "╗");
  EXPECT_EQ(rows[6], std::string(30, ' ') + "║ Index error ║");
  EXPECT_EQ(rows[7], std::string(30, ' ') + "║             ║");
  EXPECT_EQ(rows[8], std::string(30, ' ') + "║  Status  5  ║");
}

}  // namespace
