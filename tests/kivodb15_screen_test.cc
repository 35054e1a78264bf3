// The builder on a real terminal (tmux, 80x25): its window, F1 and F10; and
// its peak memory, which must not grow with the number of archives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "e2ekit.h"
#include "rawzip.h"

namespace {

using e2e::Installation;

// A file area of count archives of members members each, every member with
// content of its own (so every CRC differs, as in a real file area).
void MakeManyArchives(const Installation& site, int count, int members) {
  std::string dl = site.path("area/dl1");
  testkit::MakeDirs(dl);
  for (int i = 0; i < count; ++i) {
    std::vector<rawzip::Member> files;
    for (int m = 0; m < members; ++m) {
      files.push_back({"F" + std::to_string(m) + ".TXT",
                       "archive " + std::to_string(i) + " member " + std::to_string(m)});
    }
    testkit::WriteFile(dl + "/Z" + std::to_string(i) + ".ZIP", rawzip::Stored(files));
  }
  testkit::WriteFile(site.path("paths.lst"), dl + "/\r\n");
  site.WriteStandardConfig(site.path("paths.lst"));
}

std::string Row(const std::string& screen, int row) {
  std::istringstream in(screen);
  std::string line;
  for (int r = 1; r <= row && std::getline(in, line); ++r) {
  }
  return line;
}

TEST(BuilderTerminal, DrawsItsWindowAndLeavesTheTerminalSane) {
  Installation site;
  MakeManyArchives(site, 3, 2);
  e2e::TmuxSession tmux(site.bin() + "/KIVODB15; stty -a > " + site.path("stty.txt"), site.work());
  ASSERT_TRUE(tmux.WaitEnded());
  std::string screen = tmux.Capture();
  // The title from the frame's second column.
  EXPECT_EQ(Row(screen, 1).find("┌[ZIP Duplicate DB Build 1.51]─"), 0u) << screen;
  EXPECT_EQ(Row(screen, 11).substr(0, 3), "└");
  // Column 6: after the frame's "│" (3 bytes of UTF-8) and four blanks.
  EXPECT_EQ(Row(screen, 5).find("Press  F10  to abort processing"), 7u);
  EXPECT_NE(screen.find("KVX Build Status"), std::string::npos);
  EXPECT_NE(screen.find("Finish:"), std::string::npos);
  // Yellow (bright brown) on blue for the frame, bright white for the title.
  std::string colours = tmux.Capture(true);
  EXPECT_EQ(colours.find("\x1b[93m\x1b[44m┌[\x1b[97mZIP Duplicate DB Build 1.51\x1b[93m]"), 0u)
      << colours;
  std::string stty = testkit::ReadFile(site.path("stty.txt"));
  EXPECT_NE(stty.find(" icanon"), std::string::npos) << stty;
  EXPECT_NE(stty.find(" echo"), std::string::npos) << stty;
}

TEST(BuilderTerminal, F1ShowsTheStatusWindowAndTheBuildGoesOn) {
  Installation site;
  MakeManyArchives(site, 20000, 20);
  e2e::TmuxSession tmux(site.bin() + "/KIVODB15", site.work());
  ASSERT_TRUE(tmux.WaitFor("Processing:"));
  tmux.SendKeys("F1");
  ASSERT_TRUE(tmux.WaitFor("KVX Build Status"));
  std::string during = tmux.Capture();
  EXPECT_EQ(during.find("Finish:"), std::string::npos) << "the build went on";
  ASSERT_TRUE(tmux.WaitEnded(300));
  EXPECT_NE(tmux.Capture().find("Finish:"), std::string::npos);
  EXPECT_EQ(e2e::ReadRecords(site.db()).size(), 20000u * 20);
}

TEST(BuilderTerminal, F10AbandonsTheBuildAndDeletesTheDatabase) {
  Installation site;
  MakeManyArchives(site, 20000, 20);
  e2e::TmuxSession tmux(site.bin() + "/KIVODB15", site.work());
  ASSERT_TRUE(tmux.WaitFor("Processing:"));
  tmux.SendKeys("F10");
  ASSERT_TRUE(tmux.WaitEnded(120));
  std::string screen = tmux.Capture();
  EXPECT_NE(screen.find("KVX Build Status"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Finish:"), std::string::npos);
  for (const char* name : {"KIVO.NDX", "KIVO.DAT", "KIVO.PTH"}) {
    EXPECT_FALSE(testkit::Exists(site.db() + "/" + name)) << name;
  }
}

// Ctrl-Z from an interactive shell: the shell gets its normal terminal while
// the builder is stopped; after fg the picture is drawn again and F10 works.
TEST(BuilderTerminal, CtrlZStopsAndFgResumesInRawMode) {
  Installation site;
  MakeManyArchives(site, 20000, 10);
  std::string session = "kivoz" + std::to_string(getpid());
  auto tmux = [&](std::vector<std::string> args) {
    return testkit::Run("/usr/bin/tmux", args, "/").out;
  };
  auto capture = [&] { return tmux({"capture-pane", "-p", "-t", session}); };
  auto wait_for = [&](const std::string& text) {
    for (int i = 0; i < 200; ++i) {
      if (capture().find(text) != std::string::npos) return true;
      usleep(50000);
    }
    return false;
  };
  tmux({"new-session", "-d", "-s", session, "-x", "80", "-y", "25", "-c", site.work(),
        "bash --norc -i"});
  tmux({"send-keys", "-t", session, site.bin() + "/KIVODB15", "Enter"});
  ASSERT_TRUE(wait_for("Processing:"));
  tmux({"send-keys", "-t", session, "C-z"});
  ASSERT_TRUE(wait_for("Stopped"));
  tmux(
      {"send-keys", "-t", session, "stty -a | grep -o -- .icanon > " + site.path("mode"), "Enter"});
  for (int i = 0; i < 100 && testkit::ReadFile(site.path("mode")).empty(); ++i) usleep(50000);
  EXPECT_EQ(testkit::ReadFile(site.path("mode")), " icanon\n") << "the shell's normal mode";
  tmux({"send-keys", "-t", session, "clear; fg", "Enter"});
  ASSERT_TRUE(wait_for("ZIP Duplicate DB Build 1.51")) << "the picture is drawn again";
  tmux({"send-keys", "-t", session, "F10"});
  EXPECT_TRUE(wait_for("Finish:")) << capture();
  tmux({"kill-session", "-t", session});
  EXPECT_FALSE(testkit::Exists(site.db() + "/KIVO.NDX")) << "F10 was read as F10 again";
}

long PeakKilobytes(const Installation& site) {
  testkit::RunResult run =
      testkit::Run("/usr/bin/time", {"-v", site.bin() + "/KIVODB15"}, site.work(), "", 600);
  EXPECT_EQ(run.status, 0) << run.err;
  size_t at = run.err.find("Maximum resident set size (kbytes):");
  EXPECT_NE(at, std::string::npos) << run.err;
  return std::stol(run.err.substr(at + 36));
}

TEST(BuilderMemory, PeakMemoryDoesNotGrowWithTheArea) {
  if (!testkit::Exists("/usr/bin/time")) GTEST_SKIP() << "GNU time is not installed";
#if defined(__SANITIZE_ADDRESS__) || defined(__has_feature)
#if defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
  GTEST_SKIP() << "the sanitizers' shadow memory is not the builder's";
#endif
#endif
  Installation small, large;
  MakeManyArchives(small, 10, 5);
  MakeManyArchives(large, 10000, 5);
  long small_peak = PeakKilobytes(small);
  long large_peak = PeakKilobytes(large);
  std::printf("peak resident memory: 10 archives %ld KiB, 10,000 archives %ld KiB\n", small_peak,
              large_peak);
  // The builder keeps up to 2 MiB of index nodes in memory (3 MiB with their
  // bookkeeping), which a large area fills; past that nothing may grow.
  constexpr long kIndexReadCacheKiB = 3 * 1024;
  EXPECT_LT(large_peak - small_peak, 1024 + kIndexReadCacheKiB)
      << small_peak << " KiB vs " << large_peak << " KiB";
}

}  // namespace
