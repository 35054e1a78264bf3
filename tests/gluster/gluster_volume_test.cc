// Two machines on one database, on a real GlusterFS volume: tests/gluster/run
// serves one volume on loopback, mounts it twice and names the mounts in
// KIVO_GLUSTER_A and KIVO_GLUSTER_B (and the brick, the files as the server
// holds them, in KIVO_GLUSTER_BRICK); each mount stands for one machine, with
// its own installation of the programs on local disk. Run alone, without a
// volume, every test fails and says how to run it.
//
// The tests build on each other, in this order: the locks across the mounts,
// a counter under the writer lock through both mounts (no update lost), a
// build through one mount, rounds of 8 testers through each mount recording at
// once (every member findable through the other mount, CHECK clean, every run's
// report block kept), and a tester through one mount during a build through
// the other (status 1, nothing changed). Lines beginning "gluster:" give the
// figures.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "dosserv.h"
#include "e2ekit.h"
#include "rawzip.h"
#include "rounds.h"
#include "writerlock.h"

namespace {

using Clock = std::chrono::steady_clock;
using e2e::Installation;
using rounds::Content;
using rounds::DuplicatesIn;
using rounds::ExpectedStatus;
using rounds::kUploadMembers;

constexpr int kTesters = 16;  // 8 through each mount
constexpr int kRounds = 10;
constexpr int kArchives = 120;  // of 50 members: 6,000 in the database
constexpr int kTimeoutSeconds = 600;

struct Volume {
  std::string a, b, brick;  // the two mounts and the brick
};

// The mounts, or a failure that says how the test is run.
bool TheVolume(Volume& volume) {
  const char* a = std::getenv("KIVO_GLUSTER_A");
  const char* b = std::getenv("KIVO_GLUSTER_B");
  const char* brick = std::getenv("KIVO_GLUSTER_BRICK");
  if (a == nullptr || b == nullptr || brick == nullptr || *a == 0 || *b == 0 || *brick == 0) {
    ADD_FAILURE() << "no Gluster volume: run this test through tests/gluster/run "
                     "(make test-gluster), which serves one and mounts it twice";
    return false;
  }
  volume = {a, b, brick};
  return true;
}

double Milliseconds(Clock::duration span) {
  return std::chrono::duration<double, std::milli>(span).count();
}

void Figure(const std::string& line) {
  std::printf("gluster: %s\n", line.c_str());
  std::fflush(stdout);
}

std::string Fixed(double value, int decimals = 1) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// ---------------------------------------------------------------------------
// Locks across the mounts.

DosHandle OpenShared(const std::string& path) {
  DosHandle handle = kNoHandle;
  EXPECT_EQ(DosOpen(path, DosAccess::kReadWrite, DosShare::kDenyNone, handle), 0) << path;
  return handle;
}

// What a child process runs to take a lock (the writer lock, the readers'
// lock) of the file at path, which it then holds.
std::function<bool()> Taking(const std::string& path, int16_t (*lock)(DosHandle, int)) {
  return [path, lock] {
    DosHandle handle = kNoHandle;
    return DosOpen(path, DosAccess::kReadWrite, DosShare::kDenyNone, handle) == 0 &&
           lock(handle, 5) == 0;
  };
}

TEST(GlusterVolume, LocksHoldAcrossTheMounts) {
  Volume volume;
  if (!TheVolume(volume)) return;
  testkit::WriteFile(volume.a + "/LOCKS.NDX", "index");
  const std::string via_a = volume.a + "/LOCKS.NDX", via_b = volume.b + "/LOCKS.NDX";
  {
    e2e::ChildHolding writer(Taking(via_a, DosLockWriter));
    ASSERT_TRUE(writer.held());
    DosHandle handle = OpenShared(via_b);
    EXPECT_EQ(DosLockWriter(handle, 0), kDosAccessDenied) << "a second writer";
    EXPECT_EQ(DosLockAgainstWriters(handle, 0), kDosAccessDenied) << "a reader during a write";
    Clock::time_point start = Clock::now();
    EXPECT_EQ(DosLockWriter(handle, 1), kDosAccessDenied);
    double waited = Milliseconds(Clock::now() - start);
    EXPECT_GE(waited, 1000.0);
    EXPECT_LT(waited, 5000.0) << "the wait's time limit holds on the mount";
    Figure("a writer waiting 1 s for a lock held through the other mount gave up after " +
           Fixed(waited, 0) + " ms");
    DosClose(handle);
  }
  {
    e2e::ChildHolding reader(Taking(via_a, DosLockAgainstWriters));
    ASSERT_TRUE(reader.held());
    DosHandle handle = OpenShared(via_b);
    EXPECT_EQ(DosLockAgainstWriters(handle, 0), 0) << "readers through both mounts share";
    DosUnlockAgainstWriters(handle);
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      reader.Release();
    });
    Clock::time_point start = Clock::now();
    EXPECT_EQ(DosLockWriter(handle, 30), 0);
    double waited = Milliseconds(Clock::now() - start);
    release.join();
    EXPECT_LT(waited, 10000.0) << "woken when the reader let go, not at the end of its wait";
    Figure("a writer waited " + Fixed(waited, 0) +
           " ms for a reader through the other mount that let go after 500 ms");
    DosUnlockWriter(handle);
    DosClose(handle);
  }
  // A holder that is killed takes its lock with it.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    char held = Taking(via_a, DosLockWriter)() ? 'y' : 'n';
    if (write(ready[1], &held, 1) != 1) _exit(2);
    pause();
    _exit(0);
  }
  char held = 0;
  ASSERT_EQ(read(ready[0], &held, 1), 1);
  EXPECT_EQ(held, 'y');
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  DosHandle handle = OpenShared(via_b);
  EXPECT_EQ(DosLockWriter(handle, 10), 0) << "the lock of a killed holder";
  DosUnlockWriter(handle);
  DosClose(handle);
  close(ready[0]);
  close(ready[1]);
}

// ---------------------------------------------------------------------------
// The coherence probe: a counter read and incremented under the writer lock by
// two processes through each mount, read through a handle opened at the start
// as a writer holds KIVO.DAT, and written back through it.

constexpr int kCounterDigits = 12;

void CountUnderTheWriterLock(const std::string& path, uint64_t at, int updates) {
  DosHandle data = kNoHandle;
  if (DosOpen(path, DosAccess::kReadWrite, DosShare::kDenyNone, data) != 0) _exit(2);
  for (int i = 0; i < updates; ++i) {
    DosHandle lock = kNoHandle;
    if (AcquireWriterLock(path, DosShare::kDenyNone, lock) != 0) _exit(3);
    char text[kCounterDigits + 1] = {};
    uint32_t got = 0, written = 0;
    if (DosReadAt(data, at, text, kCounterDigits, got) != 0 || got != kCounterDigits) _exit(4);
    std::string next = std::to_string(std::atol(text) + 1);
    next.insert(0, static_cast<size_t>(kCounterDigits) - next.size(), '0');
    if (DosWriteAt(data, at, next.data(), kCounterDigits, written) != 0 ||
        written != kCounterDigits) {
      _exit(5);
    }
    ReleaseWriterLock(lock);
  }
  _exit(DosClose(data) == 0 ? 0 : 6);
}

// The counter as the server holds it.
long CounterInBrick(const Volume& volume, const std::string& name, uint64_t at) {
  std::string bytes = testkit::ReadFile(volume.brick + "/" + name);
  return bytes.size() >= at + kCounterDigits ? std::atol(bytes.substr(at, kCounterDigits).c_str())
                                             : -1;
}

TEST(GlusterVolume, ACounterUnderTheWriterLockLosesNoUpdate) {
  Volume volume;
  if (!TheVolume(volume)) return;
  constexpr int kUpdates = 150;
  // A small file, which a Gluster client may keep whole, and a large one.
  const struct {
    const char* name;
    uint64_t at;
  } counters[] = {{"COUNTER.SML", 0}, {"COUNTER.BIG", (uint64_t{1} << 20) + 4321}};
  for (const auto& counter : counters) {
    SCOPED_TRACE(counter.name);
    std::string bytes(counter.at + kCounterDigits + 100, 'x');
    bytes.replace(counter.at, kCounterDigits, std::string(kCounterDigits, '0'));
    testkit::WriteFile(volume.a + "/" + counter.name, bytes);
    Clock::time_point start = Clock::now();
    std::vector<pid_t> counting;
    for (const std::string& mount : {volume.a, volume.b, volume.a, volume.b}) {
      pid_t pid = fork();
      if (pid == 0) CountUnderTheWriterLock(mount + "/" + counter.name, counter.at, kUpdates);
      counting.push_back(pid);
    }
    for (pid_t pid : counting) {
      int status = 0;
      waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    double took = Milliseconds(Clock::now() - start);
    long total = CounterInBrick(volume, counter.name, counter.at);
    EXPECT_EQ(total, 4 * kUpdates) << "updates lost";
    Figure(std::string(counter.name) + ": " + std::to_string(total) + " of " +
           std::to_string(4 * kUpdates) + " updates by 2 processes through each mount kept (" +
           std::to_string(4 * kUpdates - total) + " lost), " + Fixed(took / (4 * kUpdates), 2) +
           " ms an update");
  }
}

// ---------------------------------------------------------------------------
// The database, built through one mount, and its testers through both.

// One machine: its programs on local disk beside a KIVO.CFG of its own, whose
// database folder, path list and report lie on the volume through its mount.
struct Machine {
  Installation site;
  std::string mount;
  void Configure(const std::string& db_name) const {
    site.WriteConfig(
        {mount + "/paths.lst", mount + "/" + db_name, "Y", "13", mount + "/report.txt", "N"});
  }
};

Machine& MachineA() {
  static Machine machine;
  return machine;
}
Machine& MachineB() {
  static Machine machine;
  return machine;
}

// Both machines on the database folder db_name of the volume.
void UseDatabase(const Volume& volume, const std::string& db_name) {
  MachineA().mount = volume.a;
  MachineB().mount = volume.b;
  MachineA().Configure(db_name);
  MachineB().Configure(db_name);
}

// The area on the volume, written through mount A: archive a holds members
// Content("db", a, m), so that the uploads' duplicates copy its members.
void WriteArea(const Volume& volume) {
  std::string folder = volume.a + "/area/dl1";
  testkit::MakeDirs(folder);
  for (int a = 0; a < kArchives; ++a) {
    std::vector<rawzip::Member> members;
    for (int m = 0; m < kUploadMembers; ++m) {
      members.push_back({"D" + std::to_string(m) + ".TXT", Content("db", a, m)});
    }
    testkit::WriteFile(folder + "/DB" + std::to_string(a) + ".ZIP", rawzip::Stored(members));
  }
  testkit::WriteFile(volume.a + "/paths.lst", folder + "/\r\n");
}

TEST(GlusterVolume, ABuildThroughOneMount) {
  Volume volume;
  if (!TheVolume(volume)) return;
  UseDatabase(volume, "db");
  WriteArea(volume);
  testkit::MakeDirs(volume.a + "/db");
  Clock::time_point start = Clock::now();
  testkit::RunResult built = MachineA().site.Run("KIVODB15", {}, "", "", kTimeoutSeconds);
  double took = Milliseconds(Clock::now() - start);
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_EQ(rounds::ExpectSound(MachineB().site, volume.b + "/db", volume.brick + "/db"),
            static_cast<size_t>(kArchives * kUploadMembers))
      << "the build as the other mount sees it";
  Figure("a build over " + std::to_string(kArchives) + " archives of " +
         std::to_string(kUploadMembers) + " members through one mount took " +
         Fixed(took / 1000, 2) + " s");
}

// The testers of a round, at once: tester i through mount A when i is even,
// through mount B when odd, each in a node folder of its machine's own.
std::vector<testkit::RunResult> TestersAtOnce(const std::string& mode, int round,
                                              bool through_the_other) {
  std::vector<std::future<testkit::RunResult>> runs;
  for (int i = 0; i < kTesters; ++i) {
    bool on_a = (i % 2 == 0) != through_the_other;
    const Machine& machine = on_a ? MachineA() : MachineB();
    std::string node = machine.site.work() + "/" + mode + std::to_string(i);
    std::filesystem::remove_all(node);
    testkit::MakeDirs(node);
    testkit::WriteFile(node + "/UP" + std::to_string(i) + ".ZIP", rounds::Upload(i, false, round));
    runs.push_back(std::async(std::launch::async, [&machine, node, i, mode] {
      return machine.site.Run("KIVOFC15", {"UP" + std::to_string(i) + ".ZIP", mode}, node, "",
                              kTimeoutSeconds);
    }));
  }
  std::vector<testkit::RunResult> results;
  for (auto& run : runs) results.push_back(run.get());
  return results;
}

// The members a tester's listing marks as duplicates: the first print zone's
// blanks, then the mark, then the member's name (U0.TXT, ...).
size_t DuplicateMarks(const std::string& out) {
  const std::string marked = std::string(14, ' ') + "DupU";
  size_t marks = 0;
  for (size_t at = out.find(marked); at != std::string::npos; at = out.find(marked, at + 1)) {
    ++marks;
  }
  return marks;
}

TEST(GlusterVolume, SixteenTestersThroughTwoMountsRecordAtOnce) {
  Volume volume;
  if (!TheVolume(volume)) return;
  UseDatabase(volume, "db");
  size_t expected_keys = static_cast<size_t>(kArchives * kUploadMembers);
  std::vector<double> round_ms;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Clock::time_point start = Clock::now();
    std::vector<testkit::RunResult> results = TestersAtOnce("UPLOAD", round, false);
    round_ms.push_back(Milliseconds(Clock::now() - start));
    for (int i = 0; i < kTesters; ++i) {
      const testkit::RunResult& result = results[static_cast<size_t>(i)];
      int duplicates = DuplicatesIn(i);
      EXPECT_EQ(result.status, ExpectedStatus(duplicates))
          << "tester " << i << ": " << result.err << result.out;
      if (ExpectedStatus(duplicates) != 3) {
        expected_keys += static_cast<size_t>(kUploadMembers - duplicates);
      }
    }
    // Every member is found through the other mount: an upload recorded is a
    // duplicate whole; a declined one (not recorded) only in its copies.
    std::vector<testkit::RunResult> looked = TestersAtOnce("TEST", round, true);
    for (int i = 0; i < kTesters; ++i) {
      const testkit::RunResult& result = looked[static_cast<size_t>(i)];
      bool recorded = ExpectedStatus(DuplicatesIn(i)) != 3;
      EXPECT_EQ(result.status, 3) << "tester " << i << ": " << result.err;
      EXPECT_EQ(DuplicateMarks(result.out),
                static_cast<size_t>(recorded ? kUploadMembers : DuplicatesIn(i)))
          << "upload " << i << " looked up through the other mount:\n"
          << result.out;
    }
    EXPECT_EQ(rounds::ExpectSound(MachineB().site, volume.b + "/db", volume.brick + "/db"),
              expected_keys);
    rounds::ExpectWholeBlocks(volume.brick + "/report.txt",
                              static_cast<size_t>(kTesters) * static_cast<size_t>(round + 1));
    if (HasFailure()) break;
  }
  std::string times;
  for (double ms : round_ms) times += (times.empty() ? "" : ", ") + Fixed(ms, 0);
  Figure(std::to_string(kTesters) + " testers at once, 8 through each mount, " +
         std::to_string(round_ms.size()) + " rounds: " + times + " ms a round; " +
         std::to_string(expected_keys) + " keys, CHECK clean");
}

// ---------------------------------------------------------------------------
// A tester through one mount while the other builds.

std::string FileOrNothing(const std::string& path) {
  return testkit::Exists(path) ? testkit::ReadFile(path) : std::string();
}

// Whether the builder holds the record file for itself (deny-both), as seen
// through mount B.
bool BuilderHoldsTheRecords(const std::string& records) {
  DosHandle handle = kNoHandle;
  int16_t error = DosOpen(records, DosAccess::kRead, DosShare::kDenyNone, handle);
  if (error == 0) DosClose(handle);
  return error == kDosAccessDenied;
}

TEST(GlusterVolume, ATesterDuringABuildThroughTheOtherMountChangesNothing) {
  Volume volume;
  if (!TheVolume(volume)) return;
  // The builder's key suffixes seeded alike in both builds (the programs'
  // test seam), so that the two databases can be compared byte for byte.
  setenv("KIVO_TEST_SEED", "4321", 1);
  testkit::MakeDirs(volume.a + "/alone");
  UseDatabase(volume, "alone");
  ASSERT_EQ(MachineA().site.Run("KIVODB15", {}, "", "", kTimeoutSeconds).status, 0);

  testkit::MakeDirs(volume.a + "/during");
  UseDatabase(volume, "during");
  std::future<testkit::RunResult> build = std::async(std::launch::async, [] {
    return MachineA().site.Run("KIVODB15", {}, "", "", kTimeoutSeconds);
  });
  auto building = [&build] {
    return build.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready;
  };
  const std::string records = volume.b + "/during/KIVO.DAT";
  while (building() && !BuilderHoldsTheRecords(records)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string node = MachineB().site.work() + "/during";
  testkit::MakeDirs(node);
  testkit::WriteFile(node + "/UP1.ZIP", rounds::Upload(1, false, 99));
  // A few testers while the build is young, each ending before it does.
  constexpr int kDuring = 3;
  int refused = 0;
  for (int i = 0; i < kDuring && building(); ++i) {
    testkit::RunResult run = MachineB().site.Run("KIVOFC15", {"UP1.ZIP", "UPLOAD"}, node);
    ASSERT_TRUE(building()) << "the build ended before the tester did: make the area larger";
    EXPECT_EQ(run.status, 1) << run.err << run.out;
    EXPECT_NE(run.err.find("Access denied"), std::string::npos) << run.err;
    ++refused;
  }
  testkit::RunResult built = build.get();
  unsetenv("KIVO_TEST_SEED");
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_EQ(refused, kDuring) << "testers that ran while the build did";
  for (const char* name : {"KIVO.NDX", "KIVO.DAT", "KIVO.PTH"}) {
    EXPECT_TRUE(FileOrNothing(volume.brick + "/during/" + name) ==
                FileOrNothing(volume.brick + "/alone/" + name))
        << name << " differs from the build alone";
  }
  for (const char* name : {"KIVO-BBA.NDX", "KIVO.NDX.JNL"}) {
    EXPECT_FALSE(testkit::Exists(volume.brick + "/during/" + name)) << name;
  }
  EXPECT_EQ(rounds::ExpectSound(MachineB().site, volume.b + "/during", volume.brick + "/during"),
            static_cast<size_t>(kArchives * kUploadMembers));
  Figure(std::to_string(refused) +
         " testers through one mount during a build through the other: status 1, "
         "Access denied; the database byte for byte as the build alone made it");
}

}  // namespace
