// The screen as a program leaves it on a non-terminal standard output: this
// test binary runs itself as the program, with --scenario=NAME.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "fatal.h"
#include "screen.h"
#include "testkit.h"

namespace {

// 201 and 205 are the code page 437 box characters ╔ and ═. The blanks after hello are there to be
// trimmed from the printed screen.
void DrawSample() {
  ScreenPutCell(1, 1, 201, 0x1E);
  ScreenPutCell(1, 2, 205, 0x1E);
  ConsoleLocate(2, 3);
  ConsolePrint("hello  ", true);
}

// Runs in the child process; the result becomes its exit status, and 99 marks an unknown name.
int RunScenario(const std::string& name) {
  if (name == "windows-end") {
    ScreenStart(ScreenUse::kWindows);
    DrawSample();
    ScreenEnd();
    ScreenEnd();  // a second end prints nothing more
    return 0;
  }
  if (name == "windows-exit") {  // no ScreenEnd: the exit handler prints
    ScreenStart(ScreenUse::kWindows);
    DrawSample();
    std::exit(0);
  }
  if (name == "windows-fatal") {
    SetProgramName("KIVODB15");
    ScreenStart(ScreenUse::kWindows);
    DrawSample();
    // Ends the process with status 1, after the hook set at start-up has run ScreenEnd.
    FatalError("File not found", "/bbs/paths.lst");
  }
  if (name == "console") {
    ScreenStart(ScreenUse::kConsole);
    ConsolePrint("banner", false);
    ConsolePrint(" module", true);
    // Bytes 1 and 27 must come out as the glyphs ☺ and ←, so the clear-screen sequence stays plain
    // text.
    ConsolePrint(std::string("\x01name\x1b[2J"), true);
    ScreenEnd();
    return 0;
  }
  if (name == "keys") {
    ScreenStart(ScreenUse::kConsole);
    KeyPress key;
    std::string seen;
    while (KeyWait(key)) seen += std::to_string(key.ascii) + "/" + std::to_string(key.scan) + " ";
    ConsolePrint(seen + "end", true);
    return 0;
  }
  return 99;
}

// Initialised before main, so a child runs its scenario and exits without starting any test.
// Leaving through std::exit also runs the exit handlers, which end the screen for scenarios that
// don't call ScreenEnd.
[[maybe_unused]] const int kScenarioRun = [] {
  std::string name = testkit::Scenario();
  if (!name.empty()) std::exit(RunScenario(name));
  return 0;
}();

// readlink adds no terminating zero, so the string is built from the returned length; a failure
// gives an empty path.
std::string Self() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : "";
}

testkit::RunResult RunAs(const std::string& scenario, const std::string& input = "") {
  return testkit::Run(Self(), {"--scenario=" + scenario}, "/", input, 20);
}

// Two drawn rows and 23 empty ones make the 25 lines; the colours leave no trace in the output.
std::string ExpectedSample() {
  std::string out = "╔═\n  hello\n";
  for (int row = 3; row <= 25; ++row) out += "\n";
  return out;
}

// In windows-end the exit handler calls ScreenEnd a third time, and the picture must still appear
// just once.
TEST(ScreenOutputTest, WindowProgramPrintsItsFinalScreenOnce) {
  for (const char* scenario : {"windows-end", "windows-exit"}) {
    testkit::RunResult run = RunAs(scenario);
    EXPECT_EQ(run.status, 0) << scenario;
    EXPECT_EQ(run.out, ExpectedSample()) << scenario;
    EXPECT_EQ(run.err, "") << scenario;
  }
}

TEST(ScreenOutputTest, FatalReportComesAfterTheFinalScreen) {
  testkit::RunResult run = RunAs("windows-fatal");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, ExpectedSample());
  EXPECT_EQ(run.err, "KIVODB15: File not found: /bbs/paths.lst\n");
}

TEST(ScreenOutputTest, ConsoleProgramWritesLinesWithGlyphsForControlBytes) {
  testkit::RunResult run = RunAs("console");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "banner module\n☺name←[2J\n");
}

TEST(ScreenOutputTest, KeysFromStandardInputEndWithIt) {
  testkit::RunResult run = RunAs("keys", "\x1b[21~x");
  EXPECT_EQ(run.status, 0);
  // ESC [ 2 1 ~ is F10, ascii 0 and scan 0x44 (68); x is 120 with no scan code.
  EXPECT_EQ(run.out, "0/68 120/0 end\n");
  run = RunAs("keys");  // standard input closed at once
  EXPECT_EQ(run.out, "end\n");
}

}  // namespace
