// What a sysop types by mistake: a program that takes no arguments refuses
// any instead of doing its whole job, every program answers -h, --help, -V and
// --version alone, and the builder says which path-list lines and archives
// gave it nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2ekit.h"

namespace {

using e2e::Installation;

// A built database and a report, to see that a refused run leaves them alone.
void BuildSite(const Installation& site) {
  std::string dl = site.path("area/dl1");
  testkit::MakeDirs(dl);
  e2e::MakeZip(dl + "/A.ZIP", {{"A.TXT", "a"}, {"B.TXT", "b"}});
  testkit::WriteFile(site.path("paths.lst"), dl + "/\r\n");
  site.WriteStandardConfig(site.path("paths.lst"));
  ASSERT_EQ(site.Run("KIVODB15").status, 0);
}

std::string Database(const Installation& site) {
  std::string bytes;
  for (const char* name : {"KIVO.NDX", "KIVO.DAT", "KIVO.PTH"})
    bytes += testkit::ReadFile(site.db() + "/" + name) + "|";
  return bytes;
}

TEST(Arguments, AStrayArgumentStopsTheBuilderAndTheReporterBeforeTheirWork) {
  Installation site;
  BuildSite(site);
  const std::string before = Database(site);
  for (const char* program : {"KIVODB15", "KIVODR15"}) {
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"-x"}, {"--update", "now"}, {"/bbs/files"}, {"-h", "-V"}, {""}}) {
      SCOPED_TRACE(std::string(program) + " " + args[0]);
      testkit::RunResult run = site.Run(program, args);
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err.rfind(std::string(program) + ": Takes no arguments", 0), 0u) << run.err;
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(Database(site), before);
      EXPECT_FALSE(testkit::Exists(site.work() + "/KIVO-DUP.LST"));
    }
  }
}

TEST(Arguments, EveryProgramAnswersHelpAndVersionAlone) {
  Installation site;
  for (const char* program : {"KIVODB15", "KIVOFC15", "KIVOAB15", "KIVODR15", "KIVOIX15"}) {
    for (const char* option : {"-h", "--help", "-V", "--version"}) {
      SCOPED_TRACE(std::string(program) + " " + option);
      testkit::RunResult run = site.Run(program, {option});
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.err, "");
      bool version = option[1] == 'V' || option[2] == 'v';
      EXPECT_NE(run.out.find(version ? "1.51" : "Usage:"), std::string::npos) << run.out;
    }
  }
}

// Path-list lines that look like an empty area, and archives that give no
// members: one line each on standard error, counted at the end, and the build
// goes on as before.
TEST(Arguments, TheBuilderNamesWhatGaveItNothing) {
  Installation site;
  std::string dl1 = site.path("area/dl1"), dl2 = site.path("area/dl2");
  testkit::MakeDirs(dl1);
  testkit::MakeDirs(dl2);
  e2e::MakeZip(dl1 + "/GOOD.ZIP", {{"A.TXT", "a"}});
  e2e::MakeZip(dl2 + "/FINE.ZIP", {{"B.TXT", "b"}});
  testkit::WriteFile(dl1 + "/TEXT.ZIP", "not an archive\n");
  testkit::WriteFile(dl1 + "/EMPTY.ZIP", std::string("PK\5\6", 4) + std::string(18, '\0'));
  std::string whole = testkit::ReadFile(dl1 + "/GOOD.ZIP");
  testkit::WriteFile(dl1 + "/CUT.ZIP", whole.substr(0, 20));
  testkit::WriteFile(site.path("paths.lst"),
                     dl1 + "/\r\n" + dl2 + "\r\n" + site.path("area/none") + "/\r\n");
  site.WriteStandardConfig(site.path("paths.lst"));
  testkit::RunResult run = site.Run("KIVODB15");
  EXPECT_EQ(run.status, 0) << run.err;
  struct Line {
    std::string what;
    std::string name;
  } lines[] = {
      {"Not a ZIP archive", dl1 + "/TEXT.ZIP"},
      {"Archive holds no members", dl1 + "/EMPTY.ZIP"},
      {"Damaged archive, not every member indexed", dl1 + "/CUT.ZIP"},
      {"Path list line names a folder without its trailing /", dl2},
      {"Path list line names no folder", site.path("area/none") + "/"},
      {"Warnings in this run", "5"},
  };
  for (const Line& line : lines) {
    EXPECT_NE(run.err.find("KIVODB15: " + line.what + ": " + line.name + "\n"), std::string::npos)
        << line.what << "\n"
        << run.err;
  }
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 6) << run.err;
  // The final screen counts them too, below the status window.
  EXPECT_NE(run.out.find("Warnings: 5 (listed on standard error)"), std::string::npos) << run.out;
  // The archive that was read is indexed as before.
  EXPECT_EQ(e2e::ListIndex(site, site.db() + "/KIVO.NDX").size(), 1u);
}

}  // namespace
