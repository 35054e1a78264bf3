// The same area gives the same database, byte for byte: three builds (the
// second over a database that already holds the area, the third after junk
// was appended to KIVO.DAT) and a duplicate report are compared with the files
// a trusted build left in tests/data/same_bytes: KIVO.DAT, KIVO.PTH, every key
// of KIVO.NDX with its data, and KIVO-DUP.LST. However the builder and the
// reporter go about their reading and writing, what they leave must not move.
//
// The area is made from fixed bytes (no archiver, no clock): 40 download
// folders of one archive each, so that the order of the search is the order
// of the path list whatever the file system. Archives carry sizes in their
// headers or defer them to data descriptors; some nest ZIP archives, one holds
// more members than a table takes, one is cut short, one has a stub before its
// first header, one is no archive at all. Members share contents across
// archives (duplicates and suffix collisions), some are empty or directories
// (CRC 0), some have long names or directory parts. The random suffixes are
// seeded through the test seam KIVO_TEST_SEED.
//
// KIVO_WRITE_GOLDEN=1 makes the test write the files it compares against into
// the source tree instead, from the programs as they are built.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <utime.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "e2ekit.h"
#include "rawzip.h"

namespace {

using testkit::Le16;
using testkit::Le32;

const std::string kGoldenDir = std::string(KIVO_SOURCE_DIR) + "/tests/data/same_bytes";
constexpr int kFolders = 40;

// A small deterministic generator for the area's shape and contents.
struct Dice {
  uint32_t state;
  uint32_t Next(uint32_t bound) {
    state = state * 1103515245u + 12345u;
    return (state >> 8) % bound;
  }
};

struct Member {
  std::string name;
  std::string data;
  uint16_t date = 0;
};

// Stored members; deferred puts their sizes and CRCs in data descriptors.
std::string Archive(const std::vector<Member>& members, bool deferred) {
  std::string bytes, central;
  for (const Member& m : members) {
    uint32_t offset = static_cast<uint32_t>(bytes.size());
    uint32_t crc = rawzip::Crc32(m.data);
    uint32_t size = static_cast<uint32_t>(m.data.size());
    uint16_t flags = deferred ? 8 : 0;
    uint16_t name_length = static_cast<uint16_t>(m.name.size());
    bytes += "PK\x03\x04" + Le16(10) + Le16(flags) + Le16(0) + Le16(0x6000) + Le16(m.date) +
             Le32(deferred ? 0 : crc) + Le32(deferred ? 0 : size) + Le32(deferred ? 0 : size) +
             Le16(name_length) + Le16(0) + m.name + m.data;
    if (deferred) bytes += "PK\x07\x08" + Le32(crc) + Le32(size) + Le32(size);
    central += "PK\x01\x02" + Le16(20) + Le16(10) + Le16(flags) + Le16(0) + Le16(0x6000) +
               Le16(m.date) + Le32(crc) + Le32(size) + Le32(size) + Le16(name_length) + Le16(0) +
               Le16(0) + Le16(0) + Le16(0) + Le32(0) + Le32(offset) + m.name;
  }
  uint32_t central_offset = static_cast<uint32_t>(bytes.size());
  uint16_t count = static_cast<uint16_t>(members.size());
  return bytes + central + "PK\x05\x06" + Le16(0) + Le16(0) + Le16(count) + Le16(count) +
         Le32(static_cast<uint32_t>(central.size())) + Le32(central_offset) + Le16(0);
}

std::string MemberName(Dice& dice, int n) {
  static const char* const kExtensions[] = {"TXT", "EXE", "DOC", "BIN", "COM", "DAT"};
  std::string stem = "F" + std::to_string(n) + std::string(dice.Next(4), 'X');
  std::string name = stem + "." + kExtensions[dice.Next(6)];
  switch (dice.Next(12)) {
    case 0:
      return "DOCS/" + name;
    case 1:
      return "A_LONG_MEMBER_NAME_" + std::to_string(n) + ".TXT";
    case 2:
      return "SRC/UTIL/" + name;
    default:
      return name;
  }
}

// Contents drawn from a shared pool make duplicates across archives; a few
// members are empty, a few directories.
std::vector<Member> Members(Dice& dice, int count, int first) {
  std::vector<Member> members;
  for (int i = 0; i < count; ++i) {
    Member m;
    m.name = MemberName(dice, first + i);
    m.date = static_cast<uint16_t>((dice.Next(30) + 5) << 9 | (dice.Next(12) + 1) << 5 |
                                   (dice.Next(28) + 1));
    uint32_t kind = dice.Next(20);
    if (kind == 0) {
      m.data = "";
    } else if (kind == 1) {
      m.name = "DIR" + std::to_string(first + i) + "/";
    } else if (kind < 9) {
      m.data = "shared content " + std::to_string(dice.Next(15));
    } else {
      m.data = "own content " + std::to_string(first + i) + std::string(dice.Next(300), '*');
    }
    members.push_back(m);
  }
  return members;
}

std::string FolderName(int folder) {
  char name[8];
  std::snprintf(name, sizeof name, "DL%02d", folder);
  return name;
}

// The archive of one folder: its bytes.
std::string ArchiveOf(int folder, Dice& dice) {
  int first = folder * 1000;
  switch (folder) {
    case 5:  // more members than a table takes
      return Archive(Members(dice, 805, first), false);
    case 9: {  // cut in the middle of a member
      std::string whole = Archive(Members(dice, 12, first), false);
      return whole.substr(0, whole.size() * 2 / 3);
    }
    case 13:  // a stub before the archive (a length divisible by 4)
      return "MZ" + std::string(98, '\x90') + Archive(Members(dice, 6, first), false);
    case 17:
      return "no archive at all\r\n";
    default:
      break;
  }
  std::vector<Member> members = Members(dice, static_cast<int>(dice.Next(30)) + 1, first);
  if (folder % 7 == 3) {  // nested archives, one under a directory, one never expanded
    Member inner{"SUB/INNER" + std::to_string(folder) + ".ZIP",
                 Archive(Members(dice, static_cast<int>(dice.Next(8)) + 2, first + 500), false),
                 0x1A6F};
    Member deferred_inner{"DEFER.ZIP", Archive(Members(dice, 3, first + 600), true), 0x1A6F};
    Member lower{"lower.zip", Archive(Members(dice, 2, first + 700), false), 0x1A6F};
    members.insert(members.begin() + 1, inner);
    members.push_back(deferred_inner);
    members.push_back(lower);
  }
  return Archive(members, folder % 4 == 1);
}

// Writes the area under work/area: folders DL00.. with one archive each, the
// path list naming them relative to the builder's folder, and KIVO.CFG.
void MakeArea(const e2e::Installation& site) {
  Dice dice{20261223};
  std::string list;
  for (int folder = 0; folder < kFolders; ++folder) {
    std::string name = FolderName(folder);
    std::string host_folder = site.work() + "/area/" + name;
    testkit::MakeDirs(host_folder);
    std::string archive = host_folder + "/ARCH" + name.substr(2) + ".ZIP";
    testkit::WriteFile(archive, ArchiveOf(folder, dice));
    // Noon UTC of a day in 1995 and on: the same archive date in any time zone.
    struct utimbuf times;
    times.actime = times.modtime = 788961600 + static_cast<time_t>(folder) * 86400 * 37;
    ASSERT_EQ(utime(archive.c_str(), &times), 0);
    list += "area\\" + name + "\\\r\n";
  }
  testkit::WriteFile(site.path("paths.lst"), list);
  site.WriteStandardConfig(site.path("paths.lst"));
}

std::string CrcHex(uint32_t crc) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", crc);
  return text;
}

std::string KeyListing(const std::string& index) {
  std::string text;
  for (const auto& [key, data] : e2e::IndexKeys(index))
    text += key + " " + std::to_string(data) + "\n";
  return text;
}

void Build(const e2e::Installation& site) {
  testkit::RunResult run = site.Run("KIVODB15");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
}

TEST(SameBytes, BuildsAndReportOfAFixedAreaLeaveTheFilesOfTheTrustedBuild) {
  e2e::Installation site;
  MakeArea(site);
  setenv("KIVO_TEST_SEED", "40000", 1);
  Build(site);
  Build(site);
  {
    FILE* records = std::fopen((site.db() + "/KIVO.DAT").c_str(), "ab");
    ASSERT_NE(records, nullptr);
    std::fputs("junk, not a record", records);
    std::fclose(records);
  }
  Build(site);
  testkit::RunResult report = site.Run("KIVODR15");
  unsetenv("KIVO_TEST_SEED");
  ASSERT_EQ(report.status, 0) << report.out << report.err;

  struct Output {
    const char* golden;
    std::string bytes;
  } outputs[] = {{"KIVO.DAT", testkit::ReadFile(site.db() + "/KIVO.DAT")},
                 {"KIVO.PTH", testkit::ReadFile(site.db() + "/KIVO.PTH")},
                 {"KEYS.TXT", KeyListing(site.db() + "/KIVO.NDX")},
                 {"KIVO-DUP.LST", testkit::ReadFile(site.work() + "/KIVO-DUP.LST")}};
  ASSERT_GT(outputs[0].bytes.size(), 38u * 1000);
  ASSERT_FALSE(outputs[3].bytes.empty());
  if (std::getenv("KIVO_WRITE_GOLDEN") != nullptr) {
    testkit::MakeDirs(kGoldenDir);
    for (const Output& output : outputs)
      testkit::WriteFile(kGoldenDir + "/" + output.golden, output.bytes);
    GTEST_SKIP() << "golden files written to " << kGoldenDir;
  }
  for (const Output& output : outputs) {
    std::string golden = testkit::ReadFile(kGoldenDir + "/" + output.golden);
    EXPECT_EQ(output.bytes.size(), golden.size()) << output.golden;
    EXPECT_TRUE(output.bytes == golden) << output.golden << " differs from the trusted build's";
  }
}

// The builder's node cache changes no byte: built twice over the fixed area
// (the second build adds to the first one's index), every node written
// through, with the default cache (one flush, at the end) and with one that
// flushes and lets nodes go again and again, the three files are the same.
TEST(SameBytes, TheNodeCacheLeavesTheBytesOfWritingThrough) {
  std::vector<std::string> first;
  for (const char* node_cache : {"0", "", "4"}) {
    SCOPED_TRACE(std::string("node cache ") + (*node_cache ? node_cache : "default"));
    e2e::Installation site;
    MakeArea(site);
    setenv("KIVO_TEST_SEED", "40000", 1);
    if (*node_cache != '\0') setenv("KIVO_NODE_CACHE_KIB", node_cache, 1);
    Build(site);
    Build(site);
    unsetenv("KIVO_NODE_CACHE_KIB");
    unsetenv("KIVO_TEST_SEED");
    std::vector<std::string> files;
    for (const char* name : {"/KIVO.NDX", "/KIVO.DAT", "/KIVO.PTH"}) {
      files.push_back(testkit::ReadFile(site.db() + name));
    }
    EXPECT_FALSE(testkit::Exists(site.db() + "/KIVO.NDX.JNL"));
    if (first.empty()) {
      first = files;
      ASSERT_GT(first[0].size(), 20u * 810) << "an index of some levels";
      continue;
    }
    for (size_t i = 0; i < files.size(); ++i) EXPECT_TRUE(files[i] == first[i]) << "file " << i;
  }
}

// The database fills up in the middle of an archive: its members before that
// point keep their records and keys, the rest of the archive adds nothing.
TEST(SameBytes, ADatabaseFullMidArchiveKeepsTheMembersBeforeIt) {
  e2e::Installation site;
  std::string folder = site.path("area/dl1");
  testkit::MakeDirs(folder);
  testkit::WriteFile(folder + "/TWO.ZIP",
                     rawzip::Stored({{"ONE.TXT", "first"}, {"TWO.TXT", "second"}}));
  testkit::WriteFile(site.path("paths.lst"), folder + "/\r\n");
  site.WriteStandardConfig(site.path("paths.lst"));
  std::string label = folder + "/TWO.ZIP";
  std::string paths = site.db() + "/KIVO.PTH";
  testkit::WriteFile(paths, "");
  // Room for one more label.
  ASSERT_EQ(truncate(paths.c_str(), INT32_MAX - 1 - static_cast<off_t>(label.size())), 0);
  testkit::RunResult run = site.Run("KIVODB15");
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("Database full: " + paths), std::string::npos) << run.err;
  EXPECT_EQ(testkit::FileSize(site.db() + "/KIVO.DAT"), 38);
  EXPECT_EQ(testkit::FileSize(paths), INT32_MAX - 1);
  auto keys = e2e::IndexKeys(site.db() + "/KIVO.NDX");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].first.substr(0, 8), CrcHex(rawzip::Crc32("first")));
  EXPECT_EQ(keys[0].second, 1);
}

}  // namespace
