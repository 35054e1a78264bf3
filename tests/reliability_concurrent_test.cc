// Sixteen upload testers recording into one database at once, as a multi-line
// BBS runs them: every tester ends with the status its upload calls for, and
// the database stays sound, holding exactly the members recorded. The sysop's
// tool meanwhile: KIVOIX15 INSERT waits its turn as a writer (no key of anyone
// lost), and KIVOIX15 CHECK in a loop never reports a fault that is not there.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "e2ekit.h"
#include "rawzip.h"

namespace {

using e2e::Installation;

constexpr int kTesters = 16;
constexpr int kUploadMembers = 50;
constexpr int kDatabaseArchives = 200;  // of 50 members: 10,000 in the database

std::string Content(const std::string& kind, int a, int b) {
  return kind + " " + std::to_string(a) + " " + std::to_string(b) + " payload";
}

// Duplicates in upload i, known in advance: 0, 3, 6 or 9 of its 50 members.
int DuplicatesIn(int upload) { return (upload % 4) * 3; }

// The status for d duplicates of 50 with the threshold 13 and deletion on: no
// duplicates 0; 3 (6%) and 6 (12%) accepted, 2; 9 (18%) declined, 3.
int ExpectedStatus(int duplicates) {
  if (duplicates == 0) return 0;
  return duplicates * 100 / kUploadMembers >= 13 ? 3 : 2;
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

// Upload i: its duplicates copy database members; the rest are its own (or,
// when overlapping, shared by all uploads), new in every round.
std::string Upload(int i, bool overlapping, int round) {
  std::vector<rawzip::Member> members;
  for (int m = 0; m < kUploadMembers; ++m) {
    std::string content = m < DuplicatesIn(i)    ? Content("db", i, m)
                          : overlapping && m % 2 ? Content("shared", 0, m)
                                                 : Content("upload", i + 100 * round, m);
    members.push_back({"U" + std::to_string(m) + ".TXT", content});
  }
  return rawzip::Stored(members);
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

// The database is sound: the checker finds nothing, one record per key, and
// every key's record carries the key's CRC. Keys of the tool's (data 0, no
// record) are left out. Returns the number of keys.
size_t ExpectSound(const Installation& site) {
  testkit::RunResult check = site.Run("KIVOIX15", {"CHECK", site.db() + "/KIVO.NDX"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  std::vector<e2e::Record> records = e2e::ReadRecords(site.db());
  auto keys = e2e::ListIndex(site, site.db() + "/KIVO.NDX");
  std::erase_if(keys, [](const auto& key) { return key.second == 0; });
  EXPECT_EQ(keys.size(), records.size());
  std::set<long> numbers;
  for (const auto& [key, data] : keys) {
    if (data < 1 || data > static_cast<long>(records.size())) {
      ADD_FAILURE() << key << " names record " << data;
      continue;
    }
    const e2e::Record& record = records[static_cast<size_t>(data - 1)];
    EXPECT_EQ(key.substr(0, 8), record.crc) << key;
    numbers.insert(data);
  }
  EXPECT_EQ(numbers.size(), keys.size()) << "two keys share a record";
  return keys.size();
}

TEST(ConcurrentTesters, SixteenAtOnceKeepTheDatabaseSound) {
  Installation site;
  BuildDatabase(site);
  std::string pristine = site.path("pristine");
  std::filesystem::copy(site.db(), pristine);
  size_t recorded = 0;
  for (int i = 0; i < kTesters; ++i)
    recorded += static_cast<size_t>(kUploadMembers - DuplicatesIn(i));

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
    // Every recorded member carries its own upload's label.
    std::map<std::string, std::string> label_of_content_crc;
    for (const e2e::Record& r : e2e::ReadRecords(site.db())) {
      if (r.label.rfind("UP", 0) == 0) label_of_content_crc[r.crc] = r.label;
    }
    for (int i = 0; i < kTesters; ++i) {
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
  size_t recorded = 0;
  for (int i = 0; i < kTesters; ++i) {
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
