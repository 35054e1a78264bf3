// Errors that name their cause: each line on standard error gives the file
// and the host's own reason. The tests run as root, whom permissions do not
// stop, so the refusals come from a shim that fails the opens of one file.
#include <gtest/gtest.h>

#include "kivofc15_kit.h"

namespace {

using fc::Site;

testkit::RunResult RunFailingOpens(const Site& site, const std::string& tail, int error,
                                   const std::string& program,
                                   const std::vector<std::string>& args) {
  std::vector<std::string> env_args = {
      std::string("LD_PRELOAD=") + KIVO_OPENFAIL_SHIM, "KIVO_FAIL_OPEN=" + tail,
      "KIVO_FAIL_ERRNO=" + std::to_string(error), site.bin() + "/" + program};
  env_args.insert(env_args.end(), args.begin(), args.end());
  return testkit::Run("/usr/bin/env", env_args, site.work());
}

TEST(Reasons, EachLineNamesTheFileAndTheHostsReason) {
  Site site;
  site.Configure("50");
  site.BuildDatabase({{"OLD.ZIP", {{"OLD.TXT", "old"}}}});
  site.Upload("UP.ZIP", {{"NEW.TXT", "new"}});
  const std::vector<std::string> upload = {"UP.ZIP", "UPLOAD"};
  struct Case {
    const char* what;
    std::string program;
    std::string tail;  // the file whose opens fail
    int error;
    std::string line;
  } cases[] = {
      {"an unreadable KIVO.CFG", "KIVODB15", "/KIVO.CFG", EACCES,
       "KIVODB15: Access denied: " + site.bin() + "/KIVO.CFG (Permission denied)"},
      {"an index the user may not write", "KIVODB15", "/KIVO.NDX", EACCES,
       "KIVODB15: Cannot open or Create: " + site.db() + "/KIVO.NDX (Permission denied)"},
      {"a read-only database folder", "KIVOFC15", "/KIVO.DAT", EROFS,
       "KIVOFC15: Write-protected disk: " + site.db() + "/KIVO.DAT (Read-only file system)"},
      {"an unwritable report file", "KIVOFC15", "/report.txt", EACCES,
       "KIVOFC15: Access denied: " + site.path("report.txt") + " (Permission denied)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::RunResult run =
        RunFailingOpens(site, c.tail, c.error, c.program,
                        c.program == "KIVOFC15" ? upload : std::vector<std::string>{});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.line + "\n");
  }
  // A missing database folder: which one, and how to make it.
  const std::string folder = site.path("no/such/folder");
  site.WriteConfig({site.path("paths.lst"), folder, "N", "50", site.path("report.txt"), "N"});
  testkit::RunResult run = site.Run("KIVOFC15", upload);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "KIVOFC15: Cannot open or Create: " + folder +
                         "/KIVO.NDX (No such file or directory; the database folder " + folder +
                         " does not exist: make it with mkdir -p " + folder + ")\n");
}

}  // namespace
