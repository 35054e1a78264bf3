// Hostile uploads, each run through the upload tester in upload mode with a
// time bound: no crash, no hang, nothing written outside the current folder and
// KIVO.TMP, KIVO.TMP gone afterwards, and the database still sound.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>

#include "e2ekit.h"
#include "rawzip.h"

namespace {

using e2e::Installation;
using rawzip::Member;

// The label names the case in the trace of a failed expectation, since one test runs the whole
// corpus.
struct HostileCase {
  std::string label;
  std::string archive;  // the upload's bytes
};

// The member is named BOMB.ZIP but holds only zeros, so it looks like a nested archive by its name
// alone. The staging folder lies under the site's root, outside the work folder; the corpus is
// built before the first snapshot, so these files never count as written by the tester.
std::string ZerosZip(const Installation& site, size_t bytes) {
  // An archive whose one member is a huge run of zeros: deflated, it is small.
  std::string staging = site.path("bomb");
  testkit::MakeDirs(staging);
  testkit::RunResult made = testkit::Run("/bin/sh",
                                         {"-c", "head -c " + std::to_string(bytes) +
                                                    " /dev/zero > BOMB.ZIP && zip -q -X "
                                                    "outer.zip BOMB.ZIP && rm BOMB.ZIP"},
                                         staging);
  // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
  EXPECT_EQ(made.status, 0) << made.err;
  return testkit::ReadFile(staging + "/outer.zip");
}

std::vector<HostileCase> Corpus(const Installation& site) {
  std::vector<HostileCase> cases;
  // A well-formed archive of two members, reused below so that a nested archive with an odd name
  // still has real content to be read.
  std::string inner = rawzip::Stored({{"A.TXT", "a"}, {"B.TXT", "b"}});
  cases.push_back({"dot-dot names", rawzip::Stored({{"../../EVIL.TXT", "evil"},
                                                    {"..\\..\\EVIL.TXT", "evil"},
                                                    {"../EVIL.ZIP", inner},
                                                    {"..\\..\\EVIL.ZIP", inner},
                                                    {"../..", inner},
                                                    {"X/../.ZIP", inner}})});
  cases.push_back(
      {"backslashes and drives",
       rawzip::Stored({{"A\\B\\C.ZIP", inner}, {"C:EVIL.ZIP", inner}, {"\\EVIL.ZIP", inner}})});
  cases.push_back({"shell characters", rawzip::Stored({{"A;touch PWNED;.ZIP", inner},
                                                       {"$(touch PWNED).ZIP", inner},
                                                       {"`touch PWNED`.ZIP", inner},
                                                       {"|touch PWNED|.ZIP", inner},
                                                       {"-rf .ZIP", inner}})});
  cases.push_back(
      {"control bytes",
       rawzip::Stored({{"EVIL\r\nDELETE ME.TXT", "x"}, {"X\x1aY.TXT", "y"}, {"LF\n.ZIP", inner}})});
  // 300u << 20 is 314,572,800 bytes, or 300 MiB of zeros once extracted.
  cases.push_back({"nested zip bomb", ZerosZip(site, 300u << 20)});
  // The member SELF.ZIP holds an archive with its own member SELF.ZIP, so the inner name equals
  // that of the archive it comes from. The innermost one is plain text, which ends the nesting.
  std::string self_inner = rawzip::Stored({{"SELF.ZIP", "not this"}, {"A.TXT", "a"}});
  cases.push_back({"nested in itself", rawzip::Stored({{"SELF.ZIP", self_inner}})});
  // The header declares a name of 60,000 bytes, but only the two of AB follow before the file
  // ends.
  cases.push_back({"name runs past the end", rawzip::LocalHeader("AB", 0x1234, 0, 60000, "")});
  // 65,531 letters and a four-character extension make 65,535, the largest length a zip header's
  // 16-bit name field can hold.
  cases.push_back(
      {"65535-byte names", rawzip::Stored({{std::string(65531, 'N') + ".TXT", "long"},
                                           {std::string(65531, 'Z') + ".ZIP", inner}})});
  {
    // Overlapping members: deferred sizes whose central entries all name the
    // first header.
    std::string header = rawzip::LocalHeader("O.TXT", 0, 0, 5, "data", 8);
    // Each entry gives local header offset 0 and a compressed size of 0xFFFFFF00 against 4 bytes
    // uncompressed. An entry takes 46 fixed bytes and 5 of name, so the three make a directory of
    // 153 bytes.
    std::string central;
    for (int i = 0; i < 3; ++i) {
      central += "PK\x01\x02" + testkit::Le16(20) + testkit::Le16(10) + testkit::Le16(8) +
                 testkit::Le16(0) + testkit::Le16(0) + testkit::Le16(0) + testkit::Le32(0xABCD) +
                 testkit::Le32(0xFFFFFF00u) + testkit::Le32(4) + testkit::Le16(5) +
                 testkit::Le16(0) + testkit::Le16(0) + testkit::Le16(0) + testkit::Le16(0) +
                 testkit::Le32(0) + testkit::Le32(0) + "O.TXT";
    }
    // The end record counts three entries and places the directory after both header copies, at 2
    // * header.size(). No central entry points at the second copy.
    std::string bytes = header + header + central + "PK\x05\x06" + testkit::Le16(0) +
                        testkit::Le16(0) + testkit::Le16(3) + testkit::Le16(3) +
                        testkit::Le32(static_cast<uint32_t>(central.size())) +
                        testkit::Le32(static_cast<uint32_t>(2 * header.size())) + testkit::Le16(0);
    cases.push_back({"overlapping members", bytes});
  }
  {
    std::vector<Member> many;
    for (int i = 0; i < 2000; ++i)
      many.push_back({"M" + std::to_string(i) + ".TXT", "m" + std::to_string(i)});
    cases.push_back({"2000 members", rawzip::Stored(many)});
  }
  {
    // The fixed seed gives the same 100,000 bytes in every run, so a failure can be repeated.
    std::mt19937 random(1234);
    std::string noise(100000, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    cases.push_back({"random bytes", noise});
  }
  return cases;
}

// Every file under root with its size and modification time.
std::map<std::string, std::pair<uintmax_t, long>> Snapshot(const std::string& root) {
  std::map<std::string, std::pair<uintmax_t, long>> files;
  for (auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    // Directories are left out: their modification time changes whenever an entry is added or
    // removed, which would report a folder as written.
    if (!entry.is_regular_file()) continue;
    auto time = entry.last_write_time().time_since_epoch().count();
    files[entry.path().string()] = {entry.file_size(), static_cast<long>(time)};
  }
  return files;
}

// The slash is part of the comparison, so a sibling such as work2 does not count as inside work,
// and neither does the folder itself.
bool Inside(const std::string& path, const std::string& folder) {
  return path.compare(0, folder.size() + 1, folder + "/") == 0;
}

TEST(HostileUploads, NoneEscapesHangsOrCrashes) {
  Installation site;
  std::string dl = site.path("area/dl1");
  testkit::MakeDirs(dl);
  // A.TXT has the same content as the A.TXT of the nested archives, so the database already holds
  // its CRC when they are tested.
  e2e::MakeZip(dl + "/BASE.ZIP", {{"A.TXT", "a"}, {"BASE.TXT", "base"}});
  testkit::WriteFile(site.path("paths.lst"), dl + "/\r\n");
  site.WriteStandardConfig(site.path("paths.lst"), "50", "Y", "Y");
  ASSERT_EQ(site.Run("KIVODB15").status, 0);
  std::string outside = std::filesystem::path(site.root()).parent_path().string();

  // The database is not restored between cases: each upload meets whatever the earlier ones
  // recorded.
  for (const HostileCase& c : Corpus(site)) {
    SCOPED_TRACE(c.label);
    std::string upload = site.work() + "/UPLOAD.ZIP";
    testkit::WriteFile(upload, c.archive);
    // Taken after the upload is written, so that the upload itself is not seen as a change.
    auto before = Snapshot(site.root());
    testkit::RunResult run = site.Run("KIVOFC15", {"UPLOAD.ZIP", "UPLOAD"}, "", "", 120);
    // A nested archive the tester cannot extract (an unsafe name, a bomb, a
    // name too long for the file system) leaves the upload untested: 1.
    EXPECT_TRUE(run.status >= 0 && run.status <= 3) << "status " << run.status << "\n" << run.err;
    EXPECT_FALSE(testkit::Exists(site.work() + "/KIVO.TMP"));
    for (const auto& [path, stamp] : Snapshot(site.root())) {
      auto was = before.find(path);
      // A file counts as written when it is new or when its size or its modification time differs.
      if (was != before.end() && was->second == stamp) continue;
      bool allowed =
          Inside(path, site.work()) || Inside(path, site.db()) || path == site.path("report.txt");
      EXPECT_TRUE(allowed) << "written: " << path;
    }
    // The snapshots do not reach above the root, and the check above allows writes in the work
    // folder, so these names are looked for directly. From KIVO.TMP, ../EVIL.ZIP would land in the
    // work folder and ../../EVIL.TXT one level higher; PWNED would appear if a shell ran a
    // member's name.
    for (const char* name : {"PWNED", "EVIL.TXT", "EVIL.ZIP"}) {
      EXPECT_FALSE(testkit::Exists(outside + "/" + name)) << name;
      EXPECT_FALSE(testkit::Exists(site.root() + "/" + name)) << name;
      EXPECT_FALSE(testkit::Exists(site.work() + "/" + std::string(name))) << name;
    }
    // Checked after every upload, so that a damaged index is reported under the case that caused
    // it.
    testkit::RunResult check = site.Run("KIVOIX15", {"CHECK", site.db() + "/KIVO.NDX"});
    EXPECT_EQ(check.status, 0) << check.out;
    // Every line of the deletion list is a whole name: no bare CR or LF in it.
    std::string deletions = testkit::ReadFile(site.work() + "/KIVO-DEL.LST");
    for (size_t at = 0; at < deletions.size(); ++at) {
      if (deletions[at] == '\r') {
        // For a CR in the last byte, at + 1 equals size(), where a string yields a null character,
        // so the expectation fails as it should.
        EXPECT_EQ(deletions[at + 1], '\n');
      }
      if (deletions[at] == '\n') {
        EXPECT_EQ(deletions[at - 1], '\r');
      }
      // 0x1A is the DOS end-of-file character: a program reading the list as DOS text could stop
      // there and miss the names after it. The control bytes case has a member name containing
      // one.
      EXPECT_NE(deletions[at], '\x1a');
    }
    std::filesystem::remove(upload);
  }
}

}  // namespace
