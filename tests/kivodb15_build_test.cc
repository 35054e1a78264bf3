// The builder over real file areas: records, labels, keys, nested archives,
// repeated builds, many members with one CRC, and hostile member names.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "e2ekit.h"

namespace {

using e2e::Installation;
using e2e::Record;

// Writes the path list of these download folders (created) and KIVO.CFG.
void ConfigureArea(const Installation& site, const std::vector<std::string>& folders) {
  // A label is the folder as listed with the archive name put straight after it, which is why the
  // tests expect folder, slash, name.
  std::string list;
  for (const auto& folder : folders) {
    testkit::MakeDirs(folder);
    list += folder + "/\r\n";
  }
  testkit::WriteFile(site.path("paths.lst"), list);
  site.WriteStandardConfig(site.path("paths.lst"));
}

// Three folders, a dozen archives: one nests a ZIP under a directory path, one
// is written through a pipe (data descriptors), one holds a directory member.
void MakeArea(const Installation& site) {
  std::string dl1 = site.path("area/dl1"), dl2 = site.path("area/dl2"), dl3 = site.path("area/dl3");
  ConfigureArea(site, {dl1, dl2, dl3});
  // INNER.ZIP lies outside the three listed folders, so its members can reach the database through
  // PACK.ZIP alone; this copy also serves Crc() later.
  e2e::MakeZip(site.path("INNER.ZIP"), {{"INNER1.TXT", "inner one"}, {"INNER2.TXT", "inner two"}});
  e2e::MakeZip(
      dl1 + "/PACK.ZIP",
      {{"PACK.TXT", "pack"}, {"SUB/DIR/INNER.ZIP", testkit::ReadFile(site.path("INNER.ZIP"))}});
  e2e::MakeZip(dl1 + "/PIPED.ZIP",
               {{"P1.TXT", "piped one"}, {"P2.TXT", "piped two"}, {"P3.TXT", "piped three"}},
               /*through_pipe=*/true);
  // DOCS/READ.ME has exactly the 12 characters of a record's name and is expected back with its
  // folder, while SUB/DIR/INNER.ZIP, being longer, comes back as INNER.ZIP.
  e2e::MakeZip(dl1 + "/DIRS.ZIP", {{"DOCS/", ""}, {"DOCS/READ.ME", "read me"}});
  for (int i = 0; i < 3; ++i) {
    e2e::MakeZip(dl2 + "/A" + std::to_string(i) + ".ZIP",
                 {{"COMMON.TXT", "shared by many"},
                  {"OWN" + std::to_string(i) + ".TXT", "own " + std::to_string(i)}});
  }
  for (int i = 0; i < 6; ++i) {
    e2e::MakeZip(dl3 + "/B" + std::to_string(i) + ".ZIP",
                 {{"B" + std::to_string(i) + ".TXT", "b " + std::to_string(i)}, {"EMPTY.TXT", ""}});
  }
}

// Asks unzip instead of the builder, so the expected CRC comes from an independent reader of the
// archive's central directory. The result has the records' form: eight upper-case hexadecimal
// digits.
std::string Crc(const Installation& site, const std::string& archive, const std::string& member) {
  testkit::RunResult listed = testkit::Run("/usr/bin/unzip", {"-Z", "-v", archive, member}, "");
  size_t at = listed.out.find("32-bit CRC value (hex):");
  EXPECT_NE(at, std::string::npos) << listed.out;
  std::string hex = listed.out.substr(at + 23);
  hex = hex.substr(hex.find_first_not_of(' '), 8);
  for (char& c : hex) c = static_cast<char>(toupper(c));
  (void)site;
  return hex;
}

// Shows that keys and records match one to one: equal counts, a valid record number behind each
// key, the record's CRC at the key's start, and no record number used twice.
void ExpectSoundDatabase(const Installation& site) {
  testkit::RunResult check = site.Run("KIVOIX15", {"CHECK", site.db() + "/KIVO.NDX"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  std::vector<Record> records = e2e::ReadRecords(site.db());
  auto keys = e2e::ListIndex(site, site.db() + "/KIVO.NDX");
  EXPECT_EQ(keys.size(), records.size());
  std::set<long> numbers;
  for (const auto& [key, data] : keys) {
    // Record numbers start at 1. These two checks must end the function on failure, since data - 1
    // is used as a subscript right after.
    ASSERT_GE(data, 1);
    ASSERT_LE(data, static_cast<long>(records.size()));
    EXPECT_EQ(key.substr(0, 8), records[static_cast<size_t>(data - 1)].crc) << key;
    EXPECT_EQ(key.find_first_not_of("0123456789", 8), std::string::npos) << key;
    numbers.insert(data);
  }
  // The set drops repeats: five keys of which two name one record would leave four numbers here.
  EXPECT_EQ(numbers.size(), records.size()) << "every record has exactly one key";
  // Zero is the CRC of empty content, so such a record would mean that an empty file or a
  // directory got in.
  for (const Record& r : records) EXPECT_NE(r.crc, "00000000");
}

TEST(BuilderArea, IndexesEveryMemberWithItsArchive) {
  Installation site;
  MakeArea(site);
  testkit::RunResult run = site.Run("KIVODB15");
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  ExpectSoundDatabase(site);
  EXPECT_FALSE(testkit::Exists(site.work() + "/KIVO.TMP"));

  std::map<std::string, Record> by_name;
  // A later record of the same name replaces an earlier one, so the map serves for names that
  // occur once in the area, not for COMMON.TXT.
  for (const Record& r : e2e::ReadRecords(site.db())) by_name[r.name] = r;
  std::string dl1 = site.path("area/dl1/");
  // 2 + 2 nested + 3 piped + 1 (directory skipped) + 3 x 2 + 6 (empty files skipped).
  EXPECT_EQ(e2e::ReadRecords(site.db()).size(), 2u + 2 + 3 + 1 + 6 + 6);
  EXPECT_EQ(by_name["INNER.ZIP   "].label, dl1 + "PACK.ZIP");
  EXPECT_EQ(by_name["INNER1.TXT  "].label, "(INNER.ZIP) " + dl1 + "PACK.ZIP");
  EXPECT_EQ(by_name["INNER2.TXT  "].crc, Crc(site, site.path("INNER.ZIP"), "INNER2.TXT"));
  EXPECT_EQ(by_name["DOCS/READ.ME"].label, dl1 + "DIRS.ZIP");
  // Local headers written through a pipe hold no CRC; the builder must find it elsewhere in the
  // archive for these three to match.
  for (const char* piped : {"P1.TXT      ", "P2.TXT      ", "P3.TXT      "}) {
    std::string member = std::string(piped).substr(0, 6);
    EXPECT_EQ(by_name[piped].crc, Crc(site, dl1 + "PIPED.ZIP", member)) << member;
  }
}

TEST(BuilderArea, ASecondBuildStoresEveryMemberAgainUnderAnotherKey) {
  Installation site;
  MakeArea(site);
  ASSERT_EQ(site.Run("KIVODB15").status, 0);
  // The first build makes 20 records; the second must append 20 more instead of replacing them.
  size_t once = e2e::ReadRecords(site.db()).size();
  ASSERT_EQ(site.Run("KIVODB15").status, 0);
  ExpectSoundDatabase(site);
  EXPECT_EQ(e2e::ReadRecords(site.db()).size(), 2 * once);
  std::map<std::string, int> per_crc;
  std::set<std::string> keys;
  for (const auto& [key, data] : e2e::ListIndex(site, site.db() + "/KIVO.NDX")) {
    per_crc[key.substr(0, 8)]++;
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 2 * once);
  // Both builds saw the same members, so a CRC's keys come in pairs: COMMON.TXT has three after
  // the first build and six after the second.
  for (const auto& [crc, count] : per_crc) EXPECT_EQ(count % 2, 0) << crc;
}

TEST(BuilderArea, FifteenHundredCopiesOfOneFileAreAllIndexed) {
  Installation site;
  std::string dl = site.path("area/dl1");
  ConfigureArea(site, {dl});
  e2e::MakeZip(site.path("ONE.ZIP"), {{"BBS.AD", "Call our board!"}});
  for (int i = 0; i < 1500; ++i) {
    std::filesystem::copy_file(site.path("ONE.ZIP"), dl + "/C" + std::to_string(i) + ".ZIP");
  }
  testkit::RunResult run = site.Run("KIVODB15", {}, "", "", 300);
  ASSERT_EQ(run.status, 0) << run.err;
  ExpectSoundDatabase(site);
  auto keys = e2e::ListIndex(site, site.db() + "/KIVO.NDX");
  ASSERT_EQ(keys.size(), 1500u);
  int above_1000 = 0;
  for (const auto& [key, data] : keys) above_1000 += std::stoi(key.substr(8)) > 1000 ? 1 : 0;
  // Suffixes 0 to 1499 put 1001 to 1499 above 1000, which is 499; counting from 1 would give 500.
  EXPECT_EQ(above_1000, 499);
}

TEST(BuilderArea, ShellCharactersInANestedNameRunNothing) {
  Installation site;
  std::string dl = site.path("area/dl1");
  ConfigureArea(site, {dl});
  e2e::MakeZip(site.path("X.ZIP"), {{"X.TXT", "x"}});
  // Both names end in .ZIP, so the builder opens them as nested archives; a shell given such a
  // name would run touch and leave a file.
  e2e::MakeZip(dl + "/EVIL.ZIP", {{"A;touch PWNED;.ZIP", testkit::ReadFile(site.path("X.ZIP"))},
                                  {"$(touch PWNED2).ZIP", testkit::ReadFile(site.path("X.ZIP"))}});
  testkit::RunResult run = site.Run("KIVODB15");
  ASSERT_EQ(run.status, 0) << run.err;
  // touch writes to the current folder of whatever ran it, so several places where a program might
  // have stood are searched.
  for (const std::string& where : {site.work(), site.bin(), dl, site.root()}) {
    EXPECT_FALSE(testkit::Exists(where + "/PWNED")) << where;
    EXPECT_FALSE(testkit::Exists(where + "/PWNED2")) << where;
  }
  EXPECT_FALSE(testkit::Exists(site.work() + "/KIVO.TMP"));
  // The inner archives were still read, under their own odd names.
  std::set<std::string> labels;
  for (const Record& r : e2e::ReadRecords(site.db())) labels.insert(r.label);
  EXPECT_TRUE(labels.count("(A;touch PWNED;.ZIP) " + dl + "/EVIL.ZIP")) << run.out;
}

// The builder extracts nested archives into memory: it makes no KIVO.TMP, and
// one that stands in its folder (an upload tester's, or left over) is none
// of its business.
TEST(BuilderArea, NestedArchivesNeedNoTemporaryFolder) {
  Installation site;
  std::string dl = site.path("area/dl1");
  ConfigureArea(site, {dl});
  e2e::MakeZip(site.path("X.ZIP"), {{"X.TXT", "x"}});
  e2e::MakeZip(dl + "/OUTER.ZIP", {{"INNER.ZIP", testkit::ReadFile(site.path("X.ZIP"))}});
  testkit::MakeDirs(site.work() + "/KIVO.TMP");
  // The file inside gives away a build that empties, replaces or deletes the folder.
  testkit::WriteFile(site.work() + "/KIVO.TMP/LEFT.OVR", "left over");
  testkit::RunResult run = site.Run("KIVODB15");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.find("Could not delete KIVO.TMP"), std::string::npos) << run.out;
  EXPECT_EQ(testkit::ReadFile(site.work() + "/KIVO.TMP/LEFT.OVR"), "left over");
  // With the folder gone, a second build shows the other half: none is created either.
  std::filesystem::remove_all(site.work() + "/KIVO.TMP");
  ASSERT_EQ(site.Run("KIVODB15").status, 0);
  EXPECT_FALSE(testkit::Exists(site.work() + "/KIVO.TMP"));
  std::set<std::string> labels;
  for (const Record& r : e2e::ReadRecords(site.db())) labels.insert(r.label);
  EXPECT_TRUE(labels.count("(INNER.ZIP) " + dl + "/OUTER.ZIP")) << run.out;
}

}  // namespace
