// A database whose path file has grown to the 2 GiB that a record's signed 32-bit
// path position can name: both programs that record members stop with the same
// report, "Database full" naming the path file, and add nothing to the database.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

#include "kivofc15_kit.h"

namespace {

using fc::Site;

// Makes the path file as long as a position can reach (sparse: it takes no disk).
void FillPathFile(const Site& site) {
  std::string paths = site.db() + "/KIVO.PTH";
  if (!testkit::Exists(paths)) testkit::WriteFile(paths, "");
  ASSERT_EQ(truncate(paths.c_str(), INT32_MAX), 0);
}

void ExpectDatabaseFull(const Site& site, const testkit::RunResult& run, const std::string& program,
                        int64_t records_before) {
  EXPECT_EQ(run.status, 1) << run.err << run.out;
  EXPECT_NE(run.err.find(program + ": Database full: " + site.db() + "/KIVO.PTH"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(testkit::FileSize(site.db() + "/KIVO.DAT"), records_before) << program;
  EXPECT_EQ(testkit::FileSize(site.db() + "/KIVO.PTH"), INT32_MAX) << program;
}

TEST(DatabaseFull, TheBuilderNamesThePathFile) {
  Site site;
  site.Configure();
  testkit::MakeDirs(site.db());
  FillPathFile(site);
  e2e::MakeZip(site.area() + "/NEW.ZIP", {{"NEW.TXT", "new"}});
  ExpectDatabaseFull(site, site.Run("KIVODB15"), "KIVODB15", 0);
}

TEST(DatabaseFull, TheUploadTesterNamesThePathFile) {
  Site site;
  site.Configure();
  site.BuildDatabase({{"OLD.ZIP", {{"OLD.TXT", "old"}}}});
  int64_t records = testkit::FileSize(site.db() + "/KIVO.DAT");
  FillPathFile(site);
  site.Upload("UP.ZIP", {{"NEW.TXT", "new"}});
  ExpectDatabaseFull(site, site.Test("UP.ZIP"), "KIVOFC15", records);
}

}  // namespace
