// A kivo-host killed outright (SIGKILL) leaves nothing beside the upload: the
// new archive is an unnamed file until it is complete and checked. The work
// folder it leaves is removed by the next run in the same parent folder,
// unless its run still holds its lock.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "dosserv.h"
#include "kivo_host_kit.h"
#include "rawzip.h"

namespace {

using host::Host;
using host::HostSite;

// Where the adapter is when it is killed.
enum class Point { kTesterRuns, kLibzipWrites, kNewArchiveWritten };

const char* PointName(Point point) {
  switch (point) {
    case Point::kTesterRuns:
      return "while the tester runs";
    case Point::kLibzipWrites:
      return "while libzip writes in the work folder";
    case Point::kNewArchiveWritten:
      return "while the new archive is written beside the upload";
  }
  return "";
}

// Bytes no compressor shrinks.
std::string Noise(size_t size) {
  std::string bytes(size, '\0');
  uint64_t x = 88172645463325252ull;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return bytes;
}

pid_t Spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

// The targets of process pid's open descriptors.
std::vector<std::string> OpenFiles(pid_t pid) {
  std::vector<std::string> targets;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(fds.c_str());
  if (dir == nullptr) return targets;
  while (dirent* entry = readdir(dir)) {
    char target[4096];
    ssize_t length = readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target);
    if (length > 0) targets.emplace_back(target, static_cast<size_t>(length));
  }
  closedir(dir);
  return targets;
}

bool Polled(const std::function<bool()>& done) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < give_up) {
    if (done()) return true;
  }
  return false;
}

// The processes whose current folder is folder (the tester a killed adapter
// left running), ended.
void EndProcessesIn(const std::string& folder) {
  DIR* dir = opendir("/proc");
  while (dirent* entry = readdir(dir)) {
    char cwd[4096];
    std::string link = std::string("/proc/") + entry->d_name + "/cwd";
    ssize_t length = readlink(link.c_str(), cwd, sizeof cwd);
    if (length > 0 && std::string(cwd, static_cast<size_t>(length)) == folder) {
      kill(std::atoi(entry->d_name), SIGKILL);
    }
  }
  closedir(dir);
}

void MakeOld(const std::string& path) {
  timespec times[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(KilledAdapter, LeavesNothingBesideTheUploadAndTheNextRunClearsItsFolder) {
  // Large enough that each step takes a while: stored noise of 48 MiB.
  const std::string noise = Noise(48u << 20);
  for (Point point : {Point::kTesterRuns, Point::kLibzipWrites, Point::kNewArchiveWritten}) {
    SCOPED_TRACE(PointName(point));
    HostSite site;
    testkit::TempDir work;
    const std::string upload = site.uploads() + "/big.zip";
    testkit::WriteFile(
        upload,
        rawzip::Stored(
            {{"OLD1.TXT", "old one"}, {"NOISE.BIN", noise}, {"N1.TXT", "n1"}, {"N2.TXT", "n2"}}));
    const std::string before = testkit::ReadFile(upload);
    DosHandle writer = kNoHandle;
    if (point == Point::kTesterRuns) {
      ASSERT_EQ(
          DosOpen(site.db() + "/KIVO.NDX", DosAccess::kReadWrite, DosShare::kDenyNone, writer), 0);
      ASSERT_EQ(DosLockWriter(writer, 1), 0);
    }
    pid_t adapter = Spawn(
        {site.adapter(), "plain", "--remove-members", "--quiet", "--work", work.path(), upload});
    auto work_folder = [&] {
      auto names = host::FolderNames(work.path());
      return names.empty() ? std::string() : work.path() + "/" + names[0];
    };
    auto reached = [&] {
      switch (point) {
        case Point::kTesterRuns:
          return !work_folder().empty() && testkit::Exists(work_folder() + "/tester-output.txt");
        case Point::kLibzipWrites:
          if (work_folder().empty()) return false;
          for (const std::string& name : host::FolderNames(work_folder())) {
            if (name.rfind("REWRITE.ZIP.", 0) == 0) return true;  // libzip's temporary file
          }
          return false;
        case Point::kNewArchiveWritten:
          for (const std::string& target : OpenFiles(adapter)) {
            if (target.rfind(site.uploads() + "/#", 0) == 0) return true;  // O_TMPFILE
          }
          return false;
      }
      return false;
    };
    ASSERT_TRUE(Polled(reached));
    kill(adapter, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(adapter, &status, 0), adapter);
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::string dead = work_folder();
    ASSERT_NE(dead, "");
    if (writer != kNoHandle) {
      EndProcessesIn(dead);
      DosUnlockWriter(writer);
      DosClose(writer);
    }

    // Nothing beside the upload, which is as it was.
    EXPECT_EQ(host::FolderNames(site.uploads()), std::vector<std::string>{"big.zip"});
    EXPECT_TRUE(testkit::ReadFile(upload) == before);

    // A folder whose run still lives (its lock held) stays; the dead one goes.
    const std::string live = work.path() + "/kivo-host.LIVE00";
    testkit::MakeDirs(live);
    int lock = open(live.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    MakeOld(live);
    MakeOld(dead);
    e2e::MakeZip(site.uploads() + "/next.zip", {{"NEXT1.TXT", "next 1"}, {"NEXT2.TXT", "next 2"}});
    testkit::RunResult next = testkit::Run(
        site.adapter(), {"plain", "--work", work.path(), site.uploads() + "/next.zip"}, "/");
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(host::FolderNames(work.path()), std::vector<std::string>{"kivo-host.LIVE00"});
    close(lock);
  }
}

// A young folder whose lock is free may be a run's that has not locked it
// yet: it stays; a kept work folder is out of the clean-up's way.
TEST(KilledAdapter, TheCleanUpSparesYoungAndKeptFolders) {
  HostSite site;
  testkit::TempDir work;
  testkit::MakeDirs(work.path() + "/kivo-host.YOUNG0");
  e2e::MakeZip(site.uploads() + "/a.zip", host::kCleanUpload);
  testkit::RunResult kept = testkit::Run(
      site.adapter(), {"plain", "--keep", "--work", work.path(), site.uploads() + "/a.zip"}, "/");
  EXPECT_EQ(kept.status, 0) << kept.err;
  auto names = host::FolderNames(work.path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].rfind("kivo-host-kept.", 0), 0u);
  EXPECT_NE(kept.err.find("work folder kept: " + work.path() + "/" + names[0]), std::string::npos)
      << kept.err;
  EXPECT_TRUE(testkit::Exists(work.path() + "/" + names[0] + "/UPLOAD.ZIP"));
  EXPECT_EQ(names[1], "kivo-host.YOUNG0");
  MakeOld(work.path() + "/" + names[0]);
  testkit::RunResult next = testkit::Run(
      site.adapter(), {"plain", "--work", work.path(), site.uploads() + "/a.zip"}, "/");
  EXPECT_EQ(host::FolderNames(work.path()), (std::vector<std::string>{names[0], names[1]}));
}

}  // namespace
