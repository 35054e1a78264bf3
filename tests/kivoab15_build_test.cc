// The advert builder end to end: keys of data 0 in KIVO-BBA.NDX from a real
// archive, runs that add to the index, the command-line refusals that come
// before any window or configuration, and F10 on a real terminal, which ends
// the run and deletes nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "dosserv.h"
#include "e2ekit.h"
#include "index.h"

namespace {

using e2e::ChildHolding;
using e2e::IndexKeys;
using e2e::Installation;

// CRC-32 of "123456789" and of "hello".
const char kCrcDigits[] = "CBF43926";
const char kCrcHello[] = "3610A686";

// How many keys of each CRC text; every key must carry data 0 and a suffix of
// four digits.
std::map<std::string, int> KeysPerCrc(const std::string& index_path) {
  std::map<std::string, int> per_crc;
  for (const auto& [key, data] : IndexKeys(index_path)) {
    EXPECT_EQ(data, 0) << key;
    EXPECT_EQ(key.find_first_not_of("0123456789", 8), std::string::npos) << key;
    per_crc[key.substr(0, 8)] += 1;
  }
  return per_crc;
}

std::string AdvertIndex(const Installation& site) { return site.db() + "/KIVO-BBA.NDX"; }

// The advert builder reads two configuration lines only.
void WriteTwoLineConfig(const Installation& site) { site.WriteConfig({"unused", site.db()}); }

void MakeAdvertArchive(const std::string& path) {
  e2e::MakeZip(path, {{"DOCS/", ""}, {"A.TXT", "123456789"}, {"B.TXT", "hello"}});
}

bool HasLineStarting(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.rfind(text, 0) == 0; });
}

// Row 9 from column 5 (the frame's "│" in column 1 takes three bytes).
std::string FilesInZipRow(const std::vector<std::string>& screen) {
  return screen.size() >= 9 && screen[8].size() > 6 ? screen[8].substr(6) : "";
}

TEST(AdvertBuild, AddsOneKeyOfDataZeroPerFileMember) {
  Installation site;
  WriteTwoLineConfig(site);
  MakeAdvertArchive(site.work() + "/ads.zip");
  // The first word names the archive, upper-cased; the second is ignored.
  testkit::RunResult run = site.Run("KIVOAB15", {"ads.zip", "extra"});
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::string> screen = e2e::ScreenLinesOf(run.out);
  ASSERT_EQ(screen.size(), 25u) << run.out;
  EXPECT_NE(screen[0].find("BBS AD DB Build 1.51"), std::string::npos);
  EXPECT_EQ(screen[7].find("Processing: ADS.ZIP"), 6u) << screen[7];
  EXPECT_EQ(FilesInZipRow(screen).rfind(" 3  Files in ZIP", 0), 0u) << screen[8];
  EXPECT_NE(run.out.find("ZIPS: 1"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Members: 3"), std::string::npos);
  EXPECT_NE(run.out.find("PDupes: 0"), std::string::npos);
  EXPECT_NE(run.out.find("Finish:"), std::string::npos);
  EXPECT_EQ(KeysPerCrc(AdvertIndex(site)),
            (std::map<std::string, int>{{kCrcDigits, 1}, {kCrcHello, 1}}));

  // The index only grows: the same archive again stores every member twice.
  run = site.Run("KIVOAB15", {"ADS.ZIP"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(KeysPerCrc(AdvertIndex(site)),
            (std::map<std::string, int>{{kCrcDigits, 2}, {kCrcHello, 2}}));
  EXPECT_FALSE(testkit::Exists(site.db() + "/KIVO.DAT"));
  EXPECT_FALSE(testkit::Exists(site.db() + "/KIVO.PTH"));
}

TEST(AdvertBuild, ReadsEveryMemberPastTheOld801) {
  Installation site;
  WriteTwoLineConfig(site);
  std::vector<std::pair<std::string, std::string>> members;
  for (int m = 0; m < 900; ++m) {
    members.push_back({"AD" + std::to_string(m) + ".TXT", "advert " + std::to_string(m)});
  }
  e2e::MakeZip(site.work() + "/BIG.ZIP", members);
  testkit::RunResult run = site.Run("KIVOAB15", {"BIG.ZIP"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(FilesInZipRow(e2e::ScreenLinesOf(run.out)).rfind(" 900  Files in ZIP", 0), 0u);
  EXPECT_NE(run.out.find("Members: 900"), std::string::npos);
  EXPECT_EQ(IndexKeys(AdvertIndex(site)).size(), 900u);
}

TEST(AdvertBuild, FileThatIsNoZipAddsNothingButMakesTheIndex) {
  Installation site;
  WriteTwoLineConfig(site);
  testkit::WriteFile(site.work() + "/NOTZIP.ZIP", "just some text, no archive at all\r\n");
  testkit::RunResult run = site.Run("KIVOAB15", {"NOTZIP.ZIP"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(FilesInZipRow(e2e::ScreenLinesOf(run.out)).rfind(" 0  Files in ZIP", 0), 0u);
  ASSERT_TRUE(testkit::Exists(AdvertIndex(site)));
  EXPECT_TRUE(IndexKeys(AdvertIndex(site)).empty());
}

// Before any window and before KIVO.CFG is looked for (none is written here).
TEST(AdvertBuild, CommandLineRefusals) {
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> lines;
  } cases[] = {
      {"no argument",
       {},
       {"The name of the ZIP file containing the BBS Ads must be supplied",
        "on the command line."}},
      {"only blanks",
       {"   "},
       {"The name of the ZIP file containing the BBS Ads must be supplied",
        "on the command line."}},
      {"an archive that does not exist", {"MISSING.ZIP"}, {"Specified AD ZIP file not found"}},
      {"a directory", {"SUBDIR"}, {"Specified AD ZIP file not found"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    Installation site;
    testkit::MakeDirs(site.work() + "/SUBDIR");
    testkit::RunResult run = site.Run("KIVOAB15", test.args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    std::vector<std::string> screen = e2e::ScreenLinesOf(run.out);
    auto first = std::find(screen.begin(), screen.end(), test.lines[0]);
    ASSERT_NE(first, screen.end()) << run.out;
    EXPECT_TRUE(std::equal(test.lines.begin(), test.lines.end(), first)) << run.out;
    EXPECT_EQ(run.out.find("BBS AD DB Build"), std::string::npos) << "no window";
    EXPECT_EQ(run.out.find("not found!!!"), std::string::npos) << "no configuration";
  }
}

TEST(AdvertBuild, MissingConfigurationEndsAfterTheWindow) {
  Installation site;
  MakeAdvertArchive(site.work() + "/ADS.ZIP");
  testkit::RunResult run = site.Run("KIVOAB15", {"ADS.ZIP"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.err, "KIVOAB15: File not found: " + site.bin() + "/KIVO.CFG\n");
  std::vector<std::string> screen = e2e::ScreenLinesOf(run.out);
  // At the cursor, which "Initializing" left at the start of row 7.
  EXPECT_TRUE(HasLineStarting(screen, site.bin() + "/KIVO.CFG not found!!!")) << run.out;
  EXPECT_NE(run.out.find("BBS AD DB Build 1.51"), std::string::npos);
  EXPECT_EQ(run.out.find("KVX Build Status"), std::string::npos);
}

TEST(AdvertBuild, IndexThatCannotBeCreatedShowsTheFailureWindowAndEnds) {
  Installation site;
  site.WriteConfig({"unused", site.path("no/such/folder")});
  MakeAdvertArchive(site.work() + "/ADS.ZIP");
  testkit::RunResult run = site.Run("KIVOAB15", {"ADS.ZIP"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.err, "KIVOAB15: Cannot open or Create: " + site.path("no/such/folder") +
                         "/KIVO-BBA.NDX (No such file or directory)\n");
  EXPECT_NE(run.out.find("Cannot open or Create"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Please contact Halvek"), std::string::npos);
  EXPECT_NE(run.out.find("Finish:"), std::string::npos) << "the ordinary end follows";
  EXPECT_NE(run.out.find("ZIPS: 0"), std::string::npos) << "the archive was never read";
}

// ---------------------------------------------------------------------------
// On a real terminal.

// Another writer holds the advert index: the builder waits at the start of its
// indexing phase, F10 is typed meanwhile, and once the writer is gone the run
// ends at its first look at the keys, before any insert.
TEST(AdvertBuildTerminal, F10EndsTheRunAndKeepsTheIndex) {
  Installation site;
  WriteTwoLineConfig(site);
  MakeAdvertArchive(site.work() + "/ADS.ZIP");
  ASSERT_EQ(site.Run("KIVOAB15", {"ADS.ZIP"}).status, 0);
  auto before = IndexKeys(AdvertIndex(site));
  ASSERT_EQ(before.size(), 2u);

  std::string index = AdvertIndex(site);
  ChildHolding writer([&] {
    DosHandle handle = kNoHandle;
    return DosOpen(index, DosAccess::kReadWrite, DosShare::kDenyNone, handle) == 0 &&
           DosLockWriter(handle, 5) == 0;
  });
  ASSERT_TRUE(writer.held());
  e2e::TmuxSession tmux(site.bin() + "/KIVOAB15 ADS.ZIP", site.work());
  ASSERT_TRUE(tmux.WaitFor("Indexing")) << tmux.Capture();
  tmux.SendKeys("F10");
  usleep(500000);
  EXPECT_FALSE(tmux.Ended()) << "the builder waits for the other writer";
  writer.Release();
  ASSERT_TRUE(tmux.WaitEnded(30));
  std::string screen = tmux.Capture();
  EXPECT_NE(screen.find("KVX Build Status"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Finish:"), std::string::npos) << screen;
  EXPECT_NE(screen.find("ZIPS: 1"), std::string::npos) << screen;
  EXPECT_EQ(IndexKeys(index), before);
}

}  // namespace
