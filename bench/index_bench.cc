// index_bench: how the system's index engine compares with SQLite on the work
// the programs give it. Both sides insert the same member keys (8 hex digits
// of a random CRC-32 and a 4-digit suffix 0000-1000, data = record number)
// into an empty store, then make the same prefix look-ups of 8 characters,
// half of which hit, in the same shuffled order.
//
// Each run is a forked child, so that its peak resident memory (getrusage
// ru_maxrss) is its own; the workload is made once, before the children, and
// every child starts with the same pages. Files go to a fresh folder under
// --dir (default /var/tmp), on a real disk, never tmpfs if it can be helped.
//
//   index_bench [--engine-only] [--keys N] [--dir PATH] [--rounds R]
//
// Every store runs R times (default 3), the stores taking turns round by
// round, and the figures are the medians: on a shared machine one run of each
// says more about the neighbours than about the stores.
#include <malloc.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "index.h"

namespace {

constexpr size_t kKeyLength = 12;
constexpr size_t kPrefixLength = 8;
constexpr uint32_t kMaxSuffix = 1000;
constexpr uint64_t kSeed = 0x4b49564f;  // fixed: every run measures the same work

// The work of one run: keys in insertion order, probes in look-up order.
struct Workload {
  size_t count = 0;
  std::vector<char> keys;    // count keys of 12 characters, back to back
  std::vector<char> probes;  // count prefixes of 8 characters
  size_t expected_hits = 0;
};

// What a child reports back through its pipe (plain data).
struct RunResult {
  bool ok = false;
  double insert_seconds = 0;
  double lookup_seconds = 0;
  uint64_t hits = 0;
  long start_rss_kb = 0;
  long peak_rss_kb = 0;
  long anon_rss_kb = 0;  // before the store closes: private memory
  long file_rss_kb = 0;  // before the store closes: mapped file pages (shared page cache)
  uint64_t file_bytes = 0;
  char error[200] = {};
};

void FormatHex8(uint32_t value, char* out) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (int i = 7; i >= 0; --i, value >>= 4) out[i] = kDigits[value & 0xf];
}

void FormatDecimal4(uint32_t value, char* out) {
  for (int i = 3; i >= 0; --i, value /= 10) out[i] = static_cast<char>('0' + value % 10);
}

// Unique (CRC, suffix) pairs packed as crc * 1024 + suffix, in random order.
std::vector<uint64_t> DrawUniqueKeys(size_t count, std::mt19937_64& random) {
  std::uniform_int_distribution<uint32_t> suffix(0, kMaxSuffix);
  std::vector<uint64_t> drawn, sorted;
  while (drawn.size() < count) {
    while (drawn.size() < count)
      drawn.push_back((uint64_t{static_cast<uint32_t>(random())} << 10) | suffix(random));
    sorted = drawn;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end()) break;
    // Rare: drop later repeats and draw again.
    std::vector<uint64_t> kept;
    std::vector<uint64_t> seen;
    for (uint64_t key : drawn) {
      if (std::binary_search(seen.begin(), seen.end(), key)) continue;
      seen.insert(std::upper_bound(seen.begin(), seen.end(), key), key);
      kept.push_back(key);
    }
    drawn.swap(kept);
  }
  return drawn;
}

// Half the probes are CRCs of inserted keys, half CRCs that no key has.
std::vector<uint32_t> DrawProbes(const std::vector<uint64_t>& keys, std::mt19937_64& random) {
  std::vector<uint32_t> crcs;
  crcs.reserve(keys.size());
  for (uint64_t key : keys) crcs.push_back(static_cast<uint32_t>(key >> 10));
  std::sort(crcs.begin(), crcs.end());
  std::vector<uint32_t> probes;
  probes.reserve(keys.size());
  std::uniform_int_distribution<size_t> pick(0, keys.size() - 1);
  for (size_t i = 0; i < keys.size() / 2; ++i)
    probes.push_back(static_cast<uint32_t>(keys[pick(random)] >> 10));
  while (probes.size() < keys.size()) {
    uint32_t crc = static_cast<uint32_t>(random());
    if (!std::binary_search(crcs.begin(), crcs.end(), crc)) probes.push_back(crc);
  }
  std::shuffle(probes.begin(), probes.end(), random);
  return probes;
}

Workload MakeWorkload(size_t count) {
  std::mt19937_64 random(kSeed);
  Workload work;
  work.count = count;
  work.expected_hits = count / 2;
  std::vector<uint64_t> keys = DrawUniqueKeys(count, random);
  std::vector<uint32_t> probes = DrawProbes(keys, random);
  work.keys.resize(count * kKeyLength);
  work.probes.resize(count * kPrefixLength);
  for (size_t i = 0; i < count; ++i) {
    FormatHex8(static_cast<uint32_t>(keys[i] >> 10), &work.keys[i * kKeyLength]);
    FormatDecimal4(static_cast<uint32_t>(keys[i] & 1023), &work.keys[i * kKeyLength + 8]);
    FormatHex8(probes[i], &work.probes[i * kPrefixLength]);
  }
  return work;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long CurrentRssKb() {
  long pages_total = 0, pages_resident = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  if (std::fscanf(statm, "%ld %ld", &pages_total, &pages_resident) != 2) pages_resident = 0;
  std::fclose(statm);
  return pages_resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// One "Name:   N kB" line of /proc/self/status.
long StatusFieldKb(const char* field) {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  long value = 0;
  size_t field_length = std::strlen(field);
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, field, field_length) == 0 && line[field_length] == ':') {
      value = std::strtol(line + field_length + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(status);
  return value;
}

// What the run holds resident just before its store is closed.
void SampleResidentMemory(RunResult& result) {
  result.anon_rss_kb = StatusFieldKb("RssAnon");
  result.file_rss_kb = StatusFieldKb("RssFile") + StatusFieldKb("RssShmem");
}

void Fail(RunResult& result, const std::string& what) {
  std::snprintf(result.error, sizeof result.error, "%s", what.c_str());
  result.ok = false;
}

// ---- the engine -------------------------------------------------------------

// write_back 0: every insert written through, as the testers write; else the
// builder's way, the changed nodes waiting in memory within that bound and one
// flush at the end (timed with the inserts), the counterpart of SQLite's one
// transaction with its single commit.
void RunEngine(const Workload& work, const std::string& file, uint64_t write_back,
               RunResult& result) {
  int16_t words = 0, status = 0;
  IndexWorkSize(kIndexKeyLength, kIndexOrder, kIndexHeightFactor, words);
  IndexWorkArea area(static_cast<size_t>(words) + 1, 0);
  IndexOpen(file, kIndexKeyLength, kIndexOrder, kIndexHeightFactor, area, status);
  if (status != kIndexOk) return Fail(result, "IndexOpen status " + std::to_string(status));

  std::string key(kKeyLength, ' ');
  auto start = std::chrono::steady_clock::now();
  if (write_back != 0) IndexWriteBack(area, write_back, status);
  for (size_t i = 0; i < work.count; ++i) {
    key.assign(&work.keys[i * kKeyLength], kKeyLength);
    int32_t data = static_cast<int32_t>(i + 1);
    IndexInsert(key, area, data, status);
    if (status != kIndexOk) return Fail(result, "IndexInsert status " + std::to_string(status));
  }
  if (write_back != 0) {
    IndexWriteBack(area, 0, status);  // the one flush, and write-through again
    if (status != kIndexOk) return Fail(result, "flush status " + std::to_string(status));
  }
  result.insert_seconds = SecondsSince(start);

  // The upload tester's look-up: the CRC text padded with blanks to 12.
  start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < work.count; ++i) {
    key.replace(0, kPrefixLength, &work.probes[i * kPrefixLength], kPrefixLength);
    key.replace(kPrefixLength, kKeyLength - kPrefixLength, kKeyLength - kPrefixLength, ' ');
    int32_t data = 0;
    IndexFindPrefix(static_cast<int16_t>(kPrefixLength), key, area, data, status);
    if (status == kIndexOk) ++result.hits;
  }
  result.lookup_seconds = SecondsSince(start);
  SampleResidentMemory(result);
  IndexClose(area, status);
  result.ok = status == kIndexOk;
  if (!result.ok) Fail(result, "IndexClose status " + std::to_string(status));
}

// ---- SQLite -----------------------------------------------------------------

struct SqliteMode {
  const char* journal_mode;
  bool one_transaction;
};

bool Exec(sqlite3* db, const char* sql, RunResult& result) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  Fail(result, std::string(sql) + ": " + (message ? message : "?"));
  sqlite3_free(message);
  return false;
}

bool SqliteInsertAll(sqlite3* db, const Workload& work, RunResult& result) {
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO members(key, data) VALUES(?1, ?2)", -1, &insert, nullptr);
  for (size_t i = 0; i < work.count; ++i) {
    sqlite3_bind_text(insert, 1, &work.keys[i * kKeyLength], kKeyLength, SQLITE_STATIC);
    sqlite3_bind_int(insert, 2, static_cast<int>(i + 1));
    if (sqlite3_step(insert) != SQLITE_DONE) {
      Fail(result, std::string("insert: ") + sqlite3_errmsg(db));
      sqlite3_finalize(insert);
      return false;
    }
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  return true;
}

// The smallest key in [prefix, prefix with its last character raised).
void SqliteLookUpAll(sqlite3* db, const Workload& work, RunResult& result) {
  sqlite3_stmt* find = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT key, data FROM members WHERE key >= ?1 AND key < ?2 "
                     "ORDER BY key LIMIT 1",
                     -1, &find, nullptr);
  char upper[kPrefixLength];
  for (size_t i = 0; i < work.count; ++i) {
    const char* prefix = &work.probes[i * kPrefixLength];
    std::memcpy(upper, prefix, kPrefixLength);
    ++upper[kPrefixLength - 1];  // hex digits: '9' + 1 and 'F' + 1 stay below the next prefix
    sqlite3_bind_text(find, 1, prefix, kPrefixLength, SQLITE_STATIC);
    sqlite3_bind_text(find, 2, upper, kPrefixLength, SQLITE_STATIC);
    if (sqlite3_step(find) == SQLITE_ROW) ++result.hits;
    sqlite3_reset(find);
  }
  sqlite3_finalize(find);
}

void RunSqlite(const Workload& work, const std::string& file, SqliteMode mode, RunResult& result) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return Fail(result, "sqlite3_open failed");
  std::string journal = std::string("PRAGMA journal_mode=") + mode.journal_mode;
  bool ready =
      Exec(db, "PRAGMA synchronous=OFF", result) && Exec(db, journal.c_str(), result) &&
      Exec(db, "CREATE TABLE members(key TEXT PRIMARY KEY, data INTEGER) WITHOUT ROWID", result);
  if (ready) {
    auto start = std::chrono::steady_clock::now();
    bool inserted = (!mode.one_transaction || Exec(db, "BEGIN", result)) &&
                    SqliteInsertAll(db, work, result) &&
                    (!mode.one_transaction || Exec(db, "COMMIT", result));
    result.insert_seconds = SecondsSince(start);
    if (inserted) {
      start = std::chrono::steady_clock::now();
      SqliteLookUpAll(db, work, result);
      result.lookup_seconds = SecondsSince(start);
      SampleResidentMemory(result);
      result.ok = true;
    }
  }
  sqlite3_close(db);
}

// ---- the harness ------------------------------------------------------------

template <typename Body>
RunResult RunInChild(const std::string& file, Body body) {
  RunResult result;
  int channel[2];
  if (pipe(channel) != 0) return result;
  pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    RunResult mine;
    mine.start_rss_kb = CurrentRssKb();
    body(mine);
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    mine.peak_rss_kb = usage.ru_maxrss;
    std::error_code ignored;
    mine.file_bytes = std::filesystem::file_size(file, ignored);
    if (write(channel[1], &mine, sizeof mine) != sizeof mine) _exit(2);
    _exit(0);
  }
  close(channel[1]);
  if (read(channel[0], &result, sizeof result) != sizeof result) Fail(result, "child died");
  close(channel[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return result;
}

double PerSecond(size_t operations, double seconds) {
  return seconds > 0 ? static_cast<double>(operations) / seconds : 0;
}

template <typename Bytes>
double Mebibytes(Bytes bytes) {
  return static_cast<double>(bytes) / 1048576.0;
}

void PrintRow(const char* name, const RunResult& r, size_t count, size_t expected_hits) {
  if (!r.ok) {
    std::printf("%-38s FAILED: %s\n", name, r.error);
    return;
  }
  std::printf("%-38s %11.0f %12.0f %9.1f %9.1f %9.1f %9.1f %9.1f%s\n", name,
              PerSecond(count, r.insert_seconds), PerSecond(count, r.lookup_seconds),
              Mebibytes(r.peak_rss_kb * 1024), Mebibytes((r.peak_rss_kb - r.start_rss_kb) * 1024),
              Mebibytes(r.anon_rss_kb * 1024), Mebibytes(r.file_rss_kb * 1024),
              Mebibytes(r.file_bytes), r.hits == expected_hits ? "" : "  (WRONG hit count)");
}

// Every round starts from an empty store: the file and what its store keeps
// beside it.
void RemoveStore(const std::string& file) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm", ".JNL"}) {
    std::remove((file + suffix).c_str());
  }
}

// The rounds of one store as one: the median seconds of each part, the
// largest memory figures; a failed round or a wrong hit count fails it.
RunResult MedianOf(const std::vector<RunResult>& rounds) {
  RunResult median = rounds.back();
  std::vector<double> inserts, lookups;
  for (const RunResult& r : rounds) {
    if (!r.ok) return r;
    if (r.hits != median.hits) median.hits = 0;
    inserts.push_back(r.insert_seconds);
    lookups.push_back(r.lookup_seconds);
    median.peak_rss_kb = std::max(median.peak_rss_kb, r.peak_rss_kb);
  }
  auto middle = [](std::vector<double>& values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  };
  median.insert_seconds = middle(inserts);
  median.lookup_seconds = middle(lookups);
  return median;
}

double Ratio(double engine_seconds, double other_seconds) {
  return engine_seconds > 0 ? other_seconds / engine_seconds : 0;
}

std::string FileSystemType(const std::string& path) {
  struct statfs info;
  if (statfs(path.c_str(), &info) != 0) return "?";
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53:
      return "ext2/3/4";
    case 0x01021994:
      return "tmpfs (memory, not a disk!)";
    case 0x9123683E:
      return "btrfs";
    case 0x58465342:
      return "xfs";
    case 0x794c7630:
      return "overlayfs";
    default:
      return "other";
  }
}

struct Options {
  size_t keys = 1000000;
  std::string dir = "/var/tmp";
  bool engine_only = false;  // for profiling the engine alone
  int rounds = 3;
};

bool ParseOptions(int argc, char** argv, Options& options) {
  int i = 1;
  if (argc > 1 && std::string(argv[1]) == "--engine-only") {
    options.engine_only = true;
    ++i;
  }
  for (; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--keys") {
      options.keys = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (flag == "--dir") {
      options.dir = argv[i + 1];
    } else if (flag == "--rounds") {
      options.rounds = std::atoi(argv[i + 1]);
    } else {
      return false;
    }
  }
  return i == argc && options.keys >= 2 && options.rounds >= 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: index_bench [--engine-only] [--keys N] [--dir PATH] [--rounds R]\n");
    return 2;
  }
  std::string folder_template = options.dir + "/index_bench.XXXXXX";
  if (mkdtemp(folder_template.data()) == nullptr) {
    std::perror(folder_template.c_str());
    return 1;
  }
  const std::string folder = folder_template;

  Workload work = MakeWorkload(options.keys);
  malloc_trim(0);  // the children start with the workload's pages only
  std::printf(
      "index_bench: %zu member keys inserted into an empty store, then %zu prefix "
      "look-ups of 8 characters (%zu hits)\n",
      work.count, work.count, work.expected_hits);
  std::printf(
      "files in %s (%s); SQLite %s, WITHOUT ROWID table, synchronous OFF, prepared "
      "statements reused\n\n",
      folder.c_str(), FileSystemType(folder).c_str(), sqlite3_libversion());

  struct Store {
    const char* label;
    std::string file;
    std::function<void(RunResult&)> run;
    std::vector<RunResult> rounds;
    RunResult median;
  };
  std::vector<Store> stores;
  stores.push_back({"engine (K 12, N 20, H 9)",
                    folder + "/KIVO.NDX",
                    [&](RunResult& r) { RunEngine(work, folder + "/KIVO.NDX", 0, r); },
                    {},
                    {}});
  // The builder's node cache bound (kBuilderNodeCacheBytes).
  constexpr uint64_t kBuilderCache = uint64_t{13} << 20;
  stores.push_back({"engine, 13 MiB node cache, one flush",
                    folder + "/KIVO2.NDX",
                    [&](RunResult& r) { RunEngine(work, folder + "/KIVO2.NDX", kBuilderCache, r); },
                    {},
                    {}});
  const struct {
    const char* label;
    SqliteMode mode;
  } sqlite_modes[] = {
      {"SQLite autocommit, DELETE journal", {"DELETE", false}},
      {"SQLite one transaction, DELETE journal", {"DELETE", true}},
      {"SQLite autocommit, WAL journal", {"WAL", false}},
  };
  if (!options.engine_only) {
    for (size_t i = 0; i < std::size(sqlite_modes); ++i) {
      std::string file = folder + "/bench" + std::to_string(i) + ".db";
      SqliteMode mode = sqlite_modes[i].mode;
      stores.push_back({sqlite_modes[i].label,
                        file,
                        [&work, file, mode](RunResult& r) { RunSqlite(work, file, mode, r); },
                        {},
                        {}});
    }
  }
  for (int round = 0; round < options.rounds; ++round) {
    for (Store& store : stores) {
      RemoveStore(store.file);
      store.rounds.push_back(RunInChild(store.file, store.run));
    }
  }
  for (Store& store : stores) store.median = MedianOf(store.rounds);
  const RunResult& engine = stores[0].median;
  const RunResult& engine_one_flush = stores[1].median;
  constexpr size_t kEngineStores = 2;
  size_t sqlite_run_count = stores.size() - kEngineStores;

  std::printf("%-38s %11s %12s %9s %9s %9s %9s %9s\n", "run", "inserts/s", "look-ups/s", "peak MiB",
              "own MiB", "anon MiB", "mapped", "file MiB");
  for (const Store& store : stores)
    PrintRow(store.label, store.median, work.count, work.expected_hits);

  std::printf("\nengine / SQLite (higher is better for the engine), medians of %d rounds:\n",
              options.rounds);
  const RunResult* best_lookups = nullptr;
  for (size_t i = kEngineStores; i < stores.size(); ++i) {
    const RunResult& other = stores[i].median;
    if (!engine.ok || !other.ok) continue;
    std::printf("  vs %-38s inserts %6.2fx   look-ups %6.2fx\n", stores[i].label,
                Ratio(engine.insert_seconds, other.insert_seconds),
                Ratio(engine.lookup_seconds, other.lookup_seconds));
    if (best_lookups == nullptr || other.lookup_seconds < best_lookups->lookup_seconds) {
      best_lookups = &other;
    }
  }
  if (sqlite_run_count == std::size(sqlite_modes) && best_lookups != nullptr) {
    const RunResult& one_transaction = stores[kEngineStores + 1].median;
    std::printf(
        "goals: inserts >= 2x SQLite one transaction: %.2fx with one flush (%.2fx written "
        "through); look-ups >= 5x SQLite's best: %.2fx\n",
        Ratio(engine_one_flush.insert_seconds, one_transaction.insert_seconds),
        Ratio(engine.insert_seconds, one_transaction.insert_seconds),
        Ratio(engine.lookup_seconds, best_lookups->lookup_seconds));
  }
  std::printf(
      "(peak = ru_maxrss of the run's own child; own = peak less the child's resident\n"
      " memory at its start, which holds the %.1f MiB workload; anon and mapped: private\n"
      " memory and mapped file pages (shared page cache) just before the store closes)\n",
      Mebibytes(work.keys.size() + work.probes.size()));

  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  bool all_ok = true;
  for (const Store& store : stores) {
    all_ok = all_ok && store.median.ok && store.median.hits == work.expected_hits;
  }
  return all_ok ? 0 : 1;
}
