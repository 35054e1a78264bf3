// Sixteen upload testers recording into one database at once, as a multi-line
// BBS runs them: every tester ends with the status its upload calls for, and
// the database stays sound, holding exactly the members recorded. The sysop's
// tool meanwhile: KIVOIX15 INSERT waits its turn as a writer (no key of anyone
// lost), and KIVOIX15 CHECK in a loop never reports a fault that is not there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "e2ekit.h"
#include "rawzip.h"
#include "rounds.h"

namespace {

using e2e::Installation;
using rounds::Content;
using rounds::DuplicatesIn;
using rounds::ExpectedStatus;
using rounds::kUploadMembers;
using rounds::Upload;

constexpr int kTesters = 16;
constexpr int kDatabaseArchives = 200;  // of 50 members: 10,000 in the database

size_t ExpectSound(const Installation& site, const std::string& folder = "") {
  return rounds::ExpectSound(site, folder.empty() ? site.db() : folder);
}

void ExpectWholeBlocks(const Installation& site, size_t runs) {
  rounds::ExpectWholeBlocks(site.path("report.txt"), runs);
}

void BuildDatabase(const Installation& site) {
  std::string dl = site.path("area/dl1");
  testkit::MakeDirs(dl);
  for (int a = 0; a < kDatabaseArchives; ++a) {
    std::vector<rawzip::Member> members;
    for (int m = 0; m < 50; ++m) {
      members.push_back({"D" + std::to_string(m) + ".TXT", Content("db", a, m)});
    }
    testkit::WriteFile(dl + "/DB" + std::to_string(a) + ".ZIP", rawzip::Stored(members));
  }
  testkit::WriteFile(site.path("paths.lst"), dl + "/\r\n");
  site.WriteStandardConfig(site.path("paths.lst"), "13", "Y", "N");
  ASSERT_EQ(site.Run("KIVODB15", {}, "", "", 300).status, 0);
}

std::vector<testkit::RunResult> RunTestersAtOnce(const Installation& site, bool overlapping,
                                                 int round = 0) {
  std::vector<std::future<testkit::RunResult>> runs;
  for (int i = 0; i < kTesters; ++i) {
    std::string node = site.work() + "/node" + std::to_string(i);
    std::filesystem::remove_all(node);
    testkit::MakeDirs(node);
    testkit::WriteFile(node + "/UP" + std::to_string(i) + ".ZIP", Upload(i, overlapping, round));
  }
  for (int i = 0; i < kTesters; ++i) {
    std::string node = site.work() + "/node" + std::to_string(i);
    runs.push_back(std::async(std::launch::async, [&site, node, i] {
      return site.Run("KIVOFC15", {"UP" + std::to_string(i) + ".ZIP", "UPLOAD"}, node, "", 120);
    }));
  }
  std::vector<testkit::RunResult> results;
  for (auto& run : runs) results.push_back(run.get());
  return results;
}

TEST(ConcurrentTesters, SixteenAtOnceKeepTheDatabaseSound) {
  Installation site;
  BuildDatabase(site);
  std::string pristine = site.path("pristine");
  std::filesystem::copy(site.db(), pristine);
  // A declined upload is not recorded.
  size_t recorded = 0;
  for (int i = 0; i < kTesters; ++i) {
    if (ExpectedStatus(DuplicatesIn(i)) == 3) continue;
    recorded += static_cast<size_t>(kUploadMembers - DuplicatesIn(i));
  }

  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::filesystem::remove_all(site.db());
    std::filesystem::copy(pristine, site.db());
    std::vector<testkit::RunResult> results = RunTestersAtOnce(site, false);
    for (int i = 0; i < kTesters; ++i) {
      EXPECT_EQ(results[static_cast<size_t>(i)].status, ExpectedStatus(DuplicatesIn(i)))
          << "tester " << i << ": " << results[static_cast<size_t>(i)].err
          << results[static_cast<size_t>(i)].out;
    }
    EXPECT_EQ(ExpectSound(site), 10000u + recorded);
    ExpectWholeBlocks(site, static_cast<size_t>(kTesters) * static_cast<size_t>(round + 1));
    // Every recorded member carries its own upload's label.
    std::map<std::string, std::string> label_of_content_crc;
    for (const e2e::Record& r : e2e::ReadRecords(site.db())) {
      if (r.label.rfind("UP", 0) == 0) label_of_content_crc[r.crc] = r.label;
    }
    for (int i = 0; i < kTesters; ++i) {
      if (ExpectedStatus(DuplicatesIn(i)) == 3) continue;
      for (int m = DuplicatesIn(i); m < kUploadMembers; ++m) {
        char crc[9];
        std::snprintf(crc, sizeof crc, "%08X", rawzip::Crc32(Content("upload", i, m)));
        EXPECT_EQ(label_of_content_crc[crc], "UP" + std::to_string(i) + ".ZIP") << crc;
      }
    }
    if (HasFailure()) break;
  }
}

TEST(ConcurrentTesters, OverlappingUploadsKeepTheDatabaseSound) {
  Installation site;
  BuildDatabase(site);
  std::vector<testkit::RunResult> results = RunTestersAtOnce(site, true);
  for (const auto& result : results) {
    EXPECT_TRUE(result.status == 0 || result.status == 2 || result.status == 3) << result.err;
  }
  size_t keys = ExpectSound(site);
  EXPECT_GT(keys, 10000u);
  EXPECT_LE(keys, 10000u + kTesters * kUploadMembers);
}

// One database per run: the database folder is a symbolic link that the
// nightly rebuild turns to a fresh build. A tester whose recording waits (a
// reader holds the database) while the link is turned records into the
// database it looked up in, and leaves the new one as it was.
TEST(ConcurrentTesters, ATesterKeepsTheDatabaseItStartedWith) {
  Installation site;
  BuildDatabase(site);
  const std::string old_db = site.path("db.old"), new_db = site.path("db.new");
  std::filesystem::rename(site.db(), old_db);
  std::filesystem::copy(old_db, new_db);
  ASSERT_EQ(symlink(old_db.c_str(), site.db().c_str()), 0);
  const std::string new_index = testkit::ReadFile(new_db + "/KIVO.NDX");
  const std::string new_records = testkit::ReadFile(new_db + "/KIVO.DAT");
  const size_t old_count = e2e::ReadRecords(old_db).size();

  testkit::MakeDirs(site.work() + "/node");
  testkit::WriteFile(site.work() + "/node/UP0.ZIP", Upload(0, false, 0));
  int fd = open((old_db + "/KIVO.NDX").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct flock lock {};
  lock.l_type = F_RDLCK;  // a reader: look-ups share it, the recording waits
  lock.l_whence = SEEK_SET;
  lock.l_start = off_t{1} << 40;
  lock.l_len = 1;
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);
  auto run = std::async(std::launch::async, [&site] {
    return site.Run("KIVOFC15", {"UP0.ZIP", "UPLOAD"}, site.work() + "/node", "", 120);
  });
  // The verdict is written before the recording asks for the lock.
  for (int i = 0; i < 400 && !testkit::Exists(site.work() + "/node/PCBPASS.TXT") &&
                  testkit::ReadFile(site.path("report.txt")).find("Upload") == std::string::npos;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::filesystem::remove(site.db());
  ASSERT_EQ(symlink(new_db.c_str(), site.db().c_str()), 0);
  lock.l_type = F_UNLCK;
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);
  close(fd);
  testkit::RunResult result = run.get();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(e2e::ReadRecords(old_db).size(), old_count + kUploadMembers);
  EXPECT_EQ(e2e::ListIndex(site, old_db + "/KIVO.NDX").size(), old_count + kUploadMembers);
  EXPECT_TRUE(testkit::ReadFile(new_db + "/KIVO.NDX") == new_index) << "the new index changed";
  EXPECT_TRUE(testkit::ReadFile(new_db + "/KIVO.DAT") == new_records) << "new records changed";
}

// A tester stopped by a polite signal while it records (a host's time limit)
// leaves no key of its upload: those it added are taken out before it ends.
TEST(ConcurrentTesters, AStoppedRecordingLeavesNoKey) {
  Installation site;
  BuildDatabase(site);
  std::vector<rawzip::Member> members;
  for (int m = 0; m < 20000; ++m) members.push_back({"N" + std::to_string(m), Content("n", 0, m)});
  testkit::MakeDirs(site.work() + "/node");
  testkit::WriteFile(site.work() + "/node/BIG.ZIP", rawzip::Stored(members));
  const std::string records = site.db() + "/KIVO.DAT";
  const auto size_before = std::filesystem::file_size(records);
  pid_t tester = fork();
  if (tester == 0) {
    chdir((site.work() + "/node").c_str());
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    execl((site.bin() + "/KIVOFC15").c_str(), "KIVOFC15", "BIG.ZIP", "UPLOAD", nullptr);
    _exit(127);
  }
  // Once its records begin to arrive, the host hangs up.
  for (int i = 0; i < 3000 && std::filesystem::file_size(records) == size_before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  kill(tester, SIGTERM);
  int status = 0;
  waitpid(tester, &status, 0);
  EXPECT_GT(std::filesystem::file_size(records), size_before) << "the recording never began";
  // Its records stay in KIVO.DAT, which only grows; no key names them.
  testkit::RunResult check = site.Run("KIVOIX15", {"CHECK", site.db() + "/KIVO.NDX"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(e2e::ListIndex(site, site.db() + "/KIVO.NDX").size(), 10000u);
}

// A backup taken while testers record is a sound database: every copy holds
// whole recordings only, each key with its record.
TEST(ConcurrentTesters, ABackupWhileTestersRecordIsSound) {
  Installation site;
  BuildDatabase(site);
  std::atomic<bool> testing{true};
  std::atomic<int> backups{0};
  std::vector<std::string> copies;
  std::thread backup([&] {
    for (int n = 0; testing; ++n) {
      std::string copy = site.path("backup" + std::to_string(n));
      testkit::MakeDirs(copy);
      testkit::RunResult run = site.Run("KIVOIX15", {"BACKUP", copy}, "", "", 120);
      EXPECT_EQ(run.status, 0) << run.err;
      if (run.status == 0) copies.push_back(copy);
      ++backups;
    }
  });
  RunTestersAtOnce(site, false);
  testing = false;
  backup.join();
  ASSERT_GT(backups, 0);
  for (const std::string& copy : copies) {
    SCOPED_TRACE(copy);
    size_t keys = ExpectSound(site, copy);
    EXPECT_GE(keys, 10000u);
  }
}

// A report never makes an upload untested: testers recording while the
// reporter runs again and again all give their verdicts (they wait for a walk
// in hand at their recording), and every report is written whole.
TEST(ConcurrentTesters, UploadsAreTestedWhileTheReporterRuns) {
  Installation site;
  BuildDatabase(site);
  std::atomic<bool> testing{true};
  std::atomic<int> reports{0}, failed_reports{0};
  std::thread reporter([&] {
    while (testing) {
      testkit::RunResult report = site.Run("KIVODR15", {}, "", "", 120);
      (report.status == 0 ? reports : failed_reports) += 1;
    }
  });
  std::vector<testkit::RunResult> results = RunTestersAtOnce(site, false);
  testing = false;
  reporter.join();
  for (int i = 0; i < kTesters; ++i) {
    EXPECT_EQ(results[static_cast<size_t>(i)].status, ExpectedStatus(DuplicatesIn(i)))
        << "tester " << i << ": " << results[static_cast<size_t>(i)].err;
  }
  EXPECT_GT(reports, 0);
  EXPECT_EQ(failed_reports, 0);
  ExpectSound(site);
}

// A tester looks members up only while no writer is inside an operation: a
// descent that read a parent before another node's split and its child after
// it missed the keys that moved, and the member passed as new. Here a writer
// holds the database (the writer lock's byte, as every writer takes it) and
// the tester's look-ups wait for it.
TEST(ConcurrentTesters, LookUpsWaitForAWriterInsideAnOperation) {
  Installation site;
  BuildDatabase(site);
  testkit::MakeDirs(site.work() + "/node");
  testkit::WriteFile(site.work() + "/node/UP1.ZIP", Upload(1, false, 0));
  int fd = open((site.db() + "/KIVO.NDX").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = off_t{1} << 40;
  lock.l_len = 1;
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);
  auto run = std::async(std::launch::async, [&site] {
    return site.Run("KIVOFC15", {"UP1.ZIP", "TEST"}, site.work() + "/node", "", 120);
  });
  // A tester on its own ends within a few milliseconds.
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
  lock.l_type = F_UNLCK;
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);
  testkit::RunResult result = run.get();
  EXPECT_EQ(result.status, ExpectedStatus(DuplicatesIn(1))) << result.err;
  close(fd);
}

// Runs a KIVOIX15 call after the other while the testers record, round after
// round, until the testers are done (and at least 20 calls): every call's
// result and the testers' of every round.
struct ToolBeside {
  std::vector<testkit::RunResult> calls;
  size_t calls_while_recording = 0;
  std::vector<std::vector<testkit::RunResult>> rounds;
};

constexpr int kRoundsBeside = 30;

ToolBeside RunToolBesideTesters(const Installation& site,
                                const std::function<std::vector<std::string>(int)>& call) {
  ToolBeside beside;
  std::atomic<bool> recording{true};
  std::future<void> tool = std::async(std::launch::async, [&] {
    for (int i = 0; recording || i < 20; ++i) {
      beside.calls.push_back(site.Run("KIVOIX15", call(i), "", "", 120));
      if (recording) beside.calls_while_recording = beside.calls.size();
    }
  });
  for (int round = 0; round < kRoundsBeside; ++round) {
    beside.rounds.push_back(RunTestersAtOnce(site, false, round));
  }
  recording = false;
  tool.get();
  return beside;
}

void ExpectEveryTesterAsItsUploadCallsFor(const ToolBeside& beside) {
  for (const auto& results : beside.rounds) {
    for (size_t i = 0; i < results.size(); ++i) {
      EXPECT_EQ(results[i].status, ExpectedStatus(DuplicatesIn(static_cast<int>(i))))
          << results[i].err;
    }
  }
}

TEST(ConcurrentTesters, AnInsertByTheSysopWaitsItsTurnAndLosesNoKey) {
  Installation site;
  BuildDatabase(site);
  std::string index = site.db() + "/KIVO.NDX";
  auto key_of = [](int i) {
    char key[16];
    std::snprintf(key, sizeof key, "SYSOP%07d", i);
    return std::string(key);
  };
  ToolBeside beside = RunToolBesideTesters(site, [&](int i) {
    return std::vector<std::string>{"INSERT", index, key_of(i), "0"};
  });
  std::printf("%zu inserts, %zu of them while the testers recorded\n", beside.calls.size(),
              beside.calls_while_recording);
  ExpectEveryTesterAsItsUploadCallsFor(beside);
  for (const testkit::RunResult& call : beside.calls) EXPECT_EQ(call.status, 0) << call.err;
  size_t recorded = 0;  // a declined upload records nothing
  for (int i = 0; i < kTesters; ++i) {
    if (ExpectedStatus(DuplicatesIn(i)) == 3) continue;
    recorded += static_cast<size_t>(kUploadMembers - DuplicatesIn(i));
  }
  EXPECT_EQ(ExpectSound(site), 10000u + kRoundsBeside * recorded);
  std::set<std::string> listed;
  for (const auto& [key, data] : e2e::ListIndex(site, index)) listed.insert(key);
  for (size_t i = 0; i < beside.calls.size(); ++i) {
    EXPECT_EQ(listed.count(key_of(static_cast<int>(i))), 1u) << key_of(static_cast<int>(i));
  }
}

TEST(ConcurrentTesters, ACheckMeanwhileReportsNoFaultThatIsNotThere) {
  Installation site;
  BuildDatabase(site);
  std::string index = site.db() + "/KIVO.NDX";
  ToolBeside beside = RunToolBesideTesters(site, [&](int) {
    return std::vector<std::string>{"CHECK", index};
  });
  ExpectEveryTesterAsItsUploadCallsFor(beside);
  int looked_again = 0;
  for (const testkit::RunResult& call : beside.calls) {
    EXPECT_EQ(call.status, 0) << call.out << call.err;
    EXPECT_EQ(call.out.rfind("no faults", 0), 0u) << call.out;
    looked_again += call.out.find("checked again under the writer lock") != std::string::npos;
  }
  std::printf("%zu checks, %zu of them while the testers recorded, %d looked again\n",
              beside.calls.size(), beside.calls_while_recording, looked_again);
  ExpectSound(site);
}

}  // namespace
