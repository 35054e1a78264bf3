// The upload tester given an upload whose path holds blanks as one argument:
// it is tested like any other upload, not passed untested.
#include <gtest/gtest.h>

#include "kivofc15_kit.h"

namespace {

using fc::Site;

std::string UpperAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

TEST(TesterPathWithBlanks, IsTestedLikeAnyOther) {
  Site site;
  site.Configure("51", "Y");
  site.BuildDatabase({{"OLD.ZIP", {{"OLD.TXT", "old text"}}}});
  const std::string folder = site.path("up loads; $(x)");
  testkit::MakeDirs(folder);
  e2e::MakeZip(folder + "/NEW ONE.ZIP", {{"OLD.TXT", "old text"}, {"NEW.TXT", "new"}});

  testkit::RunResult run = site.Run("KIVOFC15", {folder + "/NEW ONE.ZIP", "upload"});
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  EXPECT_EQ(site.WorkFile("KIVO-DEL.LST"), "OLD.TXT\r\n");
  EXPECT_NE(site.WorkFile("PCBPASS.TXT").find("Upload Accepted"), std::string::npos);
  // The members are recorded under the upload's own path (upper-cased, as the
  // tester reads every name).
  std::vector<e2e::Record> records = e2e::ReadRecords(site.db());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].name, "NEW.TXT     ");
  EXPECT_EQ(records[1].label, UpperAscii(folder) + "/NEW ONE.ZIP");
}

}  // namespace
