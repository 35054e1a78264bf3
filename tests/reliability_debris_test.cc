// What a killed run leaves: the extraction tool dies with the program that
// started it (taking its temporary file along), and a private extraction
// folder whose run is gone is removed by the next run in the same place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "kivofc15_kit.h"
#include "rawzip.h"

namespace {

using fc::Site;

bool FolderIsEmpty(const std::string& folder) { return std::filesystem::is_empty(folder); }

bool ToolRunsOn(const std::string& archive) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string cmdline = testkit::ReadFile(entry.path().string() + "/cmdline");
    if (cmdline.find(archive) != std::string::npos && cmdline.find("pkunzip") != std::string::npos)
      return true;
  }
  return false;
}

// The tool's parent is killed while it writes a large member: it stops, and
// nothing is left in the output folder.
TEST(Debris, TheExtractionToolDiesWithItsParent) {
  testkit::TempDir dir;
  const std::string archive = dir / "BIG.ZIP";
  testkit::WriteFile(archive, rawzip::Stored({{"BIG.BIN", std::string(200u << 20, 'b')}}));
  testkit::MakeDirs(dir / "OUT");
  const std::string tool = std::string(KIVO_BIN_DIR) + "/pkunzip";
  pid_t parent = fork();
  if (parent == 0) {
    pid_t child = fork();
    if (child == 0) {
      execl(tool.c_str(), "pkunzip", archive.c_str(), (dir / "OUT").c_str(), "BIG.BIN", nullptr);
      _exit(127);
    }
    pause();  // the parent waits to be killed
    _exit(0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  kill(parent, SIGKILL);
  waitpid(parent, nullptr, 0);
  for (int i = 0; i < 100 && ToolRunsOn(archive); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(ToolRunsOn(archive));
  EXPECT_TRUE(FolderIsEmpty(dir / "OUT")) << "a partial member was left";
}

// A private folder a killed run left (its lock free, an hour old) goes at the
// next run's first nested archive; one whose run still holds it, and one made
// just now, stay.
TEST(Debris, AKilledRunsPrivateFolderIsRemovedByTheNextRun) {
  Site site;
  site.Configure("50");
  site.BuildDatabase({{"OLD.ZIP", {{"OLD.TXT", "old"}}}});
  std::string inner = rawzip::Stored({{"IN.TXT", "inner"}});
  site.Upload("UP.ZIP", {{"INNER.ZIP", inner}, {"NEW.TXT", "new"}});
  const std::string dead = site.work() + "/KIVO.TMP.Dead01";
  const std::string held = site.work() + "/KIVO.TMP.Held01";
  const std::string fresh = site.work() + "/KIVO.TMP.Fresh1";
  for (const std::string& folder : {dead, held, fresh}) {
    testkit::MakeDirs(folder);
    testkit::WriteFile(folder + "/PART.ZIP", std::string(1000, 'p'));
  }
  struct utimbuf hour_ago;
  hour_ago.actime = hour_ago.modtime = time(nullptr) - 3600;
  ASSERT_EQ(utime(dead.c_str(), &hour_ago), 0);
  ASSERT_EQ(utime(held.c_str(), &hour_ago), 0);
  int held_fd = open(held.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held_fd, 0);
  ASSERT_EQ(flock(held_fd, LOCK_EX), 0);

  testkit::RunResult run = site.Test("UP.ZIP");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(testkit::Exists(dead));
  EXPECT_TRUE(testkit::Exists(held + "/PART.ZIP"));
  EXPECT_TRUE(testkit::Exists(fresh + "/PART.ZIP"));
  close(held_fd);
}

}  // namespace
