// The faults of a BBS's daily life, each run through the real programs: started
// with standard descriptors closed or with a dead pipe for output, with links
// planted in the upload folder, with a KIVO.TMP left by an earlier run, with a
// named pipe or a device where a settings file should be. Nothing may be lost,
// nothing written where it must not be, no failure reported as success, and no
// run may hang.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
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
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("KIVO.CFG not found!!!"), std::string::npos) << run.out;
}

}  // namespace
