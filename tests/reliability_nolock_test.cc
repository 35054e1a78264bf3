// A file system that cannot lock (some network mounts answer ENOLCK): the
// sharing modes go ahead unenforced as before, but no writer may write the
// database without its writer lock, since two of them would overwrite each
// other's nodes unseen. The tester still gives its verdict and records
// nothing; the builder stops with 1.
#include <gtest/gtest.h>

#include "kivofc15_kit.h"

namespace {

using fc::Site;

testkit::RunResult RunWithoutLocks(const Site& site, const std::string& program,
                                   const std::vector<std::string>& args) {
  std::vector<std::string> env_args = {std::string("LD_PRELOAD=") + KIVO_NOLOCK_SHIM,
                                       site.bin() + "/" + program};
  env_args.insert(env_args.end(), args.begin(), args.end());
  return testkit::Run("/usr/bin/env", env_args, site.work());
}

TEST(NoLocks, TheTesterGivesItsVerdictAndRecordsNothing) {
  Site site;
  site.Configure("51");
  site.BuildDatabase({{"OLD.ZIP", {{"OLD.TXT", "old"}}}});
  site.Upload("UP.ZIP", {{"COPY.TXT", "old"}, {"NEW.TXT", "new"}});
  const size_t records = e2e::ReadRecords(site.db()).size();
  testkit::RunResult run = RunWithoutLocks(site, "KIVOFC15", {"UP.ZIP", "UPLOAD"});
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_EQ(run.err,
            "KIVOFC15: The file system cannot lock the database for one writer, the upload is "
            "not recorded: " +
                site.db() + "/KIVO.NDX\n");
  EXPECT_NE(site.Report().find(" Upload Accepted"), std::string::npos);
  EXPECT_EQ(e2e::ReadRecords(site.db()).size(), records);
}

TEST(NoLocks, TheBuilderStops) {
  Site site;
  site.Configure("51");
  site.BuildDatabase({{"OLD.ZIP", {{"OLD.TXT", "old"}}}});
  const size_t records = e2e::ReadRecords(site.db()).size();
  testkit::RunResult run = RunWithoutLocks(site, "KIVODB15", {});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.err, "KIVODB15: The file system cannot lock the database for one writer: " +
                         site.db() + "/KIVO.NDX\n");
  EXPECT_EQ(e2e::ReadRecords(site.db()).size(), records);
}

}  // namespace
