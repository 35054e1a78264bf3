// Hostile input to the host adapter: upload paths that a shell would read as
// commands or options, member names that BBS hosts read as codes, and a
// quarantine folder that already holds a file of the upload's name.
#include <gtest/gtest.h>

#include "kivo_host_kit.h"

namespace {

using host::Host;
using host::HostSite;

TEST(HostileInput, UploadPathsAreNamesNotCommands) {
  const std::vector<std::string> names = {
      "-rf.zip", "$(touch PWNED).zip", "a;touch PWNED;.zip", "it's \"quoted\".zip", "--help.zip",
      "- x.zip"};
  for (Host host : {Host::kPlain, Host::kSynchronet, Host::kMaximus}) {
    for (const std::string& name : names) {
      SCOPED_TRACE(std::string(host::HostName(host)) + " " + name);
      HostSite site;
      // 2 of 3 members duplicated: declined, so the path must have been tested.
      e2e::MakeZip(site.uploads() + "/" + name,
                   {{"OLD1.TXT", "old one"}, {"OLD2.TXT", "old two"}, {"N.TXT", "n"}});
      std::vector<std::string> options = {"--log", site.log()};
      if (host != Host::kPlain) options.insert(options.end(), {"--quarantine", site.quarantine()});
      testkit::RunResult run = site.Call(host, options, site.uploads(), name);
      EXPECT_EQ(run.status, host == Host::kPlain ? 3 : 1) << run.err;
      EXPECT_NE(run.out.find("Upload Declined"), std::string::npos) << run.out << run.err;
      EXPECT_EQ(site.LogLines().at(0).at(3), "tester=3");
      EXPECT_FALSE(testkit::Exists(site.work() + "/PWNED"));
      EXPECT_FALSE(testkit::Exists(site.uploads() + "/PWNED"));
    }
  }
}

TEST(HostileInput, MemberNamesReachTheCallerAsPlainText) {
  HostSite site;
  const fc::Members members = {{"@EXEC:x@.TXT", "old one"},
                               {"|07RED.TXT", "old two"},
                               {"100%.TXT", "n"},
                               {"@FIRST@.TXT", "m"}};
  e2e::MakeZip(site.uploads() + "/codes.zip", members);
  testkit::RunResult run =
      site.Call(Host::kPlain, {"--first", "%s|01@PAUSE@"}, site.uploads(), "codes.zip");
  EXPECT_EQ(run.status, 3) << run.err;
  for (const auto& [name, data] : members) {
    EXPECT_NE(run.out.find(name + "\n"), std::string::npos) << run.out;
  }
  // Only the closing line's @FIRST@ is replaced, by the name as it stands.
  EXPECT_NE(run.out.find(" Sorry %s|01@PAUSE@,  Upload Declined. \n"), std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find('\r'), std::string::npos);
}

TEST(HostileInput, AQuarantineNeverOverwrites) {
  for (Host host : {Host::kSynchronet, Host::kWwiv}) {
    SCOPED_TRACE(host::HostName(host));
    HostSite site;
    testkit::WriteFile(site.quarantine() + "/up.zip", "an earlier upload");
    testkit::WriteFile(site.quarantine() + "/up.zip.1", "another");
    e2e::MakeZip(site.uploads() + "/up.zip",
                 {{"OLD1.TXT", "old one"}, {"OLD2.TXT", "old two"}, {"N.TXT", "n"}});
    const std::string before = testkit::ReadFile(site.uploads() + "/up.zip");
    testkit::RunResult run = site.Call(
        host, {"--quarantine", site.quarantine(), "--log", site.log()}, site.uploads(), "up.zip");
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(testkit::ReadFile(site.quarantine() + "/up.zip"), "an earlier upload");
    EXPECT_EQ(testkit::ReadFile(site.quarantine() + "/up.zip.1"), "another");
    EXPECT_EQ(testkit::ReadFile(site.quarantine() + "/up.zip.2"), before);
    EXPECT_EQ(site.LogLines().at(0).at(7), "quarantine=" + site.quarantine() + "/up.zip.2");
  }
}

}  // namespace
