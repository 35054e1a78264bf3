// The windows on a real terminal: this test binary runs itself (with
// --scenario=demo) in an 80x25 tmux pane, draws a window, waits for a key and
// ends, by the key or by a signal. The pane shows box drawing and colours, and
// the terminal is in raw mode while the program runs and back after.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "screen.h"
#include "testkit.h"
#include "window.h"

namespace {

// Draws the builder's kind of window, then shows the key typed.
int RunDemo(const std::string& pid_file) {
  ScreenStart(ScreenUse::kWindows);
  std::ofstream(pid_file) << getpid();
  int16_t style = 2, explode = -1, shadow = -3;
  std::string title = "Demo";
  WINDOW(2, 2, 10, 75, style, 14, 1, explode, shadow, 15, title, 0, 0);
  VidPrintText("Box corners", 5, 6, 0, 0);
  VidPrint("Row 25 text", 25, 1, 7, 0, 0);
  ConsoleLocate(24, 1);
  KeyPress key;
  if (KeyWait(key)) {
    VidPrintText("key " + std::to_string(key.ascii) + "/" + std::to_string(key.scan), 6, 6, 0, 0);
  }
  ScreenEnd();
  return 0;
}

// Console text that scrolls the screen: 40 lines, then one without a line end.
int RunScroll(const std::string& pid_file) {
  ScreenStart(ScreenUse::kWindows);  // a window program's console text scrolls its 25 rows
  std::ofstream(pid_file) << getpid();
  ConsoleColor(14, 1);
  for (int i = 1; i <= 40; ++i) ConsolePrint("line " + std::to_string(i), true);
  ConsolePrint("end", false);
  ScreenEnd();
  return 0;
}

[[maybe_unused]] const int kScenarioRun = [] {
  std::string name = testkit::Scenario();
  if (name.rfind("demo:", 0) == 0) std::exit(RunDemo(name.substr(5)));
  if (name.rfind("scroll:", 0) == 0) std::exit(RunScroll(name.substr(7)));
  return 0;
}();

std::string Self() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : "";
}

const char kSocket[] = "kivo-window-test";

testkit::RunResult Tmux(std::vector<std::string> args) {
  args.insert(args.begin(), {"-L", kSocket});
  return testkit::Run("/usr/bin/tmux", args, "/");
}

std::vector<std::string> Rows(const std::string& capture) {
  std::vector<std::string> rows;
  std::istringstream in(capture);
  std::string row;
  while (std::getline(in, row)) rows.push_back(row);
  return rows;
}

class TmuxDemo {
 public:
  explicit TmuxDemo(int columns = 80, int rows = 25, const std::string& scenario = "demo")
      : name_("demo" + std::to_string(getpid())) {
    // The shell survives a Ctrl-C (its trap runs after the program ends) to
    // record the terminal's modes.
    std::string command = "trap : INT; " + Self() + " --scenario=" + scenario + ":" + dir_ / "pid" +
                          "; stty -a > " + dir_ / "stty" + "; touch " + dir_ / "ended" +
                          "; sleep 600";
    testkit::RunResult started =
        Tmux({"new-session", "-d", "-s", name_, "-x", std::to_string(columns), "-y",
              std::to_string(rows), "sh -c '" + command + "'"});
    EXPECT_EQ(started.status, 0) << started.err;
  }
  ~TmuxDemo() { Tmux({"kill-session", "-t", name_}); }

  std::string Capture(bool with_escapes = false) {
    std::vector<std::string> args = {"capture-pane", "-p", "-t", name_};
    if (with_escapes) args.push_back("-e");
    return Tmux(args).out;
  }
  bool WaitFor(const std::string& text) {
    for (int i = 0; i < 400; ++i) {
      if (Capture().find(text) != std::string::npos) return true;
      usleep(50000);
    }
    return false;
  }
  bool WaitEnded() {
    for (int i = 0; i < 1200; ++i) {  // up to a minute on a loaded machine
      if (testkit::Exists(dir_ / "ended")) return true;
      usleep(50000);
    }
    return false;
  }
  std::string PaneStty() {
    std::string tty = Tmux({"display-message", "-p", "-t", name_, "#{pane_tty}"}).out;
    while (!tty.empty() && tty.back() == '\n') tty.pop_back();
    return testkit::Run("/bin/stty", {"-a", "-F", tty}, "/").out;
  }
  pid_t ProgramPid() {
    return static_cast<pid_t>(std::atoi(testkit::ReadFile(dir_ / "pid").c_str()));
  }
  std::string SttyAfter() { return testkit::ReadFile(dir_ / "stty"); }
  void SendKeys(const std::string& keys) { Tmux({"send-keys", "-t", name_, keys}); }

 private:
  testkit::TempDir dir_;
  std::string name_;
};

bool HasMode(const std::string& stty, const std::string& mode) {
  return (" " + stty).find(" " + mode + " ") != std::string::npos ||
         (" " + stty).find(" " + mode + "\n") != std::string::npos;
}

TEST(WindowTmuxTest, WindowOnATerminalAndTheKeyboardPutBack) {
  if (access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
  TmuxDemo demo;
  ASSERT_TRUE(demo.WaitFor("Box corners")) << demo.Capture();
  std::string during = demo.PaneStty();
  EXPECT_TRUE(HasMode(during, "-icanon")) << during;
  EXPECT_TRUE(HasMode(during, "-echo")) << during;

  demo.SendKeys("F1");
  ASSERT_TRUE(demo.WaitEnded()) << demo.Capture();
  std::vector<std::string> rows = Rows(demo.Capture());
  ASSERT_GE(rows.size(), 12u);
  EXPECT_EQ(rows[0].rfind("╔[Demo]═", 0), 0u) << rows[0];
  EXPECT_NE(rows[0].find("═╗"), std::string::npos) << rows[0];
  EXPECT_EQ(rows[10].rfind("╚═", 0), 0u) << rows[10];
  ASSERT_EQ(rows.size(), 25u);
  EXPECT_EQ(rows[24], "Row 25 text");
  EXPECT_NE(rows[10].find("═╝"), std::string::npos) << rows[10];
  // F1: ascii 0, scan 3Bh, at column 6 (after the 3-byte frame character).
  EXPECT_EQ(rows[5].find("key 0/59"), std::string("║    ").size()) << rows[5];

  // Yellow (bright foreground 93) on blue (44), the title bright white (97),
  // the shadow dark grey (90) on black (40).
  std::vector<std::string> coloured = Rows(demo.Capture(true));
  ASSERT_GE(coloured.size(), 2u);
  EXPECT_EQ(coloured[0].rfind("\x1b[93m\x1b[44m╔[\x1b[97mDemo\x1b[93m]═", 0), 0u) << coloured[0];
  EXPECT_NE(coloured[1].find("║\x1b[90m\x1b[40m"), std::string::npos) << coloured[1];

  std::string after = demo.SttyAfter();
  EXPECT_TRUE(HasMode(after, "icanon")) << after;
  EXPECT_TRUE(HasMode(after, "echo")) << after;
}

TEST(WindowTmuxTest, SignalsPutTheKeyboardBack) {
  if (access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    TmuxDemo demo;
    ASSERT_TRUE(demo.WaitFor("Box corners")) << demo.Capture();
    ASSERT_TRUE(HasMode(demo.PaneStty(), "-icanon"));
    if (sig == SIGINT) {
      demo.SendKeys("C-c");  // Ctrl-C still interrupts, as Ctrl-Break did
    } else {
      ASSERT_EQ(kill(demo.ProgramPid(), sig), 0);
    }
    ASSERT_TRUE(demo.WaitEnded()) << demo.Capture();
    std::string after = demo.SttyAfter();
    EXPECT_TRUE(HasMode(after, "icanon")) << after;
    EXPECT_TRUE(HasMode(after, "echo")) << after;
    // The picture stays; the shell's word about the signal lands on row 24,
    // where the program had its cursor.
    std::vector<std::string> rows = Rows(demo.Capture());
    EXPECT_EQ(rows[0].rfind("╔[Demo]", 0), 0u) << rows[0];
    EXPECT_EQ(rows[24], "Row 25 text");
  }
}

TEST(WindowTmuxTest, SmallerTerminalShowsWhatFits) {
  if (access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
  TmuxDemo demo(60, 20);
  ASSERT_TRUE(demo.WaitFor("Box corners")) << demo.Capture();
  demo.SendKeys("x");
  ASSERT_TRUE(demo.WaitEnded()) << demo.Capture();
  std::string screen = demo.Capture();
  EXPECT_EQ(screen.find("Row 25"), std::string::npos) << screen;  // not pressed onto row 20
  std::vector<std::string> rows = Rows(screen);
  ASSERT_GE(rows.size(), 11u);
  std::string top = "╔[Demo]";
  for (int col = 8; col <= 60; ++col) top += "═";
  EXPECT_EQ(rows[0], top);  // cut at column 60, nothing wrapped onto row 2
  EXPECT_EQ(rows[1], "║");
  EXPECT_EQ(rows[5].find("key 120/0"), std::string("║    ").size()) << rows[5];
}

TEST(WindowTmuxTest, ConsoleTextScrollsTheTopRowsOfTheTerminal) {
  if (access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
  for (int height : {25, 30, 20}) {
    SCOPED_TRACE(height);
    TmuxDemo demo(80, height, "scroll");
    ASSERT_TRUE(demo.WaitEnded()) << demo.Capture();
    std::vector<std::string> rows = Rows(demo.Capture());
    ASSERT_EQ(rows.size(), static_cast<size_t>(height));
    // Rows 1..24 hold lines 17..40 and row 25 the last text, as far as they fit.
    for (int row = 1; row <= 25 && row <= height; ++row) {
      std::string expected = row == 25 ? "end" : "line " + std::to_string(row + 16);
      EXPECT_EQ(rows[static_cast<size_t>(row - 1)], expected) << "row " << row;
    }
    for (int row = 26; row <= height; ++row) {
      EXPECT_EQ(rows[static_cast<size_t>(row - 1)], "") << "row " << row;
    }
  }
}

}  // namespace
