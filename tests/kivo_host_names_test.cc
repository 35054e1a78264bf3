// The upload the host names is the file tested, whatever its name: a case twin
// beside it, "*", "?" or "\" in it, runs of blanks that the host's split
// folded, a name of 255 bytes. Each upload here is one the site declines; a
// twin beside it is one the site accepts, so a run that tested the twin, or
// nothing, shows as an accepted upload.
#include <gtest/gtest.h>
#include <strings.h>

#include "kivo_host_kit.h"

namespace {

using host::Host;
using host::HostSite;

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

struct NameCase {
  std::string name;
  std::string twin;  // a clean upload beside it, or empty
};

std::vector<NameCase> NameCases() {
  return {{"game.zip", "GAME.ZIP"},
          {"GAME.ZIP", "game.zip"},
          {"*.zip", "a.zip"},
          {"x?.zip", "xy.zip"},
          {"a\\b.zip", ""},
          {"a  b.zip", "a b.zip"},
          {std::string(251, 'n') + ".zip", ""}};
}

TEST(UploadNames, TheFileTestedIsTheOneTheHostNamed) {
  for (Host host : {Host::kSynchronet, Host::kMystic, Host::kWwiv, Host::kMaximus, Host::kPlain}) {
    for (const NameCase& c : NameCases()) {
      SCOPED_TRACE(std::string(host::HostName(host)) + " " + c.name.substr(0, 20));
      HostSite site;
      const std::string upload = site.uploads() + "/" + c.name;
      const std::string twin = site.uploads() + "/" + c.twin;
      e2e::MakeZip(upload, host::kDeclinedUpload);
      if (!c.twin.empty()) e2e::MakeZip(twin, host::kCleanUpload);
      const std::string before = testkit::ReadFile(upload);
      const std::string twin_before = c.twin.empty() ? "" : testkit::ReadFile(twin);
      testkit::RunResult run = site.Call(host, site.OptionsFor(host), site.uploads(), c.name);

      auto log = site.LogLines();
      ASSERT_EQ(log.size(), 1u) << run.err;
      // Maximus gives the name upper-cased: of two case twins it cannot say
      // which is the upload, so both leave its sight untested.
      bool twins = !c.twin.empty() && strcasecmp(c.twin.c_str(), c.name.c_str()) == 0;
      if (host == Host::kMaximus && twins) {
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(log[0][3], "tester=none");
        EXPECT_EQ(log[0][4], "untested-declined");
        EXPECT_FALSE(testkit::Exists(upload));
        EXPECT_FALSE(testkit::Exists(twin));
        EXPECT_EQ(site.Quarantined().size(), 2u);
        continue;
      }
      EXPECT_EQ(run.status, host::DeclinedStatus(host)) << run.err;
      EXPECT_NE(run.out.find("Upload Declined"), std::string::npos) << run.out << run.err;
      EXPECT_EQ(log[0][2], upload);
      EXPECT_EQ(log[0][3], "tester=3");
      EXPECT_EQ(log[0][4], "declined");
      // The report names the upload's own path (upper-cased, as the tester
      // reads every name), never the work copy; a declined upload is not
      // recorded.
      EXPECT_NE(site.Report().find("\r\n" + Upper(upload) + "\r\n"), std::string::npos)
          << site.Report();
      EXPECT_EQ(e2e::ReadRecords(site.db()).size(), 2u);
      if (host == Host::kWwiv || host == Host::kMaximus) {
        EXPECT_FALSE(testkit::Exists(upload));
        EXPECT_EQ(site.Quarantined(), std::vector<std::string>{c.name});
        EXPECT_EQ(testkit::ReadFile(site.quarantine() + "/" + c.name), before);
      } else {
        EXPECT_EQ(testkit::ReadFile(upload), before);
      }
      if (!c.twin.empty()) {
        EXPECT_EQ(testkit::ReadFile(twin), twin_before);
      }
    }
  }
}

// A host that folds runs of blanks into one: the one entry whose name has runs
// of blanks where the words have one is the upload; where several fit, none
// is tested.
TEST(UploadNames, RunsOfBlanksThatTheHostFoldedAreFoundAgain) {
  for (bool with_single_blank_twin : {false, true}) {
    SCOPED_TRACE(with_single_blank_twin ? "beside a b.zip" : "alone");
    HostSite site;
    const std::string upload = site.uploads() + "/a  b.zip";
    e2e::MakeZip(upload, host::kDeclinedUpload);
    if (with_single_blank_twin) e2e::MakeZip(site.uploads() + "/a b.zip", host::kCleanUpload);
    testkit::RunResult run =
        site.CallFoldingBlanks(site.OptionsFor(Host::kSynchronet), site.uploads(), "a  b.zip");
    EXPECT_EQ(run.status, 1) << run.err;
    auto log = site.LogLines();
    ASSERT_EQ(log.size(), 1u);
    if (with_single_blank_twin) {
      EXPECT_EQ(log[0][3], "tester=none");
      EXPECT_EQ(log[0][4], "untested-declined");
      EXPECT_NE(log[0].back().find("several files fit"), std::string::npos) << log[0].back();
      EXPECT_TRUE(site.Quarantined().empty());
    } else {
      EXPECT_EQ(log[0][2], upload);
      EXPECT_EQ(log[0][3], "tester=3");
      EXPECT_EQ(site.Quarantined(), std::vector<std::string>{"a  b.zip"});
    }
  }
}

// The content decides, never the name: a ZIP archive named otherwise is
// tested, and what is no ZIP archive at all (the module finds neither a local
// header nor an end record) is passed untested unless --not-zip decline.
TEST(UploadContent, DecidesWhatIsTestedNotTheName) {
  struct Case {
    std::string name;
    bool zip;
    bool decline_not_zip;
  };
  const std::vector<Case> cases = {{"readme.txt", true, false},
                                   {"game.zip", false, false},
                                   {"game.zip", false, true},
                                   {"empty.zip", false, false}};
  for (Host host : {Host::kSynchronet, Host::kMystic, Host::kWwiv, Host::kMaximus, Host::kPlain}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(host::HostName(host)) + " " + c.name +
                   (c.decline_not_zip ? " --not-zip decline" : ""));
      HostSite site;
      const std::string upload = site.uploads() + "/" + c.name;
      if (c.zip) {
        e2e::MakeZip(upload, host::kDeclinedUpload);
      } else {
        testkit::WriteFile(upload, c.name == "empty.zip" ? "" : "Just some text, no archive.\n");
      }
      std::vector<std::string> options;
      if (c.decline_not_zip) options = {"--not-zip", "decline", "--first", "Ann"};
      testkit::RunResult run =
          site.Call(host, site.OptionsFor(host, options), site.uploads(), c.name);
      auto log = site.LogLines();
      ASSERT_EQ(log.size(), 1u);
      if (c.zip) {
        EXPECT_EQ(run.status, host::DeclinedStatus(host)) << run.err;
        EXPECT_EQ(log[0][3], "tester=3");
        continue;
      }
      EXPECT_EQ(log[0][3], "tester=none");
      EXPECT_EQ(log[0].back(), "note=not a ZIP archive");
      bool moves = host == Host::kWwiv || host == Host::kMaximus;
      if (c.decline_not_zip) {
        EXPECT_EQ(run.status, host::DeclinedStatus(host)) << run.err;
        EXPECT_EQ(log[0][4], "declined");
        EXPECT_EQ(run.out, "\nSorry Ann, upload declined: it is not a ZIP archive.\n");
        EXPECT_EQ(testkit::Exists(upload), !moves);
        EXPECT_EQ(site.Quarantined().size(), host == Host::kSynchronet || moves ? 1u : 0u);
      } else {
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(log[0][4], "accepted");
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(testkit::Exists(upload));
        EXPECT_TRUE(site.Quarantined().empty());
      }
    }
  }
}

}  // namespace
