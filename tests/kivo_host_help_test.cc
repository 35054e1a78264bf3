// --help and --version given as a program's only argument: usage or version on
// standard output, exit 0, nothing opened or written, no window drawn (the
// programs here have no KIVO.CFG, which any other start would report).
#include <gtest/gtest.h>

#include <filesystem>

#include "kivo_host_kit.h"

namespace {

TEST(HelpAndVersion, EveryProgramAnswersWithoutOpeningAnything) {
  e2e::Installation site;
  std::filesystem::copy_file(testkit::Bin("kivo-host"), site.bin() + "/kivo-host");
  for (const char* program :
       {"KIVODB15", "KIVOFC15", "KIVOAB15", "KIVODR15", "KIVOIX15", "kivo-host"}) {
    for (const char* option : {"--help", "--version"}) {
      SCOPED_TRACE(std::string(program) + " " + option);
      testkit::RunResult run = site.Run(program, {option});
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.err, "");
      std::string expected = std::string(option) == "--help" ? "Usage: " + std::string(program)
                                                             : std::string(program) + " (KIVO) ";
      EXPECT_EQ(run.out.rfind(expected, 0), 0u) << run.out;
      EXPECT_EQ(run.out.find('\x1b'), std::string::npos);  // no screen drawn
      EXPECT_TRUE(std::filesystem::is_empty(site.work()));
      EXPECT_TRUE(std::filesystem::is_empty(site.db()));
    }
  }
  // Anything more than the option alone is the program's own command line.
  testkit::RunResult tester = site.Run("KIVOFC15", {"--help", "TEST"});
  EXPECT_EQ(tester.out.find("Usage"), std::string::npos);
  EXPECT_NE(tester.out.find("Upload test module 1.51"), std::string::npos);
}

}  // namespace
