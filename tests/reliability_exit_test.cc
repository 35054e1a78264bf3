// A run that stops before its work is done is never reported as a success:
// the builder, the advert builder and the reporter end with exit status 1 and
// one line on standard error, after their window and key wait (which returns at
// the end of standard input: cron gives no keyboard); only a complete run and
// F10 end with 0. The upload tester keeps its statuses and writes the same line.
// A path list that is too long deletes no database that was there before.
//
// A full disk is a file-size limit here (RLIMIT_FSIZE, set in the child with
// SIGXFSZ at its default, which would kill a program that did not ignore it).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "e2ekit.h"

namespace {

using e2e::Installation;
using testkit::Exists;
using testkit::RunResult;
using testkit::WriteFile;

// ---------------------------------------------------------------------------
// The child side: --scenario=fsize LIMIT PROGRAM ARGS... runs PROGRAM with every
// file it writes limited to LIMIT bytes.

std::vector<std::string> ArgumentsAfterScenario() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> words;
  bool after = false;
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    std::string word = all.substr(start, end - start);
    if (after) words.push_back(word);
    if (word.rfind("--scenario=", 0) == 0) after = true;
    start = end + 1;
  }
  return words;
}

[[noreturn]] void RunWithFileSizeLimit() {
  std::vector<std::string> words = ArgumentsAfterScenario();
  if (words.size() < 2) _exit(126);
  rlim_t bytes = std::strtoull(words[0].c_str(), nullptr, 10);
  rlimit limit{bytes, bytes};
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
  signal(SIGXFSZ, SIG_DFL);
  std::vector<char*> argv;
  for (size_t i = 1; i < words.size(); ++i) argv.push_back(words[i].data());
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

[[maybe_unused]] const int kScenarioRun = [] {
  if (testkit::Scenario() == "fsize") RunWithFileSizeLimit();
  return 0;
}();

// ---------------------------------------------------------------------------
// The parent side.

constexpr int kTimeoutSeconds = 30;  // the runs take well under a second
// An index holds 40 keys in its root node (16 + 810 bytes); the 41st splits it
// and the file grows to 2,446 bytes. 60 members with labels of 6 bytes keep
// KIVO.DAT (38 bytes each) and KIVO.PTH under this limit while the index
// passes it.
constexpr int kIndexPassesLimit = 2000;
constexpr int kMembers = 60;

// bin/PROGRAM args in the work folder, every file limited to limit bytes.
RunResult RunLimited(const Installation& site, int limit, const std::string& program,
                     const std::vector<std::string>& args = {}) {
  std::vector<std::string> words = {"--scenario=fsize", std::to_string(limit),
                                    site.bin() + "/" + program};
  words.insert(words.end(), args.begin(), args.end());
  return testkit::Run(std::filesystem::read_symlink("/proc/self/exe"), words, site.work(), "",
                      kTimeoutSeconds);
}

void MakeManyMembers(const std::string& archive, int count = kMembers) {
  std::vector<std::pair<std::string, std::string>> members;
  for (int i = 0; i < count; ++i) {
    members.emplace_back("F" + std::to_string(i) + ".TXT", "member " + std::to_string(i));
  }
  e2e::MakeZip(archive, members);
}

// The builder writes an archive's records before its keys: the members come
// in archives of ten, so that the index, not KIVO.DAT, passes the limit first
// (at the 41st key KIVO.DAT holds 50 records, 1,900 bytes).
void MakeBuilderArchives(const std::string& folder) {
  for (int a = 0; a < kMembers / 10; ++a) {
    std::vector<std::pair<std::string, std::string>> members;
    for (int i = a * 10; i < a * 10 + 10; ++i) {
      members.emplace_back("F" + std::to_string(i) + ".TXT", "member " + std::to_string(i));
    }
    e2e::MakeZip(folder + "/A" + std::to_string(a) + ".ZIP", members);
  }
}

// The builder's path list: one empty line, the work folder, where its archives
// lie. The reporter reads four lines.
void ConfigureBuilder(const Installation& site) {
  WriteFile(site.path("paths.lst"), "\r\n");
  site.WriteConfig({site.path("paths.lst"), site.db(), "N", "13"});
  MakeBuilderArchives(site.work());
}

void ConfigureAdverts(const Installation& site) {
  site.WriteConfig({"unused", site.db()});
  MakeManyMembers(site.work() + "/ADS.ZIP");
}

// The advert builder is named its archive; the others take no arguments.
std::vector<std::string> ArgsOf(const std::string& program) {
  if (program == "KIVOAB15") return {"ADS.ZIP"};
  return {};
}

RunResult RunProgram(const Installation& site, const std::string& program,
                     const std::string& input = "") {
  return site.Run(program, ArgsOf(program), "", input, kTimeoutSeconds);
}

void Configure(const Installation& site, const std::string& program) {
  if (program == "KIVOAB15") {
    ConfigureAdverts(site);
  } else {
    ConfigureBuilder(site);
  }
}

std::string IndexOf(const std::string& program) {
  return program == "KIVOAB15" ? "/KIVO-BBA.NDX" : "/KIVO.NDX";
}

// One way a run stops, for the programs it applies to.
struct Stop {
  const char* what;
  std::vector<std::string> programs;
  // Breaks the configured site; returns the line expected after "PROGRAM: ".
  std::function<std::string(const Installation&, const std::string& program)> arrange;
  bool index_window;  // the index failure window is shown first
  int limit = 0;      // a file-size limit on the run, 0 for none
  // The database builder's node cache: at 1 KiB the index is flushed at its
  // first split, before the records meet the limit.
  const char* node_cache = nullptr;
};

// KIVO_NODE_CACHE_KIB for the runs of a scope; null leaves the builder's default.
class NodeCacheSetting {
 public:
  explicit NodeCacheSetting(const char* kib) {
    if (kib != nullptr) setenv("KIVO_NODE_CACHE_KIB", kib, 1);
  }
  ~NodeCacheSetting() { unsetenv("KIVO_NODE_CACHE_KIB"); }
  NodeCacheSetting(const NodeCacheSetting&) = delete;
  NodeCacheSetting& operator=(const NodeCacheSetting&) = delete;
};

const std::vector<std::string> kAll = {"KIVODB15", "KIVOAB15", "KIVODR15"};

const Stop kStops[] = {
    {"no KIVO.CFG", kAll,
     [](const Installation& site, const std::string&) {
       std::filesystem::remove(site.bin() + "/KIVO.CFG");
       return "File not found: " + site.bin() + "/KIVO.CFG";
     },
     false},
    {"a short KIVO.CFG", kAll,
     [](const Installation& site, const std::string&) {
       site.WriteConfig({site.path("paths.lst")});
       return "Input past end of file: " + site.bin() + "/KIVO.CFG";
     },
     false},
    {"a missing database folder", kAll,
     [](const Installation& site, const std::string& program) {
       std::string folder = site.path("no/such/folder");
       site.WriteConfig({site.path("paths.lst"), folder, "N", "13"});
       return "Cannot open or Create: " + folder + IndexOf(program) +
              " (No such file or directory; the database folder " + folder +
              " does not exist: make it with mkdir -p " + folder + ")";
     },
     true},
    {"an empty index", kAll,
     [](const Installation& site, const std::string& program) {
       WriteFile(site.db() + IndexOf(program), "");
       return "Invalid Btree file or work area: " + site.db() + IndexOf(program);
     },
     true},
    {"a garbage index", kAll,
     [](const Installation& site, const std::string& program) {
       WriteFile(site.db() + IndexOf(program), std::string(3000, 'x'));
       return "Invalid Btree file or work area: " + site.db() + IndexOf(program);
     },
     true},
    {"an index write past a full disk",
     {"KIVODB15", "KIVOAB15"},
     [](const Installation& site, const std::string& program) {
       return "DOS I/O error: " + site.db() + IndexOf(program);
     },
     true,
     kIndexPassesLimit,
     "1"},
    {"a path list of 1,000 lines",
     {"KIVODB15"},
     [](const Installation& site, const std::string&) {
       std::string lines;
       for (int i = 0; i < 1000; ++i) lines += site.work() + "/\r\n";
       WriteFile(site.path("paths.lst"), lines);
       return "More than 999 download paths: " + site.path("paths.lst");
     },
     false},
};

TEST(StoppedRuns, EndWithStatusOneAndOneLineOnStandardError) {
  for (const Stop& stop : kStops) {
    for (const std::string& program : stop.programs) {
      SCOPED_TRACE(program + ", " + stop.what);
      Installation site;
      Configure(site, program);
      std::string expected = program + ": " + stop.arrange(site, program) + "\n";
      NodeCacheSetting node_cache(stop.node_cache);
      RunResult run = stop.limit != 0 ? RunLimited(site, stop.limit, program, ArgsOf(program))
                                      : RunProgram(site, program);
      EXPECT_NE(run.status, 137) << "the run hung";
      EXPECT_EQ(run.status, 1) << run.out;
      EXPECT_EQ(run.err, expected);
      bool window = run.out.find("Critical Error in Btree Routines!!!") != std::string::npos;
      EXPECT_EQ(window, stop.index_window) << run.out;
      // The ordinary ending still comes first: the final screen is printed.
      EXPECT_GE(e2e::ScreenLinesOf(run.out).size(), 25u) << run.out;
    }
  }
}

// The index failure of a builder leaves what it indexed before it: the keys of
// the root node and one record per member up to the failing one. With its node
// cache, the index as at its last flush: the root leaf waits in memory until
// the split, whose flush cannot be stored; at the default bound the records
// meet the limit first, and the flush made before the stop fails too.
TEST(StoppedRuns, AnIndexFailureWhileInsertingKeepsWhatCameBefore) {
  struct Case {
    const char* node_cache;
    const char* failed;  // the file the line on standard error names
    size_t records;
    size_t keys;
  };
  const Case cases[] = {
      {"0", "KIVO.NDX", 41, 40},
      {"1", "KIVO.NDX", 41, 0},
      {nullptr, "KIVO.DAT", 50, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("node cache ") + (c.node_cache ? c.node_cache : "default"));
    Installation site;
    ConfigureBuilder(site);
    NodeCacheSetting node_cache(c.node_cache);
    RunResult run = RunLimited(site, kIndexPassesLimit, "KIVODB15");
    ASSERT_EQ(run.status, 1) << run.err;
    bool index = std::string(c.failed) == "KIVO.NDX";
    EXPECT_EQ(run.err, std::string("KIVODB15: ") + (index ? "DOS I/O error: " : "Disk full: ") +
                           site.db() + "/" + c.failed + "\n");
    if (index) {
      EXPECT_NE(run.out.find("Please contact your hardware repair technician."), std::string::npos);
      EXPECT_NE(run.out.find("Finish:"), std::string::npos) << "the status window follows";
    }
    EXPECT_EQ(e2e::ReadRecords(site.db()).size(), c.records);
    EXPECT_EQ(e2e::IndexKeys(site.db() + "/KIVO.NDX").size(), c.keys);
  }
}

// A write to KIVO.DAT past the limit fails like a full disk: SIGXFSZ is ignored.
TEST(StoppedRuns, ARecordWritePastAFileSizeLimitIsDiskFull) {
  Installation site;
  ConfigureBuilder(site);
  constexpr int kLimit = 1 << 20;
  std::string records = site.db() + "/KIVO.DAT";
  WriteFile(records, "");
  std::filesystem::resize_file(records, kLimit / 38 * 38);  // sparse: one record short
  RunResult run = RunLimited(site, kLimit, "KIVODB15");
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_EQ(run.err, "KIVODB15: Disk full: " + records + "\n");
  // The archive's records went out in one write that stopped part-way: it is
  // cut back, leaving no torn record and no label of a record never written.
  EXPECT_EQ(testkit::FileSize(records), kLimit / 38 * 38);
  EXPECT_EQ(testkit::FileSize(site.db() + "/KIVO.PTH"), 0);
}

// F10 is the sysop's own choice: both builders end with 0 and nothing on
// standard error. The database builder's F10 deletes the database.
TEST(StoppedRuns, F10EndsWithStatusZero) {
  for (const std::string program : {"KIVODB15", "KIVOAB15"}) {
    SCOPED_TRACE(program);
    Installation site;
    Configure(site, program);
    RunResult run = RunProgram(site, program, "\x1b[21~");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("Finish:"), std::string::npos) << run.out;
    if (program == "KIVODB15") {
      for (const char* name : {"KIVO.NDX", "KIVO.DAT", "KIVO.PTH"}) {
        EXPECT_FALSE(Exists(site.db() + "/" + name)) << name;
      }
    }
  }
}

// The upload tester's verdict stands when recording the upload fails: its exit
// status is the verdict's, and the failure is told on standard error.
TEST(StoppedRuns, TheTesterKeepsItsVerdictAndTellsOfARecordingFailure) {
  Installation site;
  site.WriteStandardConfig(site.path("paths.lst"));
  // The tester writes all its records in one write before the keys: they
  // must fit the limit (50 of 38 bytes) for the index to be what fails.
  MakeManyMembers(site.work() + "/UP.ZIP", 50);
  RunResult run = RunLimited(site, kIndexPassesLimit, "KIVOFC15", {"UP.ZIP", "UPLOAD"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("Critical Error in Btree Routines!!!"), std::string::npos) << run.out;
  EXPECT_EQ(run.err, "KIVOFC15: DOS I/O error: " + site.db() + "/KIVO.NDX\n");
  EXPECT_NE(testkit::ReadFile(site.path("report.txt")).find("NO DUPLICATES"), std::string::npos)
      << "the verdict was written before the recording";
}

// ---------------------------------------------------------------------------
// A path list of 1,000 lines against a database that is there, in part or not
// at all: the run stops before indexing anything and deletes only the files it
// created.

TEST(TooLongPathList, DeletesOnlyTheDatabaseFilesThisRunCreated) {
  const std::vector<std::string> kFiles = {"KIVO.NDX", "KIVO.DAT", "KIVO.PTH"};
  struct Case {
    const char* what;
    std::vector<std::string> there_before;
  } cases[] = {
      {"a database built earlier", kFiles},
      {"only the index", {"KIVO.NDX"}},
      {"no database", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Installation site;
    ConfigureBuilder(site);
    ASSERT_EQ(RunProgram(site, "KIVODB15").status, 0);
    std::map<std::string, std::string> before;
    for (const std::string& name : kFiles) {
      bool keep =
          std::find(c.there_before.begin(), c.there_before.end(), name) != c.there_before.end();
      if (keep) {
        before[name] = testkit::ReadFile(site.db() + "/" + name);
      } else {
        std::filesystem::remove(site.db() + "/" + name);
      }
    }
    std::string lines;
    for (int i = 0; i < 1000; ++i) lines += site.work() + "/\r\n";
    WriteFile(site.path("paths.lst"), lines);

    RunResult run = RunProgram(site, "KIVODB15");
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.out.find("The maximum of 999 download paths has been exceeded"),
              std::string::npos);
    for (const std::string& name : kFiles) {
      if (before.count(name) != 0) {
        EXPECT_EQ(testkit::ReadFile(site.db() + "/" + name), before[name]) << name;
      } else {
        EXPECT_FALSE(Exists(site.db() + "/" + name)) << name;
      }
    }
  }
}

}  // namespace
