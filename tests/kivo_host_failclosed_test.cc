// The adapter fails closed in each host's terms. WWIV and Maximus read no exit
// status, so an upload they find still in its folder is accepted: whatever
// stops the adapter (a quarantine folder it cannot use, an option it refuses)
// still moves the upload out of their sight and logs the run. An upload that
// is no regular file is never read: a named pipe never blocks the adapter, a
// link to a device copies nothing. An option that does nothing for the host is
// refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kivo_host_kit.h"

namespace {

using host::Host;
using host::HostSite;

constexpr int kUsageStatus = 64;

// A quarantine folder that cannot take the upload: the upload is renamed
// aside in its own folder, under a hidden name (cut to fit where the upload's
// own name is already 255 bytes long).
TEST(FailingClosed, AnUnusableQuarantineFolderStillTakesTheUploadOutOfSight) {
  struct Case {
    std::string label;
    std::string folder;  // under the site's root
    bool make_file;
  };
  const std::vector<Case> cases = {{"missing", "no-such-folder", false},
                                   {"mistyped", "quarantne", false},
                                   {"a file", "quarantine.txt", true}};
  const std::string long_name = std::string(251, 'n') + ".zip";
  for (Host host : {Host::kWwiv, Host::kMaximus}) {
    for (const Case& c : cases) {
      for (const std::string& name : {std::string("new.zip"), long_name}) {
        SCOPED_TRACE(std::string(host::HostName(host)) + " " + c.label + " " +
                     std::to_string(name.size()));
        HostSite site;
        const std::string folder = site.path(c.folder);
        if (c.make_file) testkit::WriteFile(folder, "not a folder");
        const std::string upload = site.uploads() + "/" + name;
        e2e::MakeZip(upload, host::kCleanUpload);
        const std::string before = testkit::ReadFile(upload);
        testkit::RunResult run =
            site.Call(host, {"--quarantine", folder, "--log", site.log()}, site.uploads(), name);
        EXPECT_EQ(run.status, kUsageStatus) << run.err;
        EXPECT_NE(run.err.find("quarantine folder"), std::string::npos) << run.err;
        const std::string aside = ("." + name).substr(0, 255 - 9) + ".declined";
        EXPECT_EQ(host::FolderNames(site.uploads()), std::vector<std::string>{aside});
        EXPECT_EQ(testkit::ReadFile(site.uploads() + "/" + aside), before);
        auto log = site.LogLines();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0][2], upload);
        EXPECT_EQ(log[0][3], "tester=none");
        EXPECT_EQ(log[0][4], "untested-declined");
        EXPECT_EQ(log[0][7], "quarantine=" + site.uploads() + "/" + aside);
        EXPECT_NE(log[0].back().find("error=quarantine folder"), std::string::npos);
      }
    }
  }
}

struct RefusedCase {
  Host host;
  std::vector<std::string> options;
  std::string message;  // a part of the refusal
};

std::vector<RefusedCase> RefusedCases(const HostSite& site) {
  const std::string q = site.quarantine();
  return {
      // Options that do nothing for the host.
      {Host::kMystic, {"--quarantine", q}, "--quarantine does nothing for mystic"},
      {Host::kPlain, {"--quarantine", q}, "--quarantine does nothing for plain"},
      {Host::kSynchronet, {"--pass-level", "0"}, "--pass-level does nothing for synchronet"},
      {Host::kPlain, {"--pass-level", "2"}, "--pass-level does nothing for plain"},
      {Host::kWwiv, {"--quarantine", q, "--pass-level", "0"}, "--pass-level does nothing"},
      {Host::kMaximus, {"--quarantine", q, "--pass-level", "0"}, "--pass-level does nothing"},
      {Host::kMystic, {"--first", "Ann", "--quiet"}, "--first does nothing with --quiet"},
      // Options the adapter does not know or cannot read, under the hosts that
      // read no exit status.
      {Host::kWwiv, {"--quarantine", q, "--frobnicate", "x"}, "unknown option --frobnicate"},
      {Host::kMaximus, {"--quarantine", q, "--frobnicate", "x"}, "unknown option --frobnicate"},
      {Host::kWwiv, {"--quarantine", q, "--timeout", "soon"}, "--timeout takes"},
      {Host::kMaximus, {"--quarantine", q, "--not-zip", "maybe"}, "--not-zip takes"},
  };
}

TEST(FailingClosed, AnOptionThatDoesNothingOrCannotBeReadIsRefused) {
  HostSite probe;
  for (const RefusedCase& c : RefusedCases(probe)) {
    std::string label = host::HostName(c.host);
    for (const std::string& option : c.options) label += " " + option;
    SCOPED_TRACE(label);
    HostSite site;
    std::vector<std::string> options = c.options;
    for (std::string& option : options) {
      if (option == probe.quarantine()) option = site.quarantine();
    }
    options.insert(options.end(), {"--log", site.log()});
    const std::string upload = site.uploads() + "/new.zip";
    e2e::MakeZip(upload, host::kCleanUpload);
    const std::string before = testkit::ReadFile(upload);
    testkit::RunResult run = site.Call(c.host, options, site.uploads(), "new.zip");
    EXPECT_EQ(run.status, kUsageStatus) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    bool moves = c.host == Host::kWwiv || c.host == Host::kMaximus;
    if (moves) {
      EXPECT_FALSE(testkit::Exists(upload));
      EXPECT_EQ(site.Quarantined(), std::vector<std::string>{"new.zip"});
      EXPECT_EQ(testkit::ReadFile(site.quarantine() + "/new.zip"), before);
    } else {
      EXPECT_EQ(testkit::ReadFile(upload), before);
      EXPECT_TRUE(site.Quarantined().empty());
    }
    auto log = site.LogLines();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0][2], upload);
    EXPECT_EQ(log[0][4], "untested-declined");
    EXPECT_EQ(log[0][7], moves ? "quarantine=" + site.quarantine() + "/new.zip" : "quarantine=-");
  }
}

// An upload that is a named pipe, or a link to /dev/zero: refused without
// being read, in well under the test's time limit, and nothing written into
// the quarantine folder. WWIV and Maximus see the entry leave the folder as it
// is (renamed, never read).
TEST(FailingClosed, AnUploadThatIsNoRegularFileIsNeverRead) {
  for (bool fifo : {true, false}) {
    for (Host host :
         {Host::kSynchronet, Host::kWwiv, Host::kMaximus, Host::kMystic, Host::kPlain}) {
      SCOPED_TRACE(std::string(host::HostName(host)) + (fifo ? " named pipe" : " /dev/zero link"));
      HostSite site;
      const std::string upload = site.uploads() + "/new.zip";
      if (fifo) {
        ASSERT_EQ(mkfifo(upload.c_str(), 0600), 0);
      } else {
        ASSERT_EQ(symlink("/dev/zero", upload.c_str()), 0);
      }
      testkit::RunResult run = site.Call(host, site.OptionsFor(host, {"--remove-members"}),
                                         site.uploads(), "new.zip", 30);
      EXPECT_EQ(run.status, 1) << run.err;
      EXPECT_NE(run.err.find(fifo ? "a named pipe" : "a symbolic link"), std::string::npos)
          << run.err;
      auto log = site.LogLines();
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0][3], "tester=none");
      EXPECT_EQ(log[0][4], "untested-declined");
      struct stat info;
      if (host == Host::kWwiv || host == Host::kMaximus) {
        EXPECT_NE(lstat(upload.c_str(), &info), 0);
        ASSERT_EQ(site.Quarantined(), std::vector<std::string>{"new.zip"});
        ASSERT_EQ(lstat((site.quarantine() + "/new.zip").c_str(), &info), 0);
        EXPECT_EQ(fifo ? S_ISFIFO(info.st_mode) : S_ISLNK(info.st_mode), true);
      } else {
        EXPECT_TRUE(site.Quarantined().empty());
        EXPECT_EQ(lstat(upload.c_str(), &info), 0);
      }
    }
  }
}

}  // namespace
