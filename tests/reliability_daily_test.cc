// The faults of a BBS's daily life, each run through the real programs: started
// with standard descriptors closed or with a dead pipe for output, with links
// planted in the upload folder, with a KIVO.TMP left by an earlier run, with a
// named pipe or a device where a settings file should be. Nothing may be lost,
// nothing written where it must not be, no failure reported as success, and no
// run may hang.
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "kivofc15_kit.h"
#include "textfile.h"

namespace {

using fc::Site;
using testkit::Exists;
using testkit::ReadFile;
using testkit::WriteFile;

// How a program is started: which standard descriptors are closed, whether
// its standard output is a pipe whose read end is already closed.
struct Start {
  std::vector<int> closed;
  bool dead_pipe_output = false;
  int timeout_seconds = 60;
};

struct Ended {
  int status = -1;  // exit status, 128 + signal, or 137 when killed at the timeout
  std::string err;  // standard error, when it was not closed
};

// Runs program as a launcher would start it. Standard input and output are
// /dev/null unless closed (or the dead pipe); standard error goes to a file.
Ended StartProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::string& cwd, const Start& start) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  testkit::TempDir scratch;
  std::string err_path = scratch / "stderr";
  bool closes[3] = {false, false, false};
  for (int fd : start.closed) closes[fd] = true;
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int pipe_fds[2] = {-1, -1};
  if (start.dead_pipe_output) {
    EXPECT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    close(pipe_fds[0]);  // nobody will ever read
  }
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec: tests run programs from
    // several threads.
    signal(SIGPIPE, SIG_DFL);  // as a daemon's child gets it, not as the test has it
    int sources[3] = {null_fd, start.dead_pipe_output ? pipe_fds[1] : null_fd, err_fd};
    for (int fd = 0; fd < 3; ++fd) {
      if (closes[fd])
        close(fd);
      else
        dup2(sources[fd], fd);
    }
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(null_fd);
  close(err_fd);
  if (pipe_fds[1] >= 0) close(pipe_fds[1]);
  Ended ended;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(start.timeout_seconds);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ended.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ended.err = ReadFile(err_path);
  return ended;
}

const char kOldContent[] = "the old copy, already offered";

// A site whose database holds OLD.TXT, with the threshold high enough that an
// upload holding one copy is accepted with status 2 and PCBPASS.TXT.
void MakeSite(Site& site, const std::string& dups = "N") {
  site.Configure("90", dups);
  site.BuildDatabase({{"OLD.ZIP", {{"OLD.TXT", kOldContent}}}});
}

fc::Members OneCopyAmongTwo() { return {{"NEW.TXT", "fresh"}, {"COPY.TXT", kOldContent}}; }

// KIVOIX15 CHECK finds no fault, and none of the programs' own text lies in it.
void ExpectSoundIndex(const Site& site, const std::string& index_name) {
  std::string index = site.db() + "/" + index_name;
  testkit::RunResult checked = site.Run("KIVOIX15", {"CHECK", index});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  std::string bytes = ReadFile(index);
  for (const char* text : {"Upload test module", "KIVODB15", "KIVOFC15", "not found"}) {
    EXPECT_EQ(bytes.find(text), std::string::npos) << index_name << " holds " << text;
  }
}

// ---------------------------------------------------------------------------
// Closed standard descriptors and a dead pipe.

struct DescriptorCase {
  std::string label;
  std::vector<int> closed;
};

const std::vector<DescriptorCase> kDescriptorCases = {
    {"stdin closed", {0}},
    {"stdout closed", {1}},
    {"stderr closed", {2}},
    {"all three closed", {0, 1, 2}},
};

TEST(ClosedDescriptors, TheTesterKeepsTheIndexAndGivesItsUsualVerdict) {
  for (const DescriptorCase& c : kDescriptorCases) {
    SCOPED_TRACE(c.label);
    Site site;
    MakeSite(site);
    site.Upload("UP.ZIP", OneCopyAmongTwo());
    Ended ended =
        StartProgram(site.bin() + "/KIVOFC15", {"UP.ZIP", "UPLOAD"}, site.work(), {c.closed});
    EXPECT_EQ(ended.status, 2) << ended.err;
    EXPECT_NE(site.WorkFile("PCBPASS.TXT").find("Upload Accepted"), std::string::npos);
    EXPECT_NE(site.Report().find(" Upload Accepted"), std::string::npos);
    ExpectSoundIndex(site, "KIVO.NDX");
    ExpectSoundIndex(site, "KIVO-BBA.NDX");
    // The upload's new member was recorded: the index took its key.
    EXPECT_FALSE(e2e::ListIndex(site, site.db() + "/KIVO.NDX").empty());
  }
}

TEST(ClosedDescriptors, TheBuilderAndTheReporterKeepTheirFiles) {
  for (const DescriptorCase& c : kDescriptorCases) {
    SCOPED_TRACE(c.label);
    Site site;
    MakeSite(site);
    Ended built = StartProgram(site.bin() + "/KIVODB15", {}, site.work(), {c.closed});
    EXPECT_EQ(built.status, 0) << built.err;
    ExpectSoundIndex(site, "KIVO.NDX");
    EXPECT_FALSE(e2e::ListIndex(site, site.db() + "/KIVO.NDX").empty());

    Ended reported = StartProgram(site.bin() + "/KIVODR15", {}, site.work(), {c.closed});
    EXPECT_EQ(reported.status, 0) << reported.err;
    EXPECT_TRUE(Exists(site.work() + "/KIVO-DUP.LST"));
    ExpectSoundIndex(site, "KIVO.NDX");

    // The builder's fatal report with the path list gone goes nowhere, never
    // over the index header that it has just opened.
    std::remove(site.path("paths.lst").c_str());
    Ended failed = StartProgram(site.bin() + "/KIVODB15", {}, site.work(), {c.closed});
    EXPECT_EQ(failed.status, 1) << failed.err;
    ExpectSoundIndex(site, "KIVO.NDX");
  }
}

TEST(ClosedDescriptors, PkunzipStillExtracts) {
  for (const DescriptorCase& c : kDescriptorCases) {
    SCOPED_TRACE(c.label);
    testkit::TempDir dir;
    testkit::MakeDirs(dir / "out");
    e2e::MakeZip(dir / "A.ZIP", {{"IN.TXT", "inside"}});
    Ended ended = StartProgram(testkit::Bin("pkunzip"), {dir / "A.ZIP", dir / "out", "IN.TXT"},
                               dir.path(), {c.closed});
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(ReadFile(dir / "out/IN.TXT"), "inside");
  }
}

TEST(DeadPipe, ProgramsRunToTheirEndWhenNobodyReadsTheirOutput) {
  Site site;
  MakeSite(site);
  site.Upload("UP.ZIP", OneCopyAmongTwo());
  Start dead_pipe;
  dead_pipe.dead_pipe_output = true;

  Ended tested =
      StartProgram(site.bin() + "/KIVOFC15", {"UP.ZIP", "UPLOAD"}, site.work(), dead_pipe);
  EXPECT_EQ(tested.status, 2) << tested.err;
  EXPECT_NE(site.WorkFile("PCBPASS.TXT").find("Upload Accepted"), std::string::npos);
  EXPECT_NE(site.Report().find(" Upload Accepted"), std::string::npos);

  Ended built = StartProgram(site.bin() + "/KIVODB15", {}, site.work(), dead_pipe);
  EXPECT_EQ(built.status, 0) << built.err;
  Ended reported = StartProgram(site.bin() + "/KIVODR15", {}, site.work(), dead_pipe);
  EXPECT_EQ(reported.status, 0) << reported.err;
  EXPECT_TRUE(Exists(site.work() + "/KIVO-DUP.LST"));
  ExpectSoundIndex(site, "KIVO.NDX");
}

// ---------------------------------------------------------------------------
// Settings files that are no ordinary files, or hold a runaway line.

struct SettingsCase {
  std::string label;
  std::function<void(const Site&)> plant;
  std::string program;  // KIVODB15 or KIVOFC15 (on UP.ZIP)
  int status;
  std::string err;  // what the fatal report names
};

void Fifo(const std::string& path) {
  std::remove(path.c_str());
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
}

void LinkTo(const std::string& target, const std::string& path) {
  std::remove(path.c_str());
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
}

void Folder(const std::string& path) {
  std::remove(path.c_str());
  testkit::MakeDirs(path);
}

std::vector<SettingsCase> SettingsCases() {
  auto cfg = [](const Site& site) { return site.bin() + "/KIVO.CFG"; };
  auto list = [](const Site& site) { return site.path("paths.lst"); };
  auto adn = [](const Site& site) { return site.db() + "/KIVO.ADN"; };
  std::string denied = "Access denied";
  std::string too_long = "Line longer than 64 KiB";
  return {
      {"KIVO.CFG a named pipe", [=](const Site& s) { Fifo(cfg(s)); }, "KIVODB15", 1, denied},
      {"KIVO.CFG a named pipe, tester", [=](const Site& s) { Fifo(cfg(s)); }, "KIVOFC15", 1,
       denied},
      {"KIVO.CFG a link to /dev/zero", [=](const Site& s) { LinkTo("/dev/zero", cfg(s)); },
       "KIVODB15", 1, denied},
      {"KIVO.CFG a link to /dev/zero, tester", [=](const Site& s) { LinkTo("/dev/zero", cfg(s)); },
       "KIVOFC15", 1, denied},
      {"KIVO.CFG a link to a named pipe",
       [=](const Site& s) {
         Fifo(s.path("fifo"));
         LinkTo(s.path("fifo"), cfg(s));
       },
       "KIVODB15", 1, denied},
      {"KIVO.CFG a folder", [=](const Site& s) { Folder(cfg(s)); }, "KIVODB15", 1, denied},
      {"KIVO.CFG with a 10 MB line",
       [=](const Site& s) { WriteFile(cfg(s), std::string(10u << 20, 'c') + "\r\n"); }, "KIVODB15",
       1, too_long},
      {"KIVO.CFG a link to a good file",
       [=](const Site& s) {
         std::rename(cfg(s).c_str(), s.path("real.cfg").c_str());
         LinkTo(s.path("real.cfg"), cfg(s));
       },
       "KIVODB15", 0, ""},
      {"path list a named pipe", [=](const Site& s) { Fifo(list(s)); }, "KIVODB15", 1, denied},
      {"path list a link to /dev/zero", [=](const Site& s) { LinkTo("/dev/zero", list(s)); },
       "KIVODB15", 1, denied},
      {"path list a folder", [=](const Site& s) { Folder(list(s)); }, "KIVODB15", 1, denied},
      {"path list line over 64 KiB",
       [=](const Site& s) {
         WriteFile(list(s), s.area() + "/\r\n" + std::string(kTextLineLimit + 1, 'p') + "\r\n");
       },
       "KIVODB15", 1, too_long},
      {"KIVO.ADN a named pipe", [=](const Site& s) { Fifo(adn(s)); }, "KIVOFC15", 1, denied},
      {"KIVO.ADN a link to /dev/zero", [=](const Site& s) { LinkTo("/dev/zero", adn(s)); },
       "KIVOFC15", 1, denied},
      {"KIVO.ADN a folder", [=](const Site& s) { Folder(adn(s)); }, "KIVOFC15", 1, denied},
      {"KIVO.ADN line over 64 KiB",
       [=](const Site& s) { WriteFile(adn(s), std::string(kTextLineLimit + 1, 'a')); }, "KIVOFC15",
       1, too_long},
  };
}

TEST(SettingsFiles, ANamedPipeADeviceOrARunawayLineIsAClearErrorNeverAHang) {
  for (const SettingsCase& c : SettingsCases()) {
    SCOPED_TRACE(c.label);
    Site site;
    MakeSite(site);
    site.Upload("UP.ZIP", OneCopyAmongTwo());
    c.plant(site);
    std::vector<std::string> args;
    if (c.program == "KIVOFC15") args = {"UP.ZIP", "TEST"};
    testkit::RunResult run = site.Run(c.program, args, "", "", 20);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    if (c.status != 0) {
      EXPECT_FALSE(Exists(site.work() + "/KIVO-TST.OUT")) << "no verdict after the error";
    }
  }
}

TEST(SettingsFiles, AMissingConfigurationKeepsItsNotFoundLine) {
  Site site;
  MakeSite(site);
  std::remove((site.bin() + "/KIVO.CFG").c_str());
  testkit::RunResult run = site.Run("KIVODB15", {}, "", "", 20);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.out.find("KIVO.CFG not found!!!"), std::string::npos) << run.out;
}

// ---------------------------------------------------------------------------
// Links planted in the upload folder under the result files' names.

const char kVictimBytes[] = "the victim's own bytes\r\n";

enum class Plant { kSymbolicLink, kHardLink, kDanglingLink };

struct LinkCase {
  std::string name;  // as planted in the working folder
  Plant plant;
  std::string program;  // KIVOFC15 (on UP.ZIP) or KIVODR15
  std::string mode;     // the tester's mode
  std::string threshold;
  int status;
  std::string result;  // text the result file holds afterwards; empty when refused
};

std::vector<LinkCase> LinkCases() {
  std::vector<LinkCase> cases;
  for (Plant plant : {Plant::kSymbolicLink, Plant::kHardLink}) {
    for (const char* name : {"PCBPASS.TXT", "pcbpass.txt"}) {
      cases.push_back({name, plant, "KIVOFC15", "UPLOAD", "90", 2, "Upload Accepted"});
    }
    for (const char* name : {"PCBFAIL.TXT", "pcbfail.txt"}) {
      cases.push_back({name, plant, "KIVOFC15", "UPLOAD", "13", 3, "Upload Declined"});
    }
    for (const char* name : {"KIVO-DUP.LST", "kivo-dup.lst"}) {
      cases.push_back({name, plant, "KIVODR15", "", "90", 0, "OLD.TXT"});
    }
    for (const char* name : {"KIVO-DEL.LST", "kivo-del.lst"}) {
      cases.push_back({name, plant, "KIVOFC15", "UPLOAD", "90", 1, ""});
    }
    for (const char* name : {"KIVO-TST.OUT", "kivo-tst.out"}) {
      cases.push_back({name, plant, "KIVOFC15", "TEST", "90", 1, ""});
    }
  }
  cases.push_back({"KIVO-DEL.LST", Plant::kDanglingLink, "KIVOFC15", "UPLOAD", "90", 1, ""});
  cases.push_back({"KIVO-TST.OUT", Plant::kDanglingLink, "KIVOFC15", "TEST", "90", 1, ""});
  cases.push_back(
      {"PCBPASS.TXT", Plant::kDanglingLink, "KIVOFC15", "UPLOAD", "90", 2, "Upload Accepted"});
  return cases;
}

std::string PlantLabel(const LinkCase& c) {
  const char* kinds[] = {"symbolic link", "hard link", "dangling link"};
  return c.name + " a " + kinds[static_cast<int>(c.plant)] + " (" + c.program + " " + c.mode + ")";
}

// The regular file that the working folder holds under name, ignoring case.
std::string ResultFileIgnoringCase(const std::string& folder, const std::string& name) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (strcasecmp(entry.path().filename().c_str(), name.c_str()) != 0) continue;
    if (entry.is_symlink() || !entry.is_regular_file()) continue;
    return ReadFile(entry.path());
  }
  return "";
}

TEST(PlantedLinks, NoResultFileIsWrittenThroughALink) {
  for (const LinkCase& c : LinkCases()) {
    SCOPED_TRACE(PlantLabel(c));
    Site site;
    site.Configure(c.threshold, /*delete_dups=*/"Y");
    // Two copies, so that the reporter lists a group.
    site.BuildDatabase(
        {{"OLD.ZIP", {{"OLD.TXT", kOldContent}}}, {"OLD2.ZIP", {{"OLD.TXT", kOldContent}}}});
    site.Upload("UP.ZIP", OneCopyAmongTwo());
    std::string victim = site.path("victim.txt");
    std::string planted = site.work() + "/" + c.name;
    if (c.plant == Plant::kDanglingLink) {
      ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
    } else {
      WriteFile(victim, kVictimBytes);
      int made = c.plant == Plant::kSymbolicLink ? symlink(victim.c_str(), planted.c_str())
                                                 : link(victim.c_str(), planted.c_str());
      ASSERT_EQ(made, 0);
    }

    std::vector<std::string> args;
    if (c.program == "KIVOFC15") args = {"UP.ZIP", c.mode};
    testkit::RunResult run = site.Run(c.program, args, "", "", 30);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.plant == Plant::kDanglingLink) {
      EXPECT_FALSE(Exists(victim)) << "made through the link";
    } else {
      EXPECT_EQ(ReadFile(victim), kVictimBytes);
    }
    if (c.result.empty()) {
      EXPECT_NE(run.err.find("Refused, a linked file"), std::string::npos) << run.err;
    } else {
      EXPECT_NE(ResultFileIgnoringCase(site.work(), c.name).find(c.result), std::string::npos);
    }
    // No temporary file is left beside the result files.
    for (const auto& entry : std::filesystem::directory_iterator(site.work())) {
      EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
    }
  }
}

TEST(PlantedLinks, TheSysopsReportFileMayBeALink) {
  Site site;
  MakeSite(site);
  site.Upload("UP.ZIP", OneCopyAmongTwo());
  std::string real = site.path("reports/real.txt");
  testkit::MakeDirs(site.path("reports"));
  WriteFile(real, "earlier runs\r\n");
  ASSERT_EQ(symlink(real.c_str(), site.path("report.txt").c_str()), 0);
  testkit::RunResult run = site.Test("UP.ZIP");
  EXPECT_EQ(run.status, 2) << run.err;
  std::string report = ReadFile(real);
  EXPECT_EQ(report.rfind("earlier runs\r\n", 0), 0u);
  EXPECT_NE(report.find(" Upload Accepted"), std::string::npos);
}

// ---------------------------------------------------------------------------
// KIVO.TMP as an earlier run or another user left it.

// An upload whose one duplicate lies inside its nested X.ZIP: status 2 when
// the nested archive is checked, 0 ("NO DUPLICATES") when it is skipped.
void UploadWithNestedCopy(const Site& site) {
  e2e::MakeZip(site.path("X.ZIP"), {{"COPY.TXT", kOldContent}, {"IN2.TXT", "two"}});
  site.Upload("UP.ZIP", {{"NEW.TXT", "fresh"}, {"X.ZIP", ReadFile(site.path("X.ZIP"))}});
}

struct TempCase {
  std::string label;
  std::function<void(const Site&)> leave;  // what stands in the working folder
  std::function<void(const Site&)> check;  // what must still stand afterwards
  bool removed;                            // KIVO.TMP (any case) is gone afterwards
};

std::vector<TempCase> TempCases() {
  auto tmp = [](const Site& s, const char* name) { return s.work() + "/" + name; };
  auto plant_link = [=](const char* name) {
    return [=](const Site& s) {
      testkit::MakeDirs(s.path("elsewhere"));
      WriteFile(s.path("elsewhere/X.ZIP"), kVictimBytes);
      ASSERT_EQ(symlink(s.path("elsewhere").c_str(), tmp(s, name).c_str()), 0);
    };
  };
  auto victim_survives = [](const Site& s) {
    EXPECT_EQ(ReadFile(s.path("elsewhere/X.ZIP")), kVictimBytes);
  };
  auto nothing = [](const Site&) {};
  return {
      {"KIVO.TMP a link", plant_link("KIVO.TMP"), victim_survives, false},
      {"kivo.tmp a link", plant_link("kivo.tmp"), victim_survives, false},
      {"KIVO.TMP an empty folder", [=](const Site& s) { testkit::MakeDirs(tmp(s, "KIVO.TMP")); },
       nothing, true},
      {"KIVO.TMP holding an earlier run's files",
       [=](const Site& s) {
         testkit::MakeDirs(tmp(s, "KIVO.TMP/SUB"));
         WriteFile(tmp(s, "KIVO.TMP/X.ZIP"), "");
         WriteFile(tmp(s, "KIVO.TMP/OTHER.TXT"), "left over");
         ASSERT_EQ(symlink("/nowhere", tmp(s, "KIVO.TMP/LINK").c_str()), 0);
       },
       nothing, true},
      {"kivo.tmp holding an empty X.ZIP",
       [=](const Site& s) {
         testkit::MakeDirs(tmp(s, "kivo.tmp"));
         WriteFile(tmp(s, "kivo.tmp/X.ZIP"), "");
       },
       nothing, true},
      {"KIVO.TMP holding what cannot be removed",
       [=](const Site& s) {
         testkit::MakeDirs(tmp(s, "KIVO.TMP/DEEP"));
         WriteFile(tmp(s, "KIVO.TMP/DEEP/X.ZIP"), "kept");
       },
       [=](const Site& s) { EXPECT_EQ(ReadFile(tmp(s, "KIVO.TMP/DEEP/X.ZIP")), "kept"); }, false},
  };
}

// Each temporary folder case, for the tester and for the builder.
TEST(LeftoverTemporaryFolder, NestedArchivesAreStillCheckedAndNothingElseIsTouched) {
  for (const TempCase& c : TempCases()) {
    SCOPED_TRACE(c.label);
    Site site;
    MakeSite(site);
    UploadWithNestedCopy(site);
    c.leave(site);
    testkit::RunResult run = site.Test("UP.ZIP");
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(site.Report().find(fc::Member("DupCOPY.TXT", site.Label("OLD.ZIP"))),
              std::string::npos)
        << site.Report();
    c.check(site);
    if (c.removed) {
      EXPECT_FALSE(std::filesystem::exists(site.work() + "/KIVO.TMP"));
      EXPECT_FALSE(std::filesystem::exists(site.work() + "/kivo.tmp"));
    }
    for (const auto& entry : std::filesystem::directory_iterator(site.work())) {
      EXPECT_EQ(entry.path().filename().string().rfind("KIVO.TMP.", 0), std::string::npos)
          << "a private folder left behind: " << entry.path();
    }
  }
}

TEST(LeftoverTemporaryFolder, TheBuilderNeverDeletesThroughAPlantedLink) {
  for (const TempCase& c : TempCases()) {
    SCOPED_TRACE(c.label);
    Site site;
    site.Configure("90");
    e2e::MakeZip(site.path("X.ZIP"), {{"INSIDE.TXT", "inside"}});
    testkit::MakeDirs(site.area());
    e2e::MakeZip(site.area() + "/PACK.ZIP",
                 {{"A.TXT", "a"}, {"X.ZIP", ReadFile(site.path("X.ZIP"))}});
    c.leave(site);
    testkit::RunResult run = site.Run("KIVODB15");
    EXPECT_EQ(run.status, 0) << run.err;
    c.check(site);
    std::set<std::string> labels;
    for (const e2e::Record& r : e2e::ReadRecords(site.db())) labels.insert(r.label);
    EXPECT_TRUE(labels.count("(X.ZIP) " + site.Label("PACK.ZIP"))) << run.out;
  }
}

TEST(LeftoverTemporaryFolder, AFolderInUseByAnotherRunIsLeftToIt) {
  Site site;
  MakeSite(site);
  UploadWithNestedCopy(site);
  std::string busy = site.work() + "/KIVO.TMP";
  testkit::MakeDirs(busy);
  WriteFile(busy + "/X.ZIP", "the other run's file");
  int held = open(busy.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  testkit::RunResult run = site.Test("UP.ZIP");
  close(held);
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_EQ(ReadFile(busy + "/X.ZIP"), "the other run's file");
}

}  // namespace
