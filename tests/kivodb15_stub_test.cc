// The builder over archives behind a program stub (self-extracting archives,
// archives appended to a program), each holding a nested archive: the outer
// members are read from the local headers and the nested archive is
// extracted by pkunzip through the central directory, so both must allow for
// the stub, whether the directory's offsets count it (zip -A) or not
// (cat stub file.zip).
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "e2ekit.h"
#include "rawzip.h"

namespace {

using e2e::Installation;
using e2e::Record;

enum class Stub { kNone, kUnadjusted, kAdjusted };

struct Case {
  const char* archive;
  Stub stub;
  bool through_pipe;  // sizes deferred to data descriptors
};

const Case kCases[] = {
    {"PLAIN.ZIP", Stub::kNone, false},        {"CAT.ZIP", Stub::kUnadjusted, false},
    {"ADJUSTED.ZIP", Stub::kAdjusted, false}, {"PIPECAT.ZIP", Stub::kUnadjusted, true},
    {"PIPEADJ.ZIP", Stub::kAdjusted, true},
};

// A 4 KiB stub: its length keeps the headers on offsets divisible by 4, where
// the reader looks for the first one.
const std::string kStub = "MZ" + std::string(4094, '\x90');

// (name as the record holds it, CRC text, label) of one record.
using Row = std::tuple<std::string, std::string, std::string>;

std::string CrcText(const std::string& data) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(rawzip::Crc32(data)));
  return text;
}

std::string Padded(const std::string& name) { return name + std::string(12 - name.size(), ' '); }

// Makes the case's archive in folder, its members told apart by number, and
// returns the records the builder must write for it.
std::set<Row> MakeCase(const Installation& site, const std::string& folder, const Case& c,
                       int number) {
  std::string n = std::to_string(number);
  std::string inner_path = site.path("INNER" + n + ".ZIP");
  std::string inner_a = "inner a of " + n, inner_b = "inner b of " + n, outer = "outer " + n;
  e2e::MakeZip(inner_path, {{"IN" + n + "A.TXT", inner_a}, {"IN" + n + "B.TXT", inner_b}});
  std::string inner = testkit::ReadFile(inner_path);
  std::string path = folder + "/" + c.archive;
  e2e::MakeZip(path, {{"OUT" + n + ".TXT", outer}, {"SUB/INNER.ZIP", inner}}, c.through_pipe);
  if (c.stub != Stub::kNone) testkit::WriteFile(path, kStub + testkit::ReadFile(path));
  if (c.stub == Stub::kAdjusted) testkit::Zip(folder, {"-A", c.archive});
  std::string inner_label = "(INNER.ZIP) " + path;
  return {{Padded("OUT" + n + ".TXT"), CrcText(outer), path},
          {Padded("INNER.ZIP"), CrcText(inner), path},
          {Padded("IN" + n + "A.TXT"), CrcText(inner_a), inner_label},
          {Padded("IN" + n + "B.TXT"), CrcText(inner_b), inner_label}};
}

TEST(BuilderStub, IndexesEveryMemberOfAnArchiveBehindAStub) {
  Installation site;
  std::string folder = site.path("area/dl1");
  testkit::MakeDirs(folder);
  testkit::WriteFile(site.path("paths.lst"), folder + "/\r\n");
  site.WriteStandardConfig(site.path("paths.lst"));
  std::vector<std::set<Row>> expected;
  for (const Case& c : kCases) {
    expected.push_back(MakeCase(site, folder, c, static_cast<int>(expected.size()) + 1));
  }

  testkit::RunResult run = site.Run("KIVODB15");
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  EXPECT_FALSE(testkit::Exists(site.work() + "/KIVO.TMP"));
  std::vector<Record> records = e2e::ReadRecords(site.db());
  auto keys = e2e::ListIndex(site, site.db() + "/KIVO.NDX");
  EXPECT_EQ(keys.size(), records.size());
  std::set<std::string> indexed_crcs;
  for (const auto& [key, data] : keys) indexed_crcs.insert(key.substr(0, 8));

  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].archive);
    std::string path = folder + "/" + kCases[i].archive;
    std::set<Row> found;
    for (const Record& r : records) {
      if (r.label == path || r.label == "(INNER.ZIP) " + path)
        found.insert({r.name, r.crc, r.label});
    }
    EXPECT_EQ(found, expected[i]);
    for (const Row& row : expected[i]) {
      EXPECT_EQ(indexed_crcs.count(std::get<1>(row)), 1u) << std::get<0>(row);
    }
  }
}

}  // namespace
