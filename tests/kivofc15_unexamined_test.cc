// No upload passes the tester unexamined: a call it cannot act on (a wrong
// mode word, an archive that is missing, a FIFO, a device, a directory, a
// name without .ZIP, a file that is no ZIP archive) ends with status 1 and
// one line on standard error, never with the 0 of "no duplicates"; and the
// file tested is the one of exactly the given name when it exists, whatever
// case twin, pattern or path its name might otherwise stand for.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "examined.h"
#include "kivofc15_kit.h"

namespace {

using fc::Site;
using testkit::Exists;

const char kOld1[] = "the first old file";
const char kOld2[] = "the second old file";

// A site whose database holds both old files, declining at 50 %.
void MakeSite(Site& site) {
  site.Configure("50");
  site.BuildDatabase({{"OLD.ZIP", {{"OLD1.TXT", kOld1}, {"OLD2.TXT", kOld2}}}});
}

// An upload of both old files (declined) and one of a new file (no duplicates).
const fc::Members kCopies = {{"COPY1.TXT", kOld1}, {"COPY2.TXT", kOld2}};
const fc::Members kClean = {{"NEW.TXT", "a file nobody offered yet"}};

// The tester left nothing a host could take for a verdict, and recorded nothing.
void ExpectNoVerdict(const Site& site, size_t records) {
  for (const char* name : {"PCBPASS.TXT", "PCBFAIL.TXT", "KIVO-DEL.LST"}) {
    EXPECT_FALSE(Exists(site.work() + "/" + name)) << name;
  }
  std::string report = Exists(site.path("report.txt")) ? site.Report() : "";
  for (const char* verdict : {"NO DUPLICATES", "Upload Accepted", "Upload Declined"}) {
    EXPECT_EQ(report.find(verdict), std::string::npos) << report;
  }
  EXPECT_EQ(e2e::ReadRecords(site.db()).size(), records);
}

struct BadCall {
  const char* what;
  std::vector<std::string> args;
  void (*prepare)(const Site& site);  // what stands in the work folder
};

void Nothing(const Site&) {}

const BadCall kBadCalls[] = {
    {"a mode word other than UPLOAD or TEST", {"UP.ZIP", "CHECK"}, Nothing},
    {"the mode word first", {"UPLOAD", "UP.ZIP"}, Nothing},
    {"no mode word", {"UP.ZIP"}, Nothing},
    {"an empty mode word", {"UP.ZIP", "", "UPLOAD"}, Nothing},
    {"no arguments", {}, Nothing},
    {"a missing archive", {"MISSING.ZIP", "UPLOAD"}, Nothing},
    {"a FIFO",
     {"FIFO.ZIP", "UPLOAD"},
     [](const Site& site) { ASSERT_EQ(mkfifo((site.work() + "/FIFO.ZIP").c_str(), 0600), 0); }},
    {"a link to a device",
     {"X.ZIP", "UPLOAD"},
     [](const Site& site) {
       ASSERT_EQ(symlink("/dev/zero", (site.work() + "/X.ZIP").c_str()), 0);
     }},
    {"a directory",
     {"DIR.ZIP", "UPLOAD"},
     [](const Site& site) { testkit::MakeDirs(site.work() + "/DIR.ZIP"); }},
    {"a name that does not end in .ZIP",
     {"FILE.ARC", "UPLOAD"},
     [](const Site& site) { e2e::MakeZip(site.work() + "/FILE.ARC", kCopies); }},
    {"a text file named .ZIP",
     {"X.ZIP", "UPLOAD"},
     [](const Site& site) {
       testkit::WriteFile(site.work() + "/X.ZIP", "no archive, just a caller's text\r\n");
     }},
    {"an empty file",
     {"EMPTY.ZIP", "UPLOAD"},
     [](const Site& site) { testkit::WriteFile(site.work() + "/EMPTY.ZIP", ""); }},
};

TEST(TesterUnexamined, BadCallsEndWithStatusOneAndOneLine) {
  for (const BadCall& c : kBadCalls) {
    SCOPED_TRACE(c.what);
    Site site;
    MakeSite(site);
    site.Upload("UP.ZIP", kCopies);
    c.prepare(site);
    size_t records = e2e::ReadRecords(site.db()).size();
    // Bounded: a FIFO must not make the tester wait for a writer.
    testkit::RunResult run = site.Run("KIVOFC15", c.args, "", "", 10);
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_TRUE(examined::OneLineFrom(run.err, "KIVOFC15")) << run.err;
    ExpectNoVerdict(site, records);
  }
}

TEST(TesterUnexamined, UnreadableUploadEndsWithStatusOne) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads a file of mode 000";
  Site site;
  MakeSite(site);
  site.Upload("UP.ZIP", kCopies);
  ASSERT_EQ(chmod((site.work() + "/UP.ZIP").c_str(), 0), 0);
  size_t records = e2e::ReadRecords(site.db()).size();
  testkit::RunResult run = site.Test("UP.ZIP");
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_TRUE(examined::OneLineFrom(run.err, "KIVOFC15")) << run.err;
  ExpectNoVerdict(site, records);
}

// The short options answer as the long ones, which the whole suite shares.
TEST(TesterUnexamined, HelpAndVersionAloneEndWithStatusZero) {
  for (const auto& [short_option, long_option] :
       {std::pair{"-h", "--help"}, std::pair{"-V", "--version"}}) {
    SCOPED_TRACE(short_option);
    Site site;
    MakeSite(site);
    size_t records = e2e::ReadRecords(site.db()).size();
    testkit::RunResult answer = site.Run("KIVOFC15", {long_option});
    testkit::RunResult run = site.Run("KIVOFC15", {short_option});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(answer.out, "");
    EXPECT_EQ(run.out, answer.out);
    EXPECT_FALSE(Exists(site.path("report.txt")));
    ExpectNoVerdict(site, records);
  }
}

// Writes an upload under a name that zip might read as a pattern.
void Place(const Site& site, const std::string& name, const fc::Members& members) {
  e2e::MakeZip(site.path("made.zip"), members);
  testkit::MakeDirs(std::filesystem::path(site.work() + "/" + name).parent_path());
  testkit::WriteFile(site.work() + "/" + name, testkit::ReadFile(site.path("made.zip")));
  std::filesystem::remove(site.path("made.zip"));
}

std::string UpperCase(std::string text) {
  for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return text;
}

// The upload holds duplicates; a file its name could be taken for holds none.
TEST(TesterUnexamined, TheFileOfExactlyTheGivenNameIsTested) {
  const struct {
    const char* upload;
    std::vector<const char*> clean;  // files beside it its name could be taken for
  } cases[] = {
      {"game.zip", {"GAME.ZIP"}},
      {"up/game.zip", {"UP/GAME.ZIP", "up/GAME.ZIP"}},
      {"*.ZIP", {"A.ZIP", "B.ZIP", "C.ZIP"}},
      {"X?.ZIP", {"XA.ZIP", "XB.ZIP"}},
      {"A\\B.ZIP", {"A/B.ZIP"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.upload);
    Site site;
    MakeSite(site);
    const std::string upload = site.work() + "/" + c.upload;
    Place(site, c.upload, kCopies);
    for (const char* clean : c.clean) Place(site, clean, kClean);
    size_t records = e2e::ReadRecords(site.db()).size();

    testkit::RunResult run = site.Test(c.upload);
    EXPECT_EQ(run.status, 3) << run.err << run.out;
    // Its name is shown upper-cased, as always.
    const std::string shown = UpperCase(c.upload);
    EXPECT_EQ(examined::Listing(run.out), examined::ListingFor(examined::ReadingOf(upload), shown));
    EXPECT_NE(site.Report().find("\r\n" + shown + "\r\n"), std::string::npos) << site.Report();
    // Declined: nothing is recorded.
    EXPECT_EQ(e2e::ReadRecords(site.db()).size(), records);
  }
}

}  // namespace
