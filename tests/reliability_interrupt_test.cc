// The real upload tester recording an upload of 300 members, and the real
// builder indexing two dozen archives, each stopped before one of its writes to
// KIVO.NDX in turn (SIGKILL before every one; SIGTERM and SIGHUP before every
// 7th), or meeting a full disk there (every write from that one on fails with
// ENOSPC), or a file-size limit somewhere in the index's growth, or killed
// with a write cut short: every write that crosses a multiple of 4 KiB cut
// there (as Linux ends a write between two pages when SIGKILL comes), and
// every one that crosses a multiple of 1 KiB cut there (as a file-size limit in
// KiB ends it), the one-node writes of an insert into a leaf with room among
// them. In every run no key that was in the index before is lost (until a cut
// write is mended, a reader may miss the keys of its node; SIGTERM and SIGHUP
// even wait for the insert in progress), and once the next writer has run the
// index is sound: the checker finds nothing, every key names the record of its
// own CRC, every record but the one whose key was being added has its key, and
// the duplicate reporter lists every group of the database's duplicates.
//
// The builder runs three ways: writing every node through, and with its node
// cache (write-back: changed nodes wait in memory and go to the file at a
// flush, recorded beside the index as one operation), at its default bound
// (one flush, at the end) and at a bound that flushes again and again.
// With write-back the index after the next writer is exactly as at a flush:
// the run's records have their keys up to a point and none after it.
//
// The faults come from a shim preloaded into the program (faultshim/), which
// watches the program's positioned writes to KIVO.NDX. Every run draws its key
// suffixes from one seed, so that the write a fault is planned for from the
// counting run is the same write in the faulted one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "e2ekit.h"
#include "index.h"
#include "indexcheck.h"
#include "rawzip.h"

extern char** environ;

namespace {

using e2e::Installation;

constexpr int kWorkers = 6;
// One archive of members in ascending CRC order: the builder leaves its leaves
// half full, so that the index file is larger than the record file, and a
// file-size limit can fall where only the index grows past it.
constexpr int kDatabaseArchives = 1;
constexpr int kDatabaseMembers = 800;
// A second archive copies every 40th member: twenty groups of duplicates.
constexpr int kCopyEvery = 40;
constexpr int kUploadMembers = 300;
constexpr int kBuildArchives = 24;
constexpr int kBuildMembers = 12;
// Database members have CRCs below this one, the members added in the runs
// under test above it: those all land at the right edge of the tree and split
// it again and again, through its inner levels too.
constexpr uint32_t kHighCrc = 0xE0000000u;

// Contents whose CRCs lie below or above kHighCrc, ascending by CRC.
std::vector<std::string> Contents(const std::string& kind, int count, bool high) {
  std::vector<std::pair<uint32_t, std::string>> found;
  for (int i = 0; static_cast<int>(found.size()) < count; ++i) {
    std::string content = kind + " " + std::to_string(i);
    uint32_t crc = rawzip::Crc32(content);
    if ((crc >= kHighCrc) == high) found.emplace_back(crc, content);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> contents;
  for (auto& [crc, content] : found) contents.push_back(content);
  return contents;
}

std::string Archive(const std::vector<std::string>& contents, size_t first, size_t count) {
  std::vector<rawzip::Member> members;
  for (size_t i = 0; i < count; ++i) {
    members.push_back({"M" + std::to_string(first + i) + ".TXT", contents[first + i]});
  }
  return rawzip::Stored(members);
}

// The seed of every run's key suffixes.
const char kSeedSetting[] = "KIVO_TEST_SEED=4242";

// The program under test, and how it writes the index.
struct Writer {
  bool builder = false;
  const char* node_cache = nullptr;  // the builder's KIVO_NODE_CACHE_KIB; null: its default
  size_t every = 1;                  // of a run's faults, every n-th is tried

  bool WritesBack() const { return !builder || node_cache == nullptr || node_cache[0] != '0'; }
  std::string Name() const {
    if (!builder) return "tester";
    return std::string("builder, node cache ") + (node_cache ? node_cache : "default") + " KiB";
  }
};

// How a run under test ends at the fault's write.
struct Fault {
  std::string action;  // kill, term, hup, enospc, cut; empty: a file-size limit
  long at = 0;         // the watched write to act at, 1 = the first
  rlim_t file_size_limit = 0;
  long cut = 0;  // for cut: the boundary the write is cut at a multiple of

  std::string Name() const {
    if (action.empty()) return "a file-size limit of " + std::to_string(file_size_limit);
    if (action == "cut") {
      return "write " + std::to_string(at) + " cut at a multiple of " + std::to_string(cut);
    }
    return action + " before write " + std::to_string(at);
  }
};

// One watched write of a run, as the shim logged it.
struct Write {
  long n;
  int64_t offset;
  int64_t length;
};

int Signal(const Fault& fault) {
  if (fault.action == "kill" || fault.action == "cut") return SIGKILL;
  if (fault.action == "term") return SIGTERM;
  if (fault.action == "hup") return SIGHUP;
  return 0;
}

// Runs program with the shim preloaded, the fault's settings in its
// environment and its file-size limit (SIGXFSZ ignored, so that a write past
// the limit fails instead of ending the program). The exit status, or 128 + the
// signal; 137 when killed for running too long.
int RunFaulted(const std::string& program, const std::vector<std::string>& args,
               const std::string& cwd, const std::vector<std::string>& settings,
               rlim_t file_size_limit) {
  std::vector<std::string> env_text(settings);
  env_text.push_back(std::string("LD_PRELOAD=") + KIVO_FAULT_SHIM);
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0) env_text.push_back(*e);
  }
  std::vector<char*> envp, argv;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_text{program};
  arg_text.insert(arg_text.end(), args.begin(), args.end());
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Nothing between fork and exec allocates: other threads run children too.
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    if (file_size_limit != 0) {
      signal(SIGXFSZ, SIG_IGN);  // stays ignored across exec
      rlimit limit{file_size_limit, file_size_limit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return 137;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

using Keys = std::map<std::string, int32_t>;

// The DOS services layer serves one thread: the workers read the files they
// check through it one at a time.
std::mutex in_process;

Keys KeysOf(const std::string& index) {
  Keys keys;
  for (auto& [key, data] : e2e::IndexKeys(index)) keys.emplace(key, data);
  return keys;
}

// The reporter's line of every member that shares its CRC with another: the
// CRC, the 12-character name field and the label.
std::set<std::string> DuplicateLines(const std::vector<e2e::Record>& records) {
  std::map<std::string, int> members_of_crc;
  for (const e2e::Record& r : records) ++members_of_crc[r.crc];
  std::set<std::string> lines;
  for (const e2e::Record& r : records) {
    if (members_of_crc[r.crc] > 1) lines.insert(r.crc + r.name + r.label);
  }
  return lines;
}

// The database as every test starts it, made once by the real builder.
struct Pristine {
  Installation site;
  std::string area_b;  // the archives the builder under test indexes
  Keys keys;
  std::set<std::string> duplicate_lines;  // the reporter's line of every one of them
  int64_t index_size = 0;
  std::vector<std::string> upload_contents;
};

Pristine& Database() {
  static Pristine* made = [] {
    auto* p = new Pristine;
    std::vector<std::string> old = Contents("db", kDatabaseArchives * kDatabaseMembers, false);
    std::string area_a = p->site.path("area/a");
    testkit::MakeDirs(area_a);
    for (int a = 0; a < kDatabaseArchives; ++a) {
      testkit::WriteFile(area_a + "/DB" + std::to_string(a) + ".ZIP",
                         Archive(old, static_cast<size_t>(a * kDatabaseMembers), kDatabaseMembers));
    }
    std::vector<rawzip::Member> copies;
    for (size_t i = 0; i < old.size(); i += kCopyEvery) {
      copies.push_back({"C" + std::to_string(i) + ".TXT", old[i]});
    }
    testkit::WriteFile(area_a + "/COPIES.ZIP", rawzip::Stored(copies));
    p->area_b = p->site.path("area/b");
    testkit::MakeDirs(p->area_b);
    std::vector<std::string> added = Contents("build", kBuildArchives * kBuildMembers, true);
    std::shuffle(added.begin(), added.end(), std::mt19937(7));
    for (int a = 0; a < kBuildArchives; ++a) {
      testkit::WriteFile(p->area_b + "/NEW" + std::to_string(a) + ".ZIP",
                         Archive(added, static_cast<size_t>(a * kBuildMembers), kBuildMembers));
    }
    p->upload_contents = Contents("upload", kUploadMembers, true);
    std::shuffle(p->upload_contents.begin(), p->upload_contents.end(), std::mt19937(11));
    testkit::WriteFile(p->site.path("paths.lst"), area_a + "/\r\n");
    p->site.WriteStandardConfig(p->site.path("paths.lst"));
    EXPECT_EQ(p->site.Run("KIVODB15", {}, "", "", 300).status, 0);
    p->keys = KeysOf(p->site.db() + "/KIVO.NDX");
    size_t members = kDatabaseArchives * kDatabaseMembers;
    EXPECT_EQ(p->keys.size(), members + (members + kCopyEvery - 1) / kCopyEvery);
    p->duplicate_lines = DuplicateLines(e2e::ReadRecords(p->site.db()));
    EXPECT_EQ(p->duplicate_lines.size(), 2 * ((members + kCopyEvery - 1) / kCopyEvery));
    p->index_size = testkit::FileSize(p->site.db() + "/KIVO.NDX");
    return p;
  }();
  return *made;
}

// One worker's own installation: its database is put back before every run.
class Worker {
 public:
  explicit Worker(const Pristine& pristine) : pristine_(pristine) {
    site_.WriteStandardConfig(site_.path("paths.lst"));
    testkit::WriteFile(site_.path("paths.lst"), pristine.area_b + "/\r\n");
    for (const char* dir : {"upload", "next"}) testkit::MakeDirs(site_.path(dir));
    testkit::WriteFile(site_.path("upload/UP.ZIP"),
                       Archive(pristine.upload_contents, 0, pristine.upload_contents.size()));
    testkit::WriteFile(site_.path("next/NEXT.ZIP"), rawzip::Stored({{"NEXT.TXT", "the next"}}));
  }

  void Restore() const {
    std::filesystem::remove_all(site_.db());
    std::filesystem::copy(pristine_.site.db(), site_.db());
  }

  // Runs the program under test with the fault; the number of watched writes
  // it made (each of them into log, when given).
  long RunUnderTest(const Writer& writer, const Fault& fault,
                    std::vector<Write>* log = nullptr) const {
    bool builder = writer.builder;
    std::string count_file = site_.path("count");
    std::filesystem::remove(count_file);
    std::filesystem::remove(site_.path("log"));
    std::vector<std::string> settings{"KIVO_FAULT_FILE=" + site_.db() + "/KIVO.NDX",
                                      "KIVO_FAULT_COUNT=" + count_file, kSeedSetting};
    if (log != nullptr) settings.push_back("KIVO_FAULT_LOG=" + site_.path("log"));
    if (writer.node_cache != nullptr) {
      settings.push_back(std::string("KIVO_NODE_CACHE_KIB=") + writer.node_cache);
    }
    if (!fault.action.empty()) {
      settings.push_back("KIVO_FAULT_AT=" + std::to_string(fault.at));
      settings.push_back("KIVO_FAULT_ACTION=" + fault.action);
      settings.push_back("KIVO_FAULT_CUT=" + std::to_string(fault.cut));
    }
    int status = builder ? RunFaulted(site_.bin() + "/KIVODB15", {}, site_.work(), settings,
                                      fault.file_size_limit)
                         : RunFaulted(site_.bin() + "/KIVOFC15", {"UP.ZIP", "UPLOAD"},
                                      site_.path("upload"), settings, fault.file_size_limit);
    long writes = 0;
    std::ifstream(count_file) >> writes;
    if (log != nullptr) {
      std::ifstream lines(site_.path("log"));
      for (Write w{}; lines >> w.n >> w.offset >> w.length;) log->push_back(w);
    }
    if (writes >= fault.at && Signal(fault) != 0) {
      EXPECT_EQ(status, 128 + Signal(fault)) << "the program ends by the signal, as ever";
    }
    if (Signal(fault) != SIGKILL) {
      EXPECT_NE(status, 137) << "the run hung";
    }
    if (fault.file_size_limit != 0) {
      // The index met the limit, not the other files (they stay below it).
      for (const char* name : {"/KIVO.DAT", "/KIVO.PTH"}) {
        EXPECT_LT(testkit::FileSize(site_.db() + name) + 100,
                  static_cast<int64_t>(fault.file_size_limit))
            << name;
      }
    }
    return writes;
  }

  // No key of the database is lost even before anyone repairs.
  void ExpectOldKeysFound() const {
    std::lock_guard<std::mutex> one_at_a_time(in_process);
    std::string index = site_.db() + "/KIVO.NDX";
    int16_t words = 0;
    IndexWorkSize(kIndexKeyLength, kIndexOrder, kIndexHeightFactor, words);
    IndexWorkArea work(static_cast<size_t>(words) + 1, 0);
    int16_t status = 0;
    IndexOpen(index, kIndexKeyLength, kIndexOrder, kIndexHeightFactor, work, status);
    ASSERT_EQ(status, 0);
    size_t lost = 0;
    for (const auto& [key, data] : pristine_.keys) {
      int32_t found = 0;
      IndexFind(key, work, found, status);
      if (status != kIndexOk || found != data) ++lost;
    }
    IndexClose(work, status);
    EXPECT_EQ(lost, 0u) << "keys out of reach before the repair";
  }

  // The next writer, then the whole database. A tester stopped politely took
  // its keys out again: its run's records may all be without keys.
  void ExpectSoundAfterTheNextWriter(const Writer& writer, bool stopped_tester) const {
    EXPECT_EQ(site_.Run("KIVOFC15", {"NEXT.ZIP", "UPLOAD"}, site_.path("next")).status, 0);
    std::string index = site_.db() + "/KIVO.NDX";
    std::lock_guard<std::mutex> one_at_a_time(in_process);
    std::vector<std::string> faults = IndexCheck(index);
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front();
    EXPECT_FALSE(testkit::Exists(index + ".JNL"));
    Keys keys = KeysOf(index);
    std::vector<e2e::Record> records = e2e::ReadRecords(site_.db());
    for (const auto& [key, data] : pristine_.keys) {
      auto it = keys.find(key);
      EXPECT_TRUE(it != keys.end() && it->second == data) << key << " lost";
    }
    std::set<int32_t> named;
    for (const auto& [key, data] : keys) {
      ASSERT_TRUE(data >= 1 && data <= static_cast<int32_t>(records.size())) << key;
      EXPECT_EQ(records[static_cast<size_t>(data - 1)].crc, key.substr(0, 8)) << key;
      EXPECT_TRUE(named.insert(data).second) << "two keys name record " << data;
    }
    // The records of the run's interrupted change may lack their keys, just
    // before the next writer's record: the builder's archive in hand (its
    // records are written before its keys); with write-back, the builder's
    // archives since its last flush (the index is as it was then); the
    // tester's upload, whose records go before its keys too. There the keys
    // go in in the records' order, so the run's keyed records come first, and
    // a tester stopped politely took all of its keys out again.
    int32_t last_of_run = static_cast<int32_t>(records.size()) - 1;
    int32_t run_records = last_of_run - static_cast<int32_t>(pristine_.keys.size());
    bool keyed_first = !writer.builder || writer.WritesBack();
    int32_t change = keyed_first ? run_records : kBuildMembers;
    bool keyless_before = stopped_tester;
    for (int32_t r = 1; r <= static_cast<int32_t>(records.size()); ++r) {
      bool interrupted = r <= last_of_run && r > last_of_run - change;
      EXPECT_TRUE(interrupted || named.count(r)) << "record " << r << " has no key";
      if (!interrupted || !keyed_first) continue;
      EXPECT_FALSE(keyless_before && named.count(r))
          << "record " << r << " has a key after a record of its run without one";
      keyless_before |= named.count(r) == 0;
    }
    ExpectEveryDuplicateReported();
  }

  void ExpectEveryDuplicateReported() const {
    EXPECT_EQ(site_.Run("KIVODR15").status, 0);
    std::istringstream list(testkit::ReadFile(site_.work() + "/KIVO-DUP.LST"));
    std::set<std::string> reported;
    for (std::string line; std::getline(list, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      reported.insert(line);
    }
    for (const std::string& line : pristine_.duplicate_lines) {
      EXPECT_EQ(reported.count(line), 1u) << "not reported: " << line;
    }
  }

  // SIGTERM and SIGHUP wait for the insert in progress (with write-back, for
  // the flush in progress, and the builder flushes before it ends): it is
  // whole when the program ends. The builder's every record has its key; a
  // tester takes the keys of its stopped recording out again, so none stays.
  void ExpectWholeAfterAPoliteSignal(bool builder) const {
    std::lock_guard<std::mutex> one_at_a_time(in_process);
    std::vector<std::string> faults = IndexCheck(site_.db() + "/KIVO.NDX");
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front();
    size_t keys = KeysOf(site_.db() + "/KIVO.NDX").size();
    if (builder) {
      EXPECT_EQ(keys, e2e::ReadRecords(site_.db()).size());
    } else {
      EXPECT_EQ(keys, pristine_.keys.size());
    }
  }

  void Check(const Writer& writer, const Fault& fault) const {
    SCOPED_TRACE(writer.Name() + ", " + fault.Name());
    Restore();
    long writes = RunUnderTest(writer, fault);
    bool polite = writes >= fault.at && (fault.action == "term" || fault.action == "hup");
    if (polite) ExpectWholeAfterAPoliteSignal(writer.builder);
    // A write cut short leaves its node torn until the next writer mends it.
    if (fault.action != "cut") ExpectOldKeysFound();
    ExpectSoundAfterTheNextWriter(writer, polite && !writer.builder);
  }

  // The index writes a run without a fault makes.
  std::vector<Write> LogWrites(const Writer& writer) const {
    Restore();
    std::vector<Write> log;
    long writes = RunUnderTest(writer, Fault{}, &log);
    EXPECT_EQ(writes, static_cast<long>(log.size()));
    return log;
  }

 private:
  const Pristine& pristine_;
  Installation site_;
};

// Every fault of a run of writes: SIGKILL before each write, SIGTERM and
// SIGHUP before every 7th, a full disk from every 7th on (another one; both at
// each write of a run of few writes), each write that crosses a multiple of 4
// KiB cut there, each one that crosses a multiple of 1 KiB elsewhere cut there,
// and a file-size limit in the middle of each of the first nodes the index
// appends (not with write-back: the records of the archives grow past such a
// limit long before the flush that grows the index).
std::vector<Fault> Faults(const std::vector<Write>& writes, int64_t index_size, bool limits) {
  std::vector<Fault> faults;
  for (const Write& w : writes) {
    long n = w.n;
    faults.push_back({"kill", n, 0, 0});
    if (n % 7 == 0 || writes.size() < 50) {
      faults.push_back({"term", n, 0, 0});
      faults.push_back({"hup", n, 0, 0});
    }
    if (n % 7 == 3 || writes.size() < 50) faults.push_back({"enospc", n, 0, 0});
    int64_t first_kib = (w.offset / 1024 + 1) * 1024;
    if (first_kib >= w.offset + w.length) continue;  // crosses no boundary
    if ((w.offset / 4096 + 1) * 4096 < w.offset + w.length) faults.push_back({"cut", n, 0, 4096});
    if (first_kib % 4096 != 0) faults.push_back({"cut", n, 0, 1024});
  }
  for (int node = 0; node < 6 && limits; ++node) {
    faults.push_back({"", 0, static_cast<rlim_t>(index_size + node * 810 + 405), 0});
  }
  return faults;
}

void RunAll(const Writer& writer) {
  Pristine& pristine = Database();
  ASSERT_FALSE(::testing::Test::HasFailure());
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < kWorkers; ++i) workers.push_back(std::make_unique<Worker>(pristine));
  std::vector<Write> writes = workers[0]->LogWrites(writer);
  // Writing through, every key costs a write or more; a flush writes the
  // nodes that lie one after another in one write.
  size_t least = writer.WritesBack() ? 0 : kBuildArchives * kBuildMembers;
  ASSERT_GT(writes.size(), least);
  std::vector<Fault> all = Faults(writes, pristine.index_size, !writer.WritesBack());
  std::vector<Fault> faults;
  for (size_t i = 0; i < all.size(); i += writer.every) faults.push_back(all[i]);
  size_t cuts = static_cast<size_t>(std::count_if(
      faults.begin(), faults.end(), [](const Fault& f) { return f.action == "cut"; }));
  std::printf("%zu runs over %zu index writes, %zu of them with a write cut short\n", faults.size(),
              writes.size(), cuts);
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::future<void>> runs;
  for (auto& worker : workers) {
    runs.push_back(std::async(std::launch::async, [&, w = worker.get()] {
      for (size_t i = next++; i < faults.size() && !failed; i = next++) {
        w->Check(writer, faults[i]);
        if (::testing::Test::HasFailure()) failed = true;
      }
    }));
  }
  for (auto& run : runs) run.get();
}

TEST(InterruptedWriters, TheTesterLosesNoKeyWhereverItStops) { RunAll(Writer{false}); }

TEST(InterruptedWriters, TheBuilderLosesNoKeyWhereverItStops) {
  RunAll(Writer{true, "0"});  // every write through
}

TEST(InterruptedWriters, TheBuilderWithItsNodeCacheLosesNoKeyWhereverItStops) {
  RunAll(Writer{true});       // one flush, at the end
  RunAll(Writer{true, "4"});  // flushes again and again
}

}  // namespace
