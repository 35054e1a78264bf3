// The duplicate reporter end to end: KIVO-DUP.LST from databases filled through
// the shared modules (keys chosen exactly) and by the real database builder; a
// database held by a writer; a damaged index that must end the walk instead of
// looping; and its final screen on a real terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>

#include "dosserv.h"
#include "e2ekit.h"
#include "index.h"
#include "records.h"
#include "suffix.h"

namespace {

using e2e::ChildHolding;
using e2e::IndexKeys;
using e2e::Installation;

const std::string kSeparator(112, '-');

// One indexed member: its key is crc + suffix. A record is written for it unless
// record is set, in which case the key carries that number as it is.
struct Stored {
  std::string crc;
  int suffix;
  std::string name;
  std::string label;
  int32_t record = 0;
};

IndexWorkArea OpenTestIndex(const std::string& path) {
  int16_t words = 0;
  IndexWorkSize(kIndexKeyLength, kIndexOrder, kIndexHeightFactor, words);
  IndexWorkArea work(static_cast<size_t>(words) + 1, 0);
  int16_t status = 0;
  IndexOpen(path, kIndexKeyLength, kIndexOrder, kIndexHeightFactor, work, status);
  EXPECT_EQ(status, 0) << path;
  return work;
}

// Writes the members into the database folder, in the order given.
void FillDatabase(const std::string& db, const std::vector<Stored>& members) {
  DatabaseFiles files;
  ASSERT_EQ(
      DosOpenOrCreate(db + "/KIVO.DAT", DosAccess::kReadWrite, DosShare::kCompat, files.records),
      0);
  ASSERT_EQ(
      DosOpenOrCreate(db + "/KIVO.PTH", DosAccess::kReadWrite, DosShare::kCompat, files.paths), 0);
  IndexWorkArea work = OpenTestIndex(db + "/KIVO.NDX");
  for (const Stored& m : members) {
    int32_t record = m.record;
    if (record == 0) {
      ASSERT_EQ(AddMemberRecord(files, m.crc, m.name, "010124", "010124", m.label, record), 0);
    }
    int16_t status = 0;
    IndexInsert(MemberKey(m.crc, m.suffix), work, record, status);
    ASSERT_EQ(status, 0) << m.crc << m.suffix;
  }
  int16_t status = 0;
  IndexClose(work, status);
  DosClose(files.records);
  DosClose(files.paths);
}

// Every key of an index with its data, ascending.

testkit::RunResult RunReporter(const Installation& site, int timeout_seconds = 120) {
  return site.Run("KIVODR15", {}, "", "", timeout_seconds);
}

std::string DupList(const Installation& site) {
  return testkit::ReadFile(site.work() + "/KIVO-DUP.LST");
}

// ---------------------------------------------------------------------------
// The list from databases of chosen keys.

struct ListCase {
  const char* what;
  std::vector<Stored> members;
  std::vector<std::string> expected;
};

TEST(DuplicateList, GroupsOfEqualCrcInKeyOrder) {
  const std::string a = "1A2B3C4D", b = "5E6F7081", c = "9ABCDEF0";
  const ListCase cases[] = {
      {"two members of one CRC, inserted against key order; names of 12 and 10 characters",
       {{a, 500, "README.TXT", "/bbs/dl1/ONE.ZIP"}, {a, 100, "ABCDEFGH.TXT", "/bbs/dl2/TWO.ZIP"}},
       {kSeparator, a + "ABCDEFGH.TXT/bbs/dl2/TWO.ZIP", a + "README.TXT  /bbs/dl1/ONE.ZIP"}},
      {"A A B C C: the single B gives nothing",
       {{c, 7, "C1", "Z3"},
        {b, 3, "B", "Z2"},
        {a, 1, "A1", "Z1"},
        {c, 8, "C2", "Z3"},
        {a, 2, "A2", "Z1"}},
       {kSeparator, a + "A1          Z1", a + "A2          Z1", kSeparator, c + "C1          Z3",
        c + "C2          Z3"}},
      {"A A B B C C: three groups, each with its separator",
       {{a, 1, "A1", "Z"},
        {a, 2, "A2", "Z"},
        {b, 1, "B1", "Z"},
        {b, 2, "B2", "Z"},
        {c, 1, "C1", "Z"},
        {c, 2, "C2", "Z"}},
       {kSeparator, a + "A1          Z", a + "A2          Z", kSeparator, b + "B1          Z",
        b + "B2          Z", kSeparator, c + "C1          Z", c + "C2          Z"}},
      {"a group of three, then a single one",
       {{a, 1000, "X", "L3"}, {a, 0, "Y", "L1"}, {a, 9, "Z", "L2"}, {b, 4, "W", "L4"}},
       {kSeparator, a + "Y           L1", a + "Z           L2", a + "X           L3"}},
      {"every CRC different: an empty list",
       {{a, 1, "A", "Z"}, {b, 1, "B", "Z"}, {c, 1, "C", "Z"}},
       {}},
      {"nested labels and a directory part in the name",
       {{b, 1, "SOURCE/UTIL/MAIN.C", "(IN.ZIP) /bbs/dl1/OUT.ZIP"}, {b, 2, "MAIN.C", "/x/Y.ZIP"}},
       {kSeparator, b + "SOURCE/UTIL/(IN.ZIP) /bbs/dl1/OUT.ZIP", b + "MAIN.C      /x/Y.ZIP"}},
      {"control bytes of names and labels are written as _",
       {{a, 1, "EVIL\r\nX", "/dl/A\x1a.ZIP"}, {a, 2, "OK", "/dl/B\t.ZIP"}},
       {kSeparator, a + "EVIL__X     /dl/A_.ZIP", a + "OK          /dl/B_.ZIP"}},
      {"a key whose record lies past KIVO.DAT is left out, its neighbours grouped",
       {{a, 1, "A1", "Z"},
        {a, 2, "GONE", "Z", 999},
        {a, 3, "A3", "Z"},
        {b, 1, "B1", "Z"},
        {b, 2, "GONE", "Z", 1000}},
       {kSeparator, a + "A1          Z", a + "A3          Z"}},
  };
  for (const ListCase& test : cases) {
    SCOPED_TRACE(test.what);
    Installation site;
    site.WriteStandardConfig(site.path("paths.lst"));
    FillDatabase(site.db(), test.members);
    // A list from an earlier run, longer than any expected one.
    testkit::WriteFile(site.work() + "/KIVO-DUP.LST", std::string(4000, 'x'));
    testkit::RunResult run = RunReporter(site);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(DupList(site), e2e::CrLfLines(test.expected));
  }
}

TEST(DuplicateList, NewDatabaseGivesAnEmptyListAndEmptyFiles) {
  Installation site;
  site.WriteStandardConfig(site.path("paths.lst"));
  testkit::RunResult run = RunReporter(site);
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_TRUE(testkit::Exists(site.work() + "/KIVO-DUP.LST"));
  EXPECT_EQ(testkit::FileSize(site.work() + "/KIVO-DUP.LST"), 0);
  EXPECT_EQ(testkit::FileSize(site.db() + "/KIVO.DAT"), 0);
  EXPECT_EQ(testkit::FileSize(site.db() + "/KIVO.PTH"), 0);
  std::vector<std::string> screen = e2e::ScreenLinesOf(run.out);
  ASSERT_GE(screen.size(), 9u);
  EXPECT_NE(screen[0].find("ZIP Duplicate Report 1.51"), std::string::npos);
  // Columns counted from 1; the frame's "│" in column 1 takes three bytes.
  EXPECT_EQ(screen[4].find("Report is being directed to disk file  KIVO-DUP.LST"), 12u + 2);
  EXPECT_EQ(screen[7].find(" Finished "), 31u + 2);
}

TEST(DuplicateList, MissingConfigurationMakesNoList) {
  Installation site;
  testkit::RunResult run = RunReporter(site);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.err, "KIVODR15: File not found: " + site.bin() + "/KIVO.CFG\n");
  std::vector<std::string> screen = e2e::ScreenLinesOf(run.out);
  ASSERT_GE(screen.size(), 9u) << run.out;
  // From column 1, over the window's frame.
  EXPECT_EQ(screen[8].find(site.bin() + "/KIVO.CFG not found!!!   "), 0u) << screen[8];
  EXPECT_NE(screen[7].find("Working..."), std::string::npos);
  EXPECT_FALSE(testkit::Exists(site.work() + "/KIVO-DUP.LST"));
  EXPECT_FALSE(testkit::Exists(site.db() + "/KIVO.NDX"));
}

// ---------------------------------------------------------------------------
// After the real database builder.

// The list lines that a group of one CRC must give, in the index's key order.
std::vector<std::string> GroupLines(const Installation& site, const std::string& crc) {
  std::vector<e2e::Record> records = e2e::ReadRecords(site.db());
  std::vector<std::string> lines = {kSeparator};
  for (const auto& [key, record] : IndexKeys(site.db() + "/KIVO.NDX")) {
    if (key.substr(0, 8) != crc) continue;
    const e2e::Record& r = records.at(static_cast<size_t>(record - 1));
    lines.push_back(r.crc + r.name + r.label);
  }
  return lines;
}

std::string CrcOf(const Installation& site, const std::string& name, const std::string& label) {
  for (const e2e::Record& r : e2e::ReadRecords(site.db())) {
    if (r.name == name && r.label == label) return r.crc;
  }
  ADD_FAILURE() << "no record of " << name << " in " << label;
  return "";
}

void BuildDatabase(const Installation& site) {
  for (const char* file : {"KIVO.NDX", "KIVO.DAT", "KIVO.PTH"}) {
    std::remove((site.db() + "/" + file).c_str());
  }
  testkit::RunResult built = site.Run("KIVODB15");
  ASSERT_EQ(built.status, 0) << built.err;
}

TEST(DuplicateListAfterBuild, ListsTheFilesThatArchivesShare) {
  Installation site;
  std::string area = site.path("area");
  testkit::MakeDirs(area);
  e2e::MakeZip(area + "/ONE.ZIP", {{"README.TXT", "the same readme"},
                                   {"A.TXT", "shared text"},
                                   {"COPY.TXT", "shared text"},
                                   {"UNIQUE.TXT", "only here"}});
  e2e::MakeZip(area + "/TWO.ZIP",
               {{"README.TXT", "the same readme"}, {"ABCDEFGH.TXT", "shared text"}});
  testkit::WriteFile(site.path("paths.lst"), area + "/\r\n");
  site.WriteStandardConfig(site.path("paths.lst"));
  BuildDatabase(site);

  std::string one = area + "/ONE.ZIP", two = area + "/TWO.ZIP";
  std::string readme = CrcOf(site, "README.TXT  ", one);
  std::string shared = CrcOf(site, "A.TXT       ", one);
  std::vector<std::string> readme_group = GroupLines(site, readme);
  std::vector<std::string> shared_group = GroupLines(site, shared);
  // The groups as they must read, whatever the order the suffixes gave them.
  std::vector<std::string> readme_sorted(readme_group.begin() + 1, readme_group.end());
  std::sort(readme_sorted.begin(), readme_sorted.end());
  EXPECT_EQ(readme_sorted, (std::vector<std::string>{readme + "README.TXT  " + one,
                                                     readme + "README.TXT  " + two}));
  std::vector<std::string> shared_sorted(shared_group.begin() + 1, shared_group.end());
  std::sort(shared_sorted.begin(), shared_sorted.end());
  EXPECT_EQ(shared_sorted,
            (std::vector<std::string>{shared + "A.TXT       " + one, shared + "ABCDEFGH.TXT" + two,
                                      shared + "COPY.TXT    " + one}));

  testkit::RunResult run = RunReporter(site);
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::string> expected = readme < shared ? readme_group : shared_group;
  const std::vector<std::string>& second = readme < shared ? shared_group : readme_group;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(DupList(site), e2e::CrLfLines(expected));

  // A second run over a rebuilt database replaces the list.
  std::remove(two.c_str());
  BuildDatabase(site);
  run = RunReporter(site);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(DupList(site), e2e::CrLfLines(GroupLines(site, shared)));
  EXPECT_EQ(GroupLines(site, shared).size(), 3u);
}

// ---------------------------------------------------------------------------
// A database in use, and damaged indexes.

TEST(DuplicateListFailures, RecordFileHeldByTheBuilderStopsTheReport) {
  Installation site;
  site.WriteStandardConfig(site.path("paths.lst"));
  std::string records = site.db() + "/KIVO.DAT";
  ChildHolding builder([&] {
    DosHandle handle = kNoHandle;
    return DosOpenOrCreate(records, DosAccess::kReadWrite, DosShare::kDenyBoth, handle) == 0;
  });
  ASSERT_TRUE(builder.held());
  testkit::RunResult run = RunReporter(site);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "KIVODR15: Access denied: " + site.db() + "/KIVO.DAT\n");
  EXPECT_FALSE(testkit::Exists(site.work() + "/KIVO-DUP.LST"));
}

TEST(DuplicateListFailures, IndexThatCannotBeOpenedMakesNoList) {
  Installation site;
  site.WriteStandardConfig(site.path("paths.lst"));
  testkit::WriteFile(site.db() + "/KIVO.NDX", "");
  testkit::RunResult run = RunReporter(site);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.err, "KIVODR15: Invalid Btree file or work area: " + site.db() + "/KIVO.NDX\n");
  // Status 4: " Finished " stands over the middle of its second line.
  EXPECT_NE(run.out.find("Critical Error in Btree Routines!!!"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Invalid B Finished or work area"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Please contact Halvek"), std::string::npos);
  EXPECT_FALSE(testkit::Exists(site.work() + "/KIVO-DUP.LST"));
  EXPECT_FALSE(testkit::Exists(site.db() + "/KIVO.DAT"));
}

// 150 CRCs of two members each: an index of 300 keys, three levels of nodes at
// most, and the list it must give.
std::vector<Stored> ManyPairs(std::string& full_list) {
  std::vector<Stored> members;
  std::vector<std::string> lines;
  for (int i = 0; i < 150; ++i) {
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08X", 0x10000000u + static_cast<unsigned>(i) * 7919u);
    std::string name = "F" + std::to_string(i) + ".TXT";
    members.push_back({crc, 2, name, "/dl/B.ZIP"});
    members.push_back({crc, 1, name, "/dl/A.ZIP"});
    lines.push_back(kSeparator);
    lines.push_back(crc + RecordNameField(name) + "/dl/A.ZIP");
    lines.push_back(crc + RecordNameField(name) + "/dl/B.ZIP");
  }
  full_list = e2e::CrLfLines(lines);
  return members;
}

constexpr size_t kNodeSize = IndexNodeSize(kIndexKeyLength, kIndexOrder);

uint32_t Get32(const std::string& bytes, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void Put32(std::string& bytes, size_t at, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// The leaf whose first key stands in the middle of the key order: its count
// becomes 500, more than a node holds.
void OverfullMiddleLeaf(std::string& index) {
  std::vector<std::pair<std::string, size_t>> leaves;
  for (size_t at = kIndexHeaderSize; at + kNodeSize <= index.size(); at += kNodeSize) {
    if (Get32(index, at + kNodeLeftmostOffset) == 0) {
      leaves.emplace_back(index.substr(at + kNodeEntriesOffset, kIndexKeyLength), at);
    }
  }
  ASSERT_GE(leaves.size(), 3u);
  std::sort(leaves.begin(), leaves.end());
  size_t at = leaves[leaves.size() / 2].second;
  index[at + kNodeCountOffset] = static_cast<char>(500 & 0xFF);
  index[at + kNodeCountOffset + 1] = static_cast<char>(500 >> 8);
}

// The root's last entry points back at the root's leftmost leaf: a sound walk
// would meet smaller keys again, and on deeper trees go round for ages.
void LastChildBackToFirstLeaf(std::string& index) {
  size_t root = Get32(index, kHeaderRootOffset);
  ASSERT_NE(root, 0u);
  uint32_t leftmost = Get32(index, root + kNodeLeftmostOffset);
  ASSERT_NE(leftmost, 0u) << "the root must be an inner node";
  size_t count = static_cast<unsigned char>(index[root + kNodeCountOffset]);
  ASSERT_GE(count, 2u);
  int last = static_cast<int>(count) - 1;
  int last_right_child =
      NodeEntryOffset(kIndexKeyLength, last) + EntryRightChildOffset(kIndexKeyLength);
  Put32(index, root + static_cast<size_t>(last_right_child), leftmost);
}

TEST(DuplicateListFailures, DamagedIndexEndsTheWalkWithTheFailureWindow) {
  const struct {
    const char* what;
    std::function<void(std::string&)> damage;
  } cases[] = {
      {"a leaf in the middle claims 500 entries", OverfullMiddleLeaf},
      {"an inner node leads back to an earlier leaf", LastChildBackToFirstLeaf},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    Installation site;
    site.WriteStandardConfig(site.path("paths.lst"));
    std::string full_list;
    FillDatabase(site.db(), ManyPairs(full_list));
    testkit::RunResult sound = RunReporter(site);
    ASSERT_EQ(sound.status, 0) << sound.err;
    ASSERT_EQ(DupList(site), full_list);

    std::string index_path = site.db() + "/KIVO.NDX";
    std::string index = testkit::ReadFile(index_path);
    test.damage(index);
    testkit::WriteFile(index_path, index);
    testkit::RunResult run = RunReporter(site, 30);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, "KIVODR15: DOS I/O error: " + site.db() + "/KIVO.NDX\n");
    EXPECT_NE(run.out.find("Critical Error in Btree Routines!!!"), std::string::npos) << run.out;
    // Status 6; " Finished " then stands over part of its line, as it always
    // stands at row 8, column 32.
    EXPECT_NE(run.out.find("Please contact your hardware repair technician."), std::string::npos);
    EXPECT_NE(run.out.find(" Finished "), std::string::npos) << run.out;
    // The groups met before the damage stay, and nothing past it is made up.
    std::string list = DupList(site);
    EXPECT_FALSE(list.empty());
    EXPECT_LT(list.size(), full_list.size());
    EXPECT_EQ(full_list.compare(0, list.size(), list), 0) << list;
    // The area report walks every key too, and stops on the damage with no
    // report at all.
    testkit::WriteFile(site.path("paths.lst"), "");
    testkit::RunResult areas = site.Run("KIVODR15", {"--areas", "--json"}, "", "", 30);
    EXPECT_EQ(areas.status, 1) << areas.err;
    EXPECT_EQ(areas.err, "KIVODR15: DOS I/O error: " + site.db() + "/KIVO.NDX\n");
    EXPECT_EQ(areas.out, "");
  }
}

// ---------------------------------------------------------------------------
// On a real terminal.

std::string Row(const std::string& screen, int row) {
  std::istringstream in(screen);
  std::string line;
  for (int r = 1; r <= row && std::getline(in, line); ++r) {
  }
  return line;
}

TEST(DuplicateReportTerminal, FinishedStandsOverWorking) {
  Installation site;
  site.WriteStandardConfig(site.path("paths.lst"));
  FillDatabase(site.db(), {{"1A2B3C4D", 1, "A", "Z"}, {"1A2B3C4D", 2, "B", "Z"}});
  e2e::TmuxSession tmux(site.bin() + "/KIVODR15", site.work());
  ASSERT_TRUE(tmux.WaitEnded());
  std::string screen = tmux.Capture();
  EXPECT_EQ(Row(screen, 1).find("┌[ZIP Duplicate Report 1.51]─"), 0u) << screen;
  // Columns 32..41 of row 8; the frame's "│" is three bytes in UTF-8.
  std::string row8 = Row(screen, 8);
  EXPECT_EQ(row8.find(" Finished "), 31u + 2) << row8;
  EXPECT_EQ(screen.find("Working..."), std::string::npos);
  EXPECT_EQ(DupList(site),
            e2e::CrLfLines({kSeparator, "1A2B3C4DA           Z", "1A2B3C4DB           Z"}));
}

}  // namespace
