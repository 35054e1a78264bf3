// The configuration file and the path list, read by a copy of this test program
// started as a child from a temporary folder: KIVO.CFG lies beside the copy, as
// it lies beside each of the system's programs.

#include "config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "dosserv.h"
#include "fatal.h"
#include "testkit.h"

// The screen layer's console output, as lines on standard output: all these
// tests need of it.
void ConsolePrint(const std::string& text, bool line_end) {
  // Goes through stdio like the child's own printf and puts, so the captured output keeps the
  // order in which message and end hook were written.
  std::fputs(text.c_str(), stdout);
  if (line_end) std::fputs("\n", stdout);
}

namespace {

using testkit::TempDir;
using testkit::WriteFile;

// ---------------------------------------------------------------------------
// The child side: KIVO_CHILD_LINES=n reads n configuration lines and prints them
// as [line]; KIVO_CHILD_PATHS=name reads a path list.

// Where a window program prints its final screen, before a fatal report.
void EndHook() { std::puts("end hook"); }

// Does what the environment asks for and ends the process itself. A fatal error inside a read ends
// it earlier with status 1, so the result lines of that read are then missing from the output.
[[noreturn]] void RunChild() {
  SetProgramName("KIVOTEST");
  // Must come before the reads: ReadConfiguration takes the major version to choose the folder and
  // to decide whether sharing can be on.
  if (const char* dos = std::getenv("KIVO_CHILD_DOS"))
    DosSetVersionForTest(static_cast<int16_t>(std::atoi(dos)), 0);
  SetBeforeFatalHook(EndHook);
  if (const char* lines = std::getenv("KIVO_CHILD_LINES")) {
    Configuration config;
    ReadConfiguration(std::atoi(lines), config);
    std::printf("name %s\nsharing %d\n", config.file_name.c_str(), config.sharing ? 1 : 0);
    for (const std::string& line : config.lines) std::printf("[%s]\n", line.c_str());
  }
  if (const char* paths = std::getenv("KIVO_CHILD_PATHS")) {
    PathList list;
    // Sharing is fixed at true, so the list is opened in the kDenyNone mode here.
    ReadPathList(paths, true, list);
    std::printf("count %zu too_long %d\n", list.directories.size(), list.too_long ? 1 : 0);
    // front() and back() are undefined on an empty vector, and an empty path list is one of the
    // tested cases.
    if (!list.directories.empty()) {
      std::printf("first [%s] last [%s]\n", list.directories.front().c_str(),
                  list.directories.back().c_str());
    }
  }
  // exit flushes the buffered output for the parent and keeps the child from going on to run the
  // tests itself.
  std::exit(0);
}

// Initialised before main, so a process started with one of these two variables turns into the
// child and never reaches the test runner. KIVO_CHILD_DOS alone does not start a child; it only
// changes what a child does.
const bool child_started = [] {
  if (std::getenv("KIVO_CHILD_LINES") != nullptr || std::getenv("KIVO_CHILD_PATHS") != nullptr) {
    RunChild();
  }
  return false;
}();

// ---------------------------------------------------------------------------
// The parent side.

constexpr char kChildVariables[][20] = {"KIVO_CHILD_LINES", "KIVO_CHILD_PATHS", "KIVO_CHILD_DOS"};

// A folder holding a copy of this program, where KIVO.CFG may be put.
struct Installation {
  // Has to stay declared before program, whose initialiser uses it: members are initialised in the
  // order of their declaration.
  TempDir home;
  std::string program = home / "kivotest";
  Installation() {
    // /proc/self/exe leads to the running test binary. A copy inside the folder makes that folder
    // the home directory which ConfigurationName derives from the program's own path.
    std::filesystem::copy_file("/proc/self/exe", program);
    chmod(program.c_str(), 0755);
  }
  // Clears the child variables before and after the run, so each child sees just those in env. A
  // leftover KIVO_CHILD_DOS=2, for example, would make a later child look in the current
  // directory. An empty cwd means the home folder.
  testkit::RunResult Run(const std::map<std::string, std::string>& env,
                         const std::string& cwd = "") {
    for (const char* name : kChildVariables) unsetenv(name);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    testkit::RunResult result = testkit::Run(program, {}, cwd.empty() ? home.path() : cwd);
    for (const char* name : kChildVariables) unsetenv(name);
    return result;
  }
};

TEST(ReadConfiguration, LineEndsOfDosAndLinuxFilesReadAlike) {
  struct Case {
    const char* what;
    std::string bytes;
    int lines;
    std::string expected;
  };
  const Case cases[] = {
      {"CR LF", "C:\\BBS\\PATHS.LST\r\nC:\\DB\r\n", 2, "[C:\\BBS\\PATHS.LST]\n[C:\\DB]\n"},
      {"LF", "paths.lst\n/db\n", 2, "[paths.lst]\n[/db]\n"},
      {"last line without end", "a\r\nb", 2, "[a]\n[b]\n"},
      {"blanks kept, empty line kept", " a \r\n\r\nY \r\n", 3, "[ a ]\n[]\n[Y ]\n"},
      {"Ctrl-Z ends the file", "one\r\ntwo\r\n\x1A", 2, "[one]\n[two]\n"},
      {"extra lines ignored", "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n", 2, "[1]\n[2]\n"},
  };
  Installation install;
  for (const Case& c : cases) {
    WriteFile(install.home / "KIVO.CFG", c.bytes);
    testkit::RunResult result = install.Run({{"KIVO_CHILD_LINES", std::to_string(c.lines)}});
    EXPECT_EQ(result.status, 0) << c.what << ": " << result.err;
    // Without KIVO_CHILD_DOS the version counts as DOS 3 or later with sharing resident, so the
    // name carries the home folder and the flag is 1.
    std::string name_line = "name " + install.home.path() + "/KIVO.CFG\nsharing 1\n";
    EXPECT_EQ(result.out, name_line + c.expected) << c.what;
  }
}

TEST(ReadConfiguration, FoundIgnoringCaseBesideTheProgram) {
  Installation install;
  // The child asks for KIVO.CFG, so an open that respected case would miss this file.
  WriteFile(install.home / "kivo.cfg", "x\r\ny\r\n");
  TempDir elsewhere;  // the current directory plays no part from DOS 3 on
  WriteFile(elsewhere / "KIVO.CFG", "wrong\r\nwrong\r\n");
  testkit::RunResult result = install.Run({{"KIVO_CHILD_LINES", "2"}}, elsewhere.path());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("[x]\n[y]\n"), std::string::npos) << result.out;
}

TEST(ReadConfiguration, ShortFileStopsWithInputPastEndOfFile) {
  Installation install;
  WriteFile(install.home / "KIVO.CFG", "only one line\r\n");
  testkit::RunResult result = install.Run({{"KIVO_CHILD_LINES", "2"}});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "KIVOTEST: Input past end of file: " + install.home.path() + "/KIVO.CFG\n");
  // The first line was read by then, but the stop comes inside ReadConfiguration, before the
  // child's printing loop.
  EXPECT_EQ(result.out.find("["), std::string::npos) << "no line may be used: " << result.out;
}

// A run without its settings did nothing: its line at the cursor, the final
// screen, then a fatal report, so that cron or a host never takes it for a success.
TEST(ReadConfiguration, MissingFileWritesNotFoundAndFailsTheRun) {
  Installation install;
  testkit::RunResult result = install.Run({{"KIVO_CHILD_LINES", "2"}});
  EXPECT_EQ(result.status, 1);
  // The order matters: the message is printed first, and the hook runs afterwards as part of the
  // fatal report.
  EXPECT_EQ(result.out, install.home.path() + "/KIVO.CFG not found!!!\nend hook\n");
  EXPECT_EQ(result.err, "KIVOTEST: File not found: " + install.home.path() + "/KIVO.CFG\n");

  // A directory by that name is no configuration file, and no missing one
  // either: a clear error, never read as the sysop's settings.
  testkit::MakeDirs(install.home / "KIVO.CFG");
  result = install.Run({{"KIVO_CHILD_LINES", "2"}});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out.find("not found!!!"), std::string::npos);
  EXPECT_NE(result.err.find("Access denied"), std::string::npos) << result.err;
}

// With major version 2 ConfigurationName returns the bare file name, and the sharing module is not
// asked about at all, which gives "sharing 0".
TEST(ReadConfiguration, UnderDos2LooksInTheCurrentDirectoryWithoutSharing) {
  Installation install;
  // A decoy beside the program: if the home directory were still used, the output would show
  // [home].
  WriteFile(install.home / "KIVO.CFG", "home\r\nhome\r\n");
  TempDir current;
  WriteFile(current / "KIVO.CFG", "current\r\ncurrent\r\n");
  testkit::RunResult result =
      install.Run({{"KIVO_CHILD_LINES", "2"}, {"KIVO_CHILD_DOS", "2"}}, current.path());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "name KIVO.CFG\nsharing 0\n[current]\n[current]\n");

  TempDir empty;
  result = install.Run({{"KIVO_CHILD_LINES", "2"}, {"KIVO_CHILD_DOS", "2"}}, empty.path());
  EXPECT_EQ(result.out, "KIVO.CFG not found!!!\nend hook\n");
}

TEST(ReadPathList, AcceptsExactly999LinesAndStopsAfterThat) {
  Installation install;
  std::string lines;
  for (int i = 1; i <= 999; ++i) lines += "/bbs/dl" + std::to_string(i) + "/\r\n";
  WriteFile(install.home / "paths.lst", lines);
  testkit::RunResult result = install.Run({{"KIVO_CHILD_PATHS", "paths.lst"}});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "count 999 too_long 0\nfirst [/bbs/dl1/] last [/bbs/dl999/]\n");

  // The extra line has no line end, which shows that an unfinished line counts towards the limit
  // too.
  WriteFile(install.home / "paths.lst", lines + "/bbs/dl1000/");
  result = install.Run({{"KIVO_CHILD_PATHS", "paths.lst"}});
  // Too long a list is no fatal error inside ReadPathList: it returns with the first 999 entries
  // and leaves the decision to its caller.
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "The maximum of 999 download paths has been exceeded\n"
            "count 999 too_long 1\nfirst [/bbs/dl1/] last [/bbs/dl999/]\n");
}

TEST(ReadPathList, EmptyFileAndEmptyLines) {
  Installation install;
  WriteFile(install.home / "paths.lst", "");
  EXPECT_EQ(install.Run({{"KIVO_CHILD_PATHS", "paths.lst"}}).out, "count 0 too_long 0\n");
  WriteFile(install.home / "paths.lst", "\r\nC:\\DL\n");
  // Asks for the name in capitals while the file is paths.lst, so this also covers finding a list
  // regardless of case. The empty first line stays an entry, which keeps entry numbers equal to
  // line numbers.
  EXPECT_EQ(install.Run({{"KIVO_CHILD_PATHS", "PATHS.LST"}}).out,
            "count 2 too_long 0\nfirst [] last [C:\\DL]\n");
}

TEST(ReadPathList, MissingFileIsFatalFileNotFound) {
  Installation install;
  testkit::RunResult result = install.Run({{"KIVO_CHILD_PATHS", "C:\\NO\\PATHS.LST"}});
  EXPECT_EQ(result.status, 1);
  // The report shows the name in the host's form, without the drive letter and with slashes. The
  // folder is missing as well as the file, and ReadPathList words file-not-found and
  // path-not-found alike.
  EXPECT_EQ(result.err, "KIVOTEST: File not found: /NO/PATHS.LST\n");
}

// ---------------------------------------------------------------------------
// Pure conversions.

TEST(ConvertThreshold, TakesTheLeadingNumberRoundedHalfToEven) {
  // Some cases traced: "2.5E+1x" stops at the x and gives 25. "7e+" has no exponent digits, so the
  // number ends after the 7. "1e400" overflows to infinity in strtod and is clamped to 32767. "."
  // and "-" hold no digit and give 0.
  const std::pair<const char*, int16_t> cases[] = {
      {"50", 50},       {"12.5", 12},       {"13.5", 14},     {"33.5", 34},
      {"32.5", 32},     {"abc", 0},         {" 40%", 40},     {"", 0},
      {"   ", 0},       {"-7", -7},         {"+8", 8},        {"-2.5", -2},
      {"0.5", 0},       {"1.5", 2},         {"12.4", 12},     {".75", 1},
      {"5.", 5},        {".", 0},           {"-", 0},         {"1e2", 100},
      {"2.5E+1x", 25},  {"7e", 7},          {"7e+", 7},       {"\t9", 9},
      {"99999", 32767}, {"-99999", -32768}, {"1e400", 32767}, {"32767.4", 32767},
      {"4 0", 4},       {"x40", 0},
  };
  for (const auto& [line, expected] : cases) {
    EXPECT_EQ(ConvertThreshold(line), expected) << "line \"" << line << "\"";
  }
}

// The line is compared whole and untrimmed. Since ReadConfiguration keeps trailing blanks, a "Y "
// in the file reads as off.
TEST(SwitchIsOn, OnlyAYAloneIsOn) {
  const std::pair<const char*, bool> cases[] = {{"Y", true},   {"y", true},    {"Y ", false},
                                                {" Y", false}, {"YES", false}, {"N", false},
                                                {"", false},   {"n", false}};
  for (const auto& [line, expected] : cases) {
    EXPECT_EQ(SwitchIsOn(line), expected) << "line \"" << line << "\"";
  }
}

}  // namespace
