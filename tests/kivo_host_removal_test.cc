// Member removal by the host adapter: the entries the tester listed are taken
// out of the upload by their places, with every other member kept as it was,
// whatever wrote the archive; members of nested archives are logged, not
// removed; a removal that fails leaves the upload byte for byte as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "kivo_host_kit.h"
#include "rawzip.h"

namespace {

using host::Host;
using host::HostSite;

std::vector<std::string> RemoveOptions(const HostSite& site) {
  return {"--remove-members", "--log", site.log()};
}

enum class Writer { kInfoZip, kDataDescriptors, kZip64 };

TEST(MemberRemoval, KeepsEveryOtherMemberAsItWas) {
  for (Writer writer : {Writer::kInfoZip, Writer::kDataDescriptors, Writer::kZip64}) {
    SCOPED_TRACE(static_cast<int>(writer));
    HostSite site;
    const fc::Members members = {{"KEEP1.TXT", "keep one"},
                                 {"OLD1.TXT", "old one"},
                                 {"SUB/KEEP2.TXT", std::string(5000, 'k')},
                                 {"KEEP3.TXT", "keep three"}};
    const std::string upload = site.uploads() + "/up.zip";
    if (writer == Writer::kZip64) {
      testkit::TempDir staging;
      std::vector<std::string> args = {"-fz", upload};
      for (const auto& [name, data] : members) {
        testkit::MakeDirs(staging / name.substr(0, name.rfind('/') + 1));
        testkit::WriteFile(staging / name, data);
        args.push_back(name);
      }
      testkit::Zip(staging.path(), args);
    } else {
      e2e::MakeZip(upload, members, writer == Writer::kDataDescriptors);
    }
    auto before = host::Members(upload);
    ASSERT_EQ(before.size(), 4u);

    testkit::RunResult run = site.Call(Host::kPlain, RemoveOptions(site), site.uploads(), "up.zip");
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_TRUE(host::UnzipTestPasses(upload));
    auto after = host::Members(upload);
    before.erase("OLD1.TXT");
    EXPECT_EQ(after, before);
    EXPECT_EQ(host::FolderNames(site.uploads()), std::vector<std::string>{"up.zip"});
    ASSERT_EQ(site.LogLines().size(), 1u);
    EXPECT_EQ(site.LogLines()[0][5], "removed=OLD1.TXT");
  }
}

// Every entry of the upload that the tester listed goes, found by its place:
// one of two members of one name, a name with a control byte (listed as the
// tester writes it), a member whose name a nested archive's member shares.
// Members of the nested archive stay, and are named as not removed.
TEST(MemberRemoval, EveryListedEntryOfTheUploadGoesByItsPlace) {
  HostSite site;
  std::string inner = rawzip::Stored({{"SAME.TXT", "old two"}, {"ONLYIN.TXT", "old one"}});
  std::vector<rawzip::Member> outer = {
      {"TWO.TXT", "old one"},  {"TWO.TXT", "x"}, {"BAD\a.TXT", "old two"}, {"INNER.ZIP", inner},
      {"SAME.TXT", "old one"}, {"N1.TXT", "1"},  {"N2.TXT", "2"},          {"N3.TXT", "3"},
      {"N4.TXT", "4"},         {"N5.TXT", "5"}};
  const std::string upload = site.uploads() + "/odd.zip";
  testkit::WriteFile(upload, rawzip::Stored(outer));

  testkit::RunResult run = site.Call(Host::kPlain, RemoveOptions(site), site.uploads(), "odd.zip");
  EXPECT_EQ(run.status, 2) << run.err;
  auto after = host::Members(upload);
  EXPECT_EQ(after.count("BAD\a.TXT"), 0u);
  EXPECT_EQ(after.count("SAME.TXT"), 0u);
  ASSERT_EQ(after.count("TWO.TXT"), 1u);
  EXPECT_EQ(after["TWO.TXT"].bytes, "x");
  EXPECT_EQ(after.count("INNER.ZIP"), 1u);
  EXPECT_EQ(after.size(), 7u);
  EXPECT_TRUE(host::UnzipTestPasses(upload));
  auto log = site.LogLines();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0][5], "removed=TWO.TXT; BAD_.TXT; SAME.TXT");
  EXPECT_EQ(log[0][6],
            "not-removed=SAME.TXT (in a nested archive); ONLYIN.TXT (in a nested archive)");
  EXPECT_NE(run.out.find(" Not removed: ONLYIN.TXT (in a nested archive)\n"), std::string::npos)
      << run.out;
}

// The uploads that the adapter's own reading (libzip's, unlike the tester's)
// got wrong, each through every host: the duplicate goes, every other member
// stays, and nothing is left beside the upload.
struct RemovalCase {
  std::string label;
  std::string name;                   // the upload's name
  std::function<std::string()> make;  // its bytes
  std::string removed;                // the log's removed= field
  std::set<std::string> kept;         // the members left, by name
};

const std::string kInner = rawzip::Stored({{"I1.TXT", "inner one"}});

std::string ZipBytes(const fc::Members& members) {
  testkit::TempDir staging;
  e2e::MakeZip(staging / "a.zip", members);
  return testkit::ReadFile(staging / "a.zip");
}

const fc::Members kOneDuplicate = {
    {"OLD1.TXT", "old one"}, {"N1.TXT", "n1"}, {"N2.TXT", "n2"}, {"N3.TXT", "n3"}};
const std::set<std::string> kOthers = {"N1.TXT", "N2.TXT", "N3.TXT"};

std::vector<RemovalCase> RemovalCases() {
  const fc::Members news = {{"N1.TXT", "n1"}, {"N2.TXT", "n2"}, {"N3.TXT", "n3"}, {"N4.TXT", "n4"}};
  fc::Members nested = news;
  nested.insert(nested.begin(), {"PACK/INNER.ZIP", kInner});
  fc::Members lower = news;
  lower.insert(lower.begin(), {"inner.zip", kInner});
  const std::set<std::string> four = {"N1.TXT", "N2.TXT", "N3.TXT", "N4.TXT"};
  const std::string stub(1024, 's');
  return {
      // The nested archive's member goes with it.
      {"a nested archive under a folder", "up.zip", [=] { return ZipBytes(nested); },
       "removed=PACK/INNER.ZIP", four},
      {"a nested archive in lower case", "up.zip", [=] { return ZipBytes(lower); },
       "removed=inner.zip", four},
      {"the central directory leaves the duplicate out", "up.zip",
       [] {
         return host::WithUnlistedMember({{"N1.TXT", "n1"}, {"N2.TXT", "n2"}, {"N3.TXT", "n3"}},
                                         {"OLD1.TXT", "old one"});
       },
       "removed=OLD1.TXT", kOthers},
      {"the central directory names the duplicate otherwise", "up.zip",
       [] {
         return host::WithDirectoryName(
             rawzip::Stored(
                 {{"OLD1.TXT", "old one"}, {"N1.TXT", "n1"}, {"N2.TXT", "n2"}, {"N3.TXT", "n3"}}),
             "OLD1.TXT", "READ.TXT");
       },
       "removed=OLD1.TXT", kOthers},
      {"two members of the listed name",
       "up.zip",
       [] {
         return rawzip::Stored(
             {{"TWO.TXT", "old one"}, {"TWO.TXT", "x"}, {"N1.TXT", "n1"}, {"N2.TXT", "n2"}});
       },
       "removed=TWO.TXT",
       {"TWO.TXT", "N1.TXT", "N2.TXT"}},
      {"a stub the offsets do not count", "up.zip", [=] { return stub + ZipBytes(kOneDuplicate); },
       "removed=OLD1.TXT", kOthers},
      {"a stub the offsets count", "up.zip",
       [=] {
         testkit::TempDir staging;
         testkit::WriteFile(staging / "b.zip", stub + ZipBytes(kOneDuplicate));
         testkit::Run("/usr/bin/zip", {"-q", "-A", staging / "b.zip"}, staging.path());
         return testkit::ReadFile(staging / "b.zip");
       },
       "removed=OLD1.TXT", kOthers},
      {"a name of 255 bytes", std::string(251, 'n') + ".zip",
       [] { return ZipBytes(kOneDuplicate); }, "removed=OLD1.TXT", kOthers},
  };
}

TEST(MemberRemoval, TheDuplicateGoesWhateverTheArchiveLooksLike) {
  for (const RemovalCase& c : RemovalCases()) {
    for (Host host :
         {Host::kPlain, Host::kSynchronet, Host::kMystic, Host::kWwiv, Host::kMaximus}) {
      SCOPED_TRACE(c.label + " " + host::HostName(host));
      HostSite site({{"PACKS.ZIP", {{"INNER.ZIP", kInner}}}});
      const std::string upload = site.uploads() + "/" + c.name;
      testkit::WriteFile(upload, c.make());
      testkit::RunResult run =
          site.Call(host, site.OptionsFor(host, {"--remove-members"}), site.uploads(), c.name);
      EXPECT_EQ(run.status, host == Host::kPlain ? 2 : 0) << run.err;
      auto after = host::Members(upload);
      std::set<std::string> kept;
      for (const auto& [name, member] : after) kept.insert(name);
      EXPECT_EQ(kept, c.kept);
      if (after.count("TWO.TXT") != 0) {
        EXPECT_EQ(after["TWO.TXT"].bytes, "x");
      }
      EXPECT_TRUE(host::UnzipTestPasses(upload));
      EXPECT_EQ(testkit::ReadFile(upload).rfind("PK\x03\x04", 0), 0u);  // no stub left
      EXPECT_EQ(host::FolderNames(site.uploads()), std::vector<std::string>{c.name});
      auto log = site.LogLines();
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0][4], "accepted");
      EXPECT_EQ(log[0][5], c.removed);
      EXPECT_EQ(log[0][6], "not-removed=-");
    }
  }
}

// A work folder on another file system than the upload's: the work copy is a
// copy, not a link, and the removal works from it all the same.
TEST(MemberRemoval, WorksFromACopyOnAnotherFileSystem) {
  HostSite site;
  std::string shm = "/dev/shm/kivo-host-test.XXXXXX";
  if (mkdtemp(shm.data()) == nullptr) GTEST_SKIP() << "no /dev/shm";
  struct stat there, here;
  if (stat(shm.c_str(), &there) != 0 || stat(site.uploads().c_str(), &here) != 0 ||
      there.st_dev == here.st_dev) {
    std::filesystem::remove_all(shm);
    GTEST_SKIP() << "/dev/shm is no other file system";
  }
  const std::string upload = site.uploads() + "/up.zip";
  e2e::MakeZip(upload, kOneDuplicate);
  const std::string before = testkit::ReadFile(upload);
  std::vector<std::string> options = RemoveOptions(site);
  options.insert(options.end(), {"--work", shm, "--keep"});
  testkit::RunResult run = site.Call(Host::kPlain, options, site.uploads(), "up.zip");
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_EQ(site.LogLines().at(0).at(5), "removed=OLD1.TXT");
  std::set<std::string> kept;
  for (const auto& [name, member] : host::Members(upload)) kept.insert(name);
  EXPECT_EQ(kept, kOthers);
  std::vector<std::string> work = host::FolderNames(shm);
  ASSERT_EQ(work.size(), 1u);
  const std::string copy = shm + "/" + work[0] + "/UPLOAD.ZIP";
  struct stat info;
  ASSERT_EQ(stat(copy.c_str(), &info), 0);
  EXPECT_EQ(info.st_nlink, 1u);
  EXPECT_EQ(testkit::ReadFile(copy), before);
  std::filesystem::remove_all(shm);
}

// Adverts listed for deletion leave the tester's status at 0 (no duplicates):
// they are removed all the same, as the sysop's switch asks.
TEST(MemberRemoval, AdvertsOfACleanUploadAreRemovedToo) {
  HostSite site;
  site.Configure("50", "Y", "Y");
  site.AddAdvert(fc::CrcText("Call our BBS!"));
  const std::string upload = site.uploads() + "/ad.zip";
  e2e::MakeZip(upload, {{"BBS.AD", "Call our BBS!"}, {"N1.TXT", "n1"}, {"N2.TXT", "n2"}});
  testkit::RunResult run = site.Call(Host::kPlain, RemoveOptions(site), site.uploads(), "ad.zip");
  EXPECT_EQ(run.status, 0) << run.err;
  auto after = host::Members(upload);
  EXPECT_EQ(after.size(), 2u);
  EXPECT_EQ(after.count("BBS.AD"), 0u);
  EXPECT_EQ(site.LogLines().at(0).at(5), "removed=BBS.AD");
}

TEST(MemberRemoval, AnUploadLeftWithoutMembersIsDeclined) {
  HostSite site;
  site.Configure("101", "Y");  // never declined by the tester
  e2e::MakeZip(site.uploads() + "/all.zip", {{"OLD1.TXT", "old one"}, {"OLD2.TXT", "old two"}});
  const std::string before = testkit::ReadFile(site.uploads() + "/all.zip");
  testkit::RunResult run = site.Call(Host::kPlain, RemoveOptions(site), site.uploads(), "all.zip");
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_EQ(testkit::ReadFile(site.uploads() + "/all.zip"), before);
  EXPECT_NE(run.out.find("upload declined"), std::string::npos) << run.out;
  EXPECT_EQ(site.LogLines()[0][4], "declined");
}

// A removal that cannot write the new archive: the upload stays as it was,
// nothing is left beside it, and the run counts as not tested.
TEST(MemberRemoval, AFailureLeavesTheUploadByteForByte) {
  for (bool read_only : {true, false}) {
    SCOPED_TRACE(read_only ? "read-only folder" : "file-size limit");
    HostSite site;
    std::string noise;
    for (unsigned i = 0; i < 300000; ++i) noise += static_cast<char>((i * 7919 + i / 13) & 0xFF);
    const std::string upload = site.uploads() + "/big.zip";
    testkit::TempDir staging;
    testkit::WriteFile(staging / "OLD1.TXT", "old one");
    testkit::WriteFile(staging / "NOISE.BIN", noise);
    testkit::WriteFile(staging / "N1.TXT", "n1");
    testkit::Zip(staging.path(), {"-0", upload, "OLD1.TXT", "NOISE.BIN", "N1.TXT"});
    const std::string before = testkit::ReadFile(upload);

    std::string command = "'" + site.adapter() + "' plain --remove-members --log '" + site.log() +
                          "' '" + upload + "'";
    if (read_only) {
      chmod(site.uploads().c_str(), 0555);
      if (geteuid() == 0) {
        // Root writes into any folder: the adapter runs as nobody.
        ASSERT_EQ(system(("chown -R 65534:65534 '" + site.root() + "'").c_str()), 0);
        command = "setpriv --reuid=65534 --regid=65534 --clear-groups " + command;
      }
    } else {
      command = "ulimit -f 100; exec " + command;  // 100 KiB: the new archive cannot be written
    }
    testkit::RunResult run = testkit::Run("/bin/sh", {"-c", command}, "/");
    chmod(site.uploads().c_str(), 0755);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("cannot write the upload anew"), std::string::npos) << run.err;
    EXPECT_EQ(testkit::ReadFile(upload), before);
    EXPECT_EQ(host::FolderNames(site.uploads()), std::vector<std::string>{"big.zip"});
    auto log = site.LogLines();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0][3], "tester=2");
    EXPECT_EQ(log[0][4], "untested-declined");
  }
}

}  // namespace
