// KIVODB15 --update over real file areas: each kind of change to the download
// folders and to the recorded uploads, then the database compared with a fresh
// full build of the same folders: the same members (CRC, name, label) reachable
// through the keys, and CHECK clean. An update or a build killed before any of
// its index writes is brought by the next update to the very same state.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "e2ekit.h"

namespace {

using e2e::Installation;
using Member = std::tuple<std::string, std::string, std::string>;  // CRC, name, label

// The members reachable through the keys of the database in db_folder.
std::multiset<Member> Reachable(const Installation& site, const std::string& db_folder) {
  // Goes from the keys to the records, so a record that no key points at does not count. The
  // multiset keeps a member reached by two keys as two entries, which lets a doubled key show up
  // in a comparison.
  std::vector<e2e::Record> records = e2e::ReadRecords(db_folder);
  std::multiset<Member> members;
  for (const auto& [key, data] : e2e::ListIndex(site, db_folder + "/KIVO.NDX")) {
    EXPECT_GE(data, 1);
    EXPECT_LE(data, static_cast<long>(records.size()));
    // The two expectations above note a failure and go on, so the subscript below needs this guard
    // of its own.
    if (data < 1 || data > static_cast<long>(records.size())) continue;
    const e2e::Record& r = records[static_cast<size_t>(data - 1)];
    EXPECT_EQ(key.substr(0, 8), r.crc);
    members.emplace(r.crc, r.name, r.label);
  }
  return members;
}

void ExpectCheckClean(const Installation& site, const std::string& db_folder) {
  testkit::RunResult check = site.Run("KIVOIX15", {"CHECK", db_folder + "/KIVO.NDX"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

std::string Describe(const std::multiset<Member>& members) {
  std::string text;
  for (const auto& [crc, name, label] : members) text += crc + " " + name + " " + label + "\n";
  return text;
}

// What one set holds beyond the other, both ways.
std::string Difference(const std::multiset<Member>& got, const std::multiset<Member>& expected) {
  // set_difference needs sorted input, which a multiset gives, and it respects counts: a member
  // held twice in got and once in expected comes out once as extra.
  std::multiset<Member> extra, missing;
  std::set_difference(got.begin(), got.end(), expected.begin(), expected.end(),
                      std::inserter(extra, extra.end()));
  std::set_difference(expected.begin(), expected.end(), got.begin(), got.end(),
                      std::inserter(missing, missing.end()));
  return "beyond what is expected:\n" + Describe(extra) + "missing:\n" + Describe(missing);
}

// Owns one installation with two download folders (area/dl1 and area/dl2), an upload folder that
// the path list does not name, src for archives in the making and fresh for the database to
// compare with. A test calls MakeArea() and Build(), changes files, runs Update(), and then sets
// Reachable() on the updated database against FreshBuild().
class UpdateArea {
 public:
  UpdateArea() {
    for (const char* dir : {"area/dl1", "area/dl2", "upload", "fresh", "src"}) {
      testkit::MakeDirs(site_.path(dir));
    }
    testkit::WriteFile(site_.path("paths.lst"),
                       site_.path("area/dl1") + "/\r\n" + site_.path("area/dl2") + "/\r\n");
    site_.WriteStandardConfig(site_.path("paths.lst"), "90");
  }
  const Installation& site() const { return site_; }
  std::string dl(int n) const { return site_.path("area/dl" + std::to_string(n)); }

  // The old archive goes first, so the new one holds just the members given; remove() accepts a
  // path that does not exist.
  void Zip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& m) {
    std::filesystem::remove(path);
    e2e::MakeZip(path, m);
  }

  // The usual area: a few archives, one nesting another, members shared.
  void MakeArea() {
    // Six archives with 14 members in all: two in PACK.ZIP, two in the archive nested in it, eight
    // in A0 to A3, two in B.ZIP. The counts that tests expect in summaries rest on these numbers,
    // so a change here changes them too.
    Zip(site_.path("src/INNER.ZIP"), {{"IN1.TXT", "inner one"}, {"IN2.TXT", "inner two"}});
    Zip(dl(1) + "/PACK.ZIP",
        {{"PACK.TXT", "pack"}, {"INNER.ZIP", testkit::ReadFile(site_.path("src/INNER.ZIP"))}});
    for (int i = 0; i < 4; ++i) {
      Zip(dl(1) + "/A" + std::to_string(i) + ".ZIP",
          {{"COMMON.TXT", "shared"},
           {"OWN" + std::to_string(i) + ".TXT", "own " + std::to_string(i)}});
    }
    Zip(dl(2) + "/B.ZIP", {{"B1.TXT", "b one"}, {"B2.TXT", "b two"}});
  }

  // One archive added, one removed, one changed in place.
  void ChangeOneOfEachKind() {
    Zip(dl(2) + "/NEW.ZIP", {{"NEW.TXT", "new"}});
    std::filesystem::remove(dl(1) + "/A1.ZIP");
    Zip(dl(1) + "/A2.ZIP", {{"CHANGED.TXT", "changed"}});
  }

  testkit::RunResult Build() const { return site_.Run("KIVODB15"); }
  testkit::RunResult Update() const { return site_.Run("KIVODB15", {"--update"}); }

  // A tester records upload (a host path) in the upload folder.
  void Record(const std::string& upload) const {
    testkit::RunResult run =
        site_.Run("KIVOFC15", {upload, "UPLOAD"}, site_.path("upload"), "", 120);
    ASSERT_TRUE(run.status == 0 || run.status == 2) << run.status << run.err;
  }

  // A full build of the folders as they are now, in a folder of its own.
  std::multiset<Member> FreshBuild() const {
    // A plain build adds to the database it finds, so the folder must be empty for a result that
    // shows the present archives alone.
    std::filesystem::remove_all(site_.path("fresh"));
    testkit::MakeDirs(site_.path("fresh"));
    // KIVO.CFG is pointed at fresh for this one build, so nothing else may run in the installation
    // meanwhile. Recorded uploads outside the download folders are not in the result; tests that
    // keep such uploads add them to the expectation or take them out of the other side.
    site_.WriteConfig(
        {site_.path("paths.lst"), site_.path("fresh"), "N", "90", site_.path("report.txt"), "N"});
    testkit::RunResult run = Build();
    EXPECT_EQ(run.status, 0) << run.err;
    // Must come back before the next Build() or Update(), which would otherwise work on fresh.
    site_.WriteStandardConfig(site_.path("paths.lst"), "90");
    ExpectCheckClean(site_, site_.path("fresh"));
    return Reachable(site_, site_.path("fresh"));
  }

 private:
  Installation site_;
};

// Sets a file's modification time (to make a replacement look the same).
void SetTime(const std::string& path, time_t when) {
  // utimbuf holds whole seconds, for access and modification alike. The inode number and the
  // change time stay the file's own, so a program that looks at these can still tell a
  // replacement.
  struct utimbuf times {
    when, when
  };
  ASSERT_EQ(utime(path.c_str(), &times), 0);
}

// One case for UpdateChange: apply runs between the build and the update, and extra, null where a
// fresh build is the whole expectation, adds the members that such a build cannot find.
struct Change {
  const char* name;
  std::function<void(UpdateArea&)> apply;
  std::function<void(UpdateArea&, std::multiset<Member>&)> extra;  // members beyond a fresh build
};

const Change kChanges[] = {
    {"nothing", [](UpdateArea&) {}, nullptr},
    {"added",
     [](UpdateArea& a) {
       a.Zip(a.dl(2) + "/NEW.ZIP", {{"NEW.TXT", "new"}, {"COMMON.TXT", "shared"}});
     },
     nullptr},
    {"removed", [](UpdateArea& a) { std::filesystem::remove(a.dl(1) + "/A1.ZIP"); }, nullptr},
    {"changed in place",
     [](UpdateArea& a) {
       a.Zip(a.dl(1) + "/A2.ZIP", {{"CHANGED.TXT", "changed"}, {"MORE.TXT", "more and more"}});
     },
     nullptr},
    {"replaced by another archive of the same name, size and time",
     [](UpdateArea& a) {
       std::string path = a.dl(2) + "/B.ZIP";
       struct stat before {};
       ASSERT_EQ(stat(path.c_str(), &before), 0);
       std::string other = a.site().path("src/B.ZIP");
       // The contents differ in letters but not in length, five characters each, so that both
       // archives come out at the same size; the next line makes sure of it.
       a.Zip(other, {{"B1.TXT", "b ONE"}, {"B2.TXT", "b TWO"}});
       ASSERT_EQ(testkit::FileSize(other), before.st_size);
       SetTime(other, before.st_mtime);
       // Renaming puts a different file under the old path, where overwriting would have kept the
       // inode number.
       std::filesystem::rename(other, path);
       SetTime(path, before.st_mtime);
     },
     nullptr},
    {"the path list's folders in another order, nothing else changed",
     [](UpdateArea& a) {
       // FreshBuild() reads the reversed list while the updated database was begun with dl1 first,
       // so the labels must agree although the folders' positions in the list do not.
       testkit::WriteFile(a.site().path("paths.lst"), a.dl(2) + "/\r\n" + a.dl(1) + "/\r\n");
     },
     nullptr},
    {"renamed",
     [](UpdateArea& a) { std::filesystem::rename(a.dl(1) + "/A3.ZIP", a.dl(1) + "/Z3.ZIP"); },
     nullptr},
    {"a nested archive inside a changed one",
     [](UpdateArea& a) {
       a.Zip(a.site().path("src/INNER.ZIP"), {{"IN1.TXT", "inner one"}, {"IN3.TXT", "inner 3"}});
       a.Zip(a.dl(1) + "/PACK.ZIP",
             {{"PACK.TXT", "pack"},
              {"INNER.ZIP", testkit::ReadFile(a.site().path("src/INNER.ZIP"))}});
     },
     nullptr},
    {"a recorded upload moved into an area",
     [](UpdateArea& a) {
       std::string up = a.site().path("upload/UP1.ZIP");
       a.Zip(up, {{"UP1.TXT", "upload one"}, {"UP2.TXT", "upload two"}});
       a.Record(up);
       ASSERT_EQ(a.Update().status, 0);  // the update knows the upload
       std::filesystem::rename(up, a.dl(2) + "/UP1.ZIP");
     },
     nullptr},
    {"a recorded upload deleted",
     [](UpdateArea& a) {
       std::string up = a.site().path("upload/UP2.ZIP");
       a.Zip(up, {{"GONE.TXT", "the caller's"}});
       a.Record(up);
       // No update runs between the recording and the deletion, so the update first meets these
       // records when their archive is already gone.
       std::filesystem::remove(up);
     },
     nullptr},
    {"a recorded upload that stays",
     [](UpdateArea& a) {
       std::string up = a.site().path("upload/UP3.ZIP");
       a.Zip(up, {{"STAY.TXT", "stays"}});
       a.Record(up);
     },
     [](UpdateArea& a, std::multiset<Member>& expected) {
       // The label is taken from the tested database's own record, since a fresh build does not
       // look into the upload folder. Names are padded with blanks, hence the test for a
       // beginning: rfind with position 0 matches there or nowhere.
       for (const e2e::Record& r : e2e::ReadRecords(a.site().db())) {
         if (r.name.rfind("STAY.TXT", 0) == 0) expected.emplace(r.crc, r.name, r.label);
       }
     }},
    {"an upload recorded straight inside an area",
     [](UpdateArea& a) {
       std::string up = a.dl(2) + "/SYNC.ZIP";
       a.Zip(up, {{"SYNC.TXT", "uploaded into the area"}});
       a.Record(up);
     },
     nullptr},
};

class UpdateChange : public ::testing::TestWithParam<size_t> {};

// The order matters: extra and the final comparison read the updated database, which FreshBuild()
// leaves alone because it writes to a folder of its own.
TEST_P(UpdateChange, LeavesWhatAFreshBuildWouldHold) {
  const Change& change = kChanges[GetParam()];
  UpdateArea area;
  area.MakeArea();
  ASSERT_EQ(area.Build().status, 0);
  change.apply(area);
  testkit::RunResult run = area.Update();
  ASSERT_EQ(run.status, 0) << change.name << "\n" << run.err;
  EXPECT_NE(run.err.find("KIVODB15: Update: "), std::string::npos) << run.err;
  ExpectCheckClean(area.site(), area.site().db());
  std::multiset<Member> expected = area.FreshBuild();
  if (change.extra) change.extra(area, expected);
  std::multiset<Member> got = Reachable(area.site(), area.site().db());
  EXPECT_TRUE(got == expected) << change.name << "\n" << Difference(got, expected);
  // A second update finds nothing more to do.
  testkit::RunResult again = area.Update();
  EXPECT_EQ(again.status, 0) << again.err;
  // Three zeros show that the first update also wrote down what it did; a change it handled but
  // did not note would be counted again here.
  EXPECT_NE(again.err.find(": 0 archives added, 0 changed, 0 removed"), std::string::npos)
      << change.name << "\n"
      << again.err;
  EXPECT_EQ(Reachable(area.site(), area.site().db()), got) << change.name;
}

INSTANTIATE_TEST_SUITE_P(Changes, UpdateChange,
                         ::testing::Range<size_t>(0, sizeof kChanges / sizeof kChanges[0]));

TEST(Update, TheSummaryCountsEachKindOfChange) {
  UpdateArea area;
  area.MakeArea();
  ASSERT_EQ(area.Build().status, 0);
  area.ChangeOneOfEachKind();
  testkit::RunResult run = area.Update();
  ASSERT_EQ(run.status, 0) << run.err;
  // Unchanged are PACK, A0, A3 and B. The keys added belong to NEW.TXT and CHANGED.TXT; the four
  // removed are the two of A1 and the two that A2 had before. A changed archive thus counts on
  // both sides.
  EXPECT_NE(run.err.find(": 1 archives added, 1 changed, 1 removed, 4 unchanged; 2 keys added, 4 "
                         "removed; "),
            std::string::npos)
      << run.err;
}

TEST(Update, ADatabaseWithoutItsCatalogIsBroughtInLineOnce) {
  UpdateArea area;
  area.MakeArea();
  ASSERT_EQ(area.Build().status, 0);
  std::filesystem::remove(area.site().db() + "/KIVO.CAT");
  area.Zip(area.dl(2) + "/NEW.ZIP", {{"NEW.TXT", "new"}});
  std::filesystem::remove(area.dl(1) + "/A0.ZIP");
  testkit::RunResult run = area.Update();
  ASSERT_EQ(run.status, 0) << run.err;
  // Unchanged archives are taken over as they stand: only the new one is indexed.
  EXPECT_NE(run.err.find(": 1 archives added, 0 changed, 0 removed, 5 unchanged; 1 keys added, 2 "
                         "removed"),
            std::string::npos)
      << run.err;
  ExpectCheckClean(area.site(), area.site().db());
  EXPECT_EQ(Reachable(area.site(), area.site().db()), area.FreshBuild());
}

TEST(Update, ADatabaseBuiltTwiceKeepsEachMemberOnce) {
  UpdateArea area;
  area.MakeArea();
  ASSERT_EQ(area.Build().status, 0);
  ASSERT_EQ(area.Build().status, 0);
  testkit::RunResult run = area.Update();
  ASSERT_EQ(run.status, 0) << run.err;
  ExpectCheckClean(area.site(), area.site().db());
  EXPECT_EQ(Reachable(area.site(), area.site().db()), area.FreshBuild());
}

// A complete build says every record is accounted for, unless a tester's
// records stood before it unaccounted: the next update still looks at those.
TEST(Update, ABuildAccountsForTheRecordsOnlyWhenAllBeforeItWere) {
  UpdateArea area;
  area.MakeArea();
  ASSERT_EQ(area.Build().status, 0);
  auto last_line = [&] {
    std::string text = testkit::ReadFile(area.site().db() + "/KIVO.CAT");
    // Starting at size - 2 steps over the newline that ends the text, so the search finds the one
    // before the last line. With a single line rfind gives npos, and npos + 1 is 0, so the whole
    // text comes back.
    size_t start = text.rfind('\n', text.size() - 2);
    return text.substr(start + 1);
  };
  const size_t records = e2e::ReadRecords(area.site().db()).size();
  EXPECT_EQ(last_line(), "W " + std::to_string(records) + "\n");
  std::string up = area.site().path("upload/UP.ZIP");
  area.Zip(up, {{"UP.TXT", "recorded between the builds"}});
  area.Record(up);
  ASSERT_EQ(area.Build().status, 0);
  // The upload's records came between the builds and no update has looked at them, so the second
  // build may not end the catalog with a W line, although it was complete itself.
  EXPECT_NE(last_line().substr(0, 2), "W ");
  ASSERT_EQ(area.Update().status, 0);
  std::multiset<Member> expected = area.FreshBuild();
  for (const e2e::Record& r : e2e::ReadRecords(area.site().db())) {
    if (r.name.rfind("UP.TXT", 0) == 0) expected.emplace(r.crc, r.name, r.label);
  }
  EXPECT_EQ(Reachable(area.site(), area.site().db()), expected) << "the upload stays";
}

TEST(Update, AFolderThatIsNotThereKeepsItsArchivesAndFails) {
  UpdateArea area;
  area.MakeArea();
  ASSERT_EQ(area.Build().status, 0);
  std::multiset<Member> before = Reachable(area.site(), area.site().db());
  // The path list goes on naming dl2, as with a disk that is not mounted. Taking the missing
  // folder for an empty one would drop B.ZIP's keys.
  std::filesystem::rename(area.dl(2), area.site().path("area/unmounted"));
  testkit::RunResult run = area.Update();
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("names no folder"), std::string::npos) << run.err;
  EXPECT_EQ(Reachable(area.site(), area.site().db()), before);
}

// Every writer lets the writer lock go with its index's record removed: one
// left behind would be removed after the next writer took the lock, and that
// writer's repair could meet it going and fail its recording.
TEST(Update, EveryTurnEndsWithTheIndexRecordRemoved) {
  UpdateArea area;
  area.MakeArea();
  ASSERT_EQ(area.Build().status, 0);
  area.ChangeOneOfEachKind();
  std::string up = area.site().path("upload/UP.ZIP");
  area.Zip(up, {{"UP.TXT", "recorded"}});
  const std::string log = area.site().path("turns.log");
  // LD_PRELOAD works when a program is loaded, so it acts on the programs started from here on and
  // not on the running test; it has to be unset before later tests start theirs.
  setenv("LD_PRELOAD", KIVO_TURNCHECK_SHIM, 1);
  setenv("KIVO_TURN_LOG", log.c_str(), 1);
  // Three turns are watched: an update with changes to write, a tester's recording, and an update
  // that has a deleted upload to take out.
  testkit::RunResult run = area.Update();
  area.Record(up);
  std::filesystem::remove(up);
  testkit::RunResult again = area.Update();
  unsetenv("LD_PRELOAD");
  unsetenv("KIVO_TURN_LOG");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(again.status, 0) << again.err;
  std::string turns = testkit::ReadFile(log);
  // Without this line an empty or missing log would pass the next check for want of a left entry.
  EXPECT_NE(turns.find("free "), std::string::npos) << "the shim saw the writers' turns";
  EXPECT_EQ(turns.find("left "), std::string::npos) << turns;
}

TEST(Update, AnArchiveItCannotReadIsPassedOverAndTheRunFails) {
  UpdateArea area;
  area.MakeArea();
  ASSERT_EQ(area.Build().status, 0);
  area.Zip(area.dl(2) + "/NEW.ZIP", {{"NEW.TXT", "new"}});
  area.Zip(area.dl(2) + "/LOCKED.ZIP", {{"LOCKED.TXT", "locked"}});
  // The tests run as root, whom permissions do not stop: the shim refuses it.
  setenv("LD_PRELOAD", KIVO_OPENFAIL_SHIM, 1);
  setenv("KIVO_FAIL_OPEN", "/LOCKED.ZIP", 1);
  // Error 13 is EACCES, what a user without read permission would get. NEW.ZIP is not refused and
  // must still be indexed in the same run.
  setenv("KIVO_FAIL_ERRNO", "13", 1);
  testkit::RunResult run = area.Update();
  unsetenv("LD_PRELOAD");
  unsetenv("KIVO_FAIL_OPEN");
  unsetenv("KIVO_FAIL_ERRNO");
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("LOCKED.ZIP"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(": 1 archives added"), std::string::npos) << run.err;
  // The next update, able to read it, indexes it.
  testkit::RunResult next = area.Update();
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_NE(next.err.find(": 1 archives added"), std::string::npos) << next.err;
  EXPECT_EQ(Reachable(area.site(), area.site().db()), area.FreshBuild());
}

}  // namespace

namespace {

// Runs KIVODB15 with args under the fault shim, killed before its n-th write
// to KIVO.NDX (n 0: only counted); the number of writes it made.
long RunKilledAt(const UpdateArea& area, const std::vector<std::string>& args, long n) {
  // The shim takes its orders from the environment and leaves its count in a file. A run with n 0
  // goes through undisturbed and gives the number of writes from which callers choose their kill
  // points.
  const std::string count_file = area.site().path("writes");
  std::filesystem::remove(count_file);
  setenv("LD_PRELOAD", KIVO_FAULT_SHIM, 1);
  setenv("KIVO_FAULT_FILE", (area.site().db() + "/KIVO.NDX").c_str(), 1);
  setenv("KIVO_FAULT_COUNT", count_file.c_str(), 1);
  setenv("KIVO_FAULT_AT", std::to_string(n).c_str(), 1);
  setenv("KIVO_FAULT_ACTION", "kill", 1);
  testkit::RunResult run = area.site().Run("KIVODB15", args);
  for (const char* name : {"LD_PRELOAD", "KIVO_FAULT_FILE", "KIVO_FAULT_COUNT", "KIVO_FAULT_AT",
                           "KIVO_FAULT_ACTION"}) {
    unsetenv(name);
  }
  long writes = 0;
  std::ifstream(count_file) >> writes;
  if (n == 0) {
    EXPECT_EQ(run.status, 0) << run.err;
  } else if (writes >= n) {
    // A process ended by a signal is reported as 128 plus its number, 137 for SIGKILL. With fewer
    // writes than n the kill was not reached, and nothing is asked of the status.
    EXPECT_EQ(run.status, 128 + SIGKILL) << run.err;
  }
  return writes;
}

// The changes every killed update meets: an archive added, one removed, one
// changed, a nested one changed, an upload recorded and one deleted.
void ChangeEverything(UpdateArea& area) {
  area.Zip(area.dl(2) + "/NEW.ZIP", {{"NEW.TXT", "new"}, {"COMMON.TXT", "shared"}});
  std::filesystem::remove(area.dl(1) + "/A1.ZIP");
  area.Zip(area.dl(1) + "/A2.ZIP", {{"CHANGED.TXT", "changed"}, {"MORE.TXT", "more"}});
  area.Zip(area.site().path("src/INNER.ZIP"), {{"IN1.TXT", "inner one"}, {"IN9.TXT", "nine"}});
  area.Zip(
      area.dl(1) + "/PACK.ZIP",
      {{"PACK.TXT", "pack"}, {"INNER.ZIP", testkit::ReadFile(area.site().path("src/INNER.ZIP"))}});
  area.Zip(area.site().path("upload/UP.ZIP"), {{"UPONE.TXT", "kept"}});
  area.Record(area.site().path("upload/UP.ZIP"));
  area.Zip(area.site().path("upload/GONE.ZIP"), {{"UPGONE.TXT", "gone"}});
  area.Record(area.site().path("upload/GONE.ZIP"));
  std::filesystem::remove(area.site().path("upload/GONE.ZIP"));
}

// Copies the database files' bytes, into the very files already there when
// restoring: the catalog knows KIVO.DAT by its inode number.
void CopyDatabase(const std::string& from, const std::string& to) {
  testkit::MakeDirs(to);
  // Files that the source lacks are removed first, so nothing that a run has created since the
  // copy stays behind in the restored folder.
  for (const auto& file : std::filesystem::directory_iterator(to)) {
    if (!std::filesystem::exists(from + "/" + file.path().filename().string())) {
      std::filesystem::remove(file.path());
    }
  }
  for (const auto& file : std::filesystem::directory_iterator(from)) {
    testkit::WriteFile(to + "/" + file.path().filename().string(),
                       testkit::ReadFile(file.path().string()));
  }
}

std::vector<long> Points(long writes, long most) {
  std::vector<long> points;
  // Integer division keeps the step at 1 until writes reaches twice most, so the list may be
  // longer than most: with most 60, 119 writes give 119 points, and 250 give step 4 and the 63
  // points 1, 5, up to 249.
  long step = std::max(1L, writes / most);
  for (long n = 1; n <= writes; n += step) points.push_back(n);
  return points;
}

TEST(UpdateKilled, BeforeAnyIndexWriteTheNextUpdateEndsAsACleanOne) {
  UpdateArea area;
  area.MakeArea();
  ASSERT_EQ(area.Build().status, 0);
  ChangeEverything(area);
  const std::string saved = area.site().path("saved-db");
  CopyDatabase(area.site().db(), saved);
  // This unkilled run has two uses: it counts the writes, and it leaves the state that the later
  // rounds must reach. A fresh build would not do, as it lacks the upload that stays.
  long writes = RunKilledAt(area, {"--update"}, 0);
  ASSERT_GT(writes, 10);
  const std::multiset<Member> clean = Reachable(area.site(), area.site().db());
  for (long n : Points(writes, 60)) {
    SCOPED_TRACE("killed before index write " + std::to_string(n) + " of " +
                 std::to_string(writes));
    CopyDatabase(saved, area.site().db());
    RunKilledAt(area, {"--update"}, n);
    const std::string left = testkit::ReadFile(area.site().db() + "/KIVO.CAT");
    testkit::RunResult next = area.Update();
    ASSERT_EQ(next.status, 0) << next.err;
    ExpectCheckClean(area.site(), area.site().db());
    std::multiset<Member> got = Reachable(area.site(), area.site().db());
    ASSERT_TRUE(got == clean) << Difference(got, clean) << next.err << "catalog left:\n"
                              << left << "catalog after:\n"
                              << testkit::ReadFile(area.site().db() + "/KIVO.CAT");
  }
}

// The build's node cache: the default (one flush at the end, in this small
// area) and one of 1 KiB, which flushes again and again along the way.
class UpdateKilledBuild : public ::testing::TestWithParam<const char*> {};

TEST_P(UpdateKilledBuild, ABuildKilledAnywhereIsFinishedByTheNextUpdate) {
  // The variable stays set through the rounds below, so the fresh build, the killed builds and the
  // updates after them share one cache size.
  if (GetParam()[0] != '\0') setenv("KIVO_NODE_CACHE_KIB", GetParam(), 1);
  UpdateArea area;
  area.MakeArea();
  for (int i = 0; i < 12; ++i) {
    area.Zip(
        area.dl(2) + "/C" + std::to_string(i) + ".ZIP",
        {{"C" + std::to_string(i) + ".TXT", "c " + std::to_string(i)}, {"COMMON.TXT", "shared"}});
  }
  const std::multiset<Member> fresh = area.FreshBuild();
  // FreshBuild() wrote to its own folder, so the database here is still empty and this counting
  // run does the same work as the killed ones.
  long writes = RunKilledAt(area, {}, 0);
  ASSERT_GE(writes, 2);
  for (long n : Points(writes, 30)) {
    SCOPED_TRACE("build killed before index write " + std::to_string(n) + " of " +
                 std::to_string(writes));
    // The whole folder goes, catalog included, because a build would add to what a killed one had
    // left and make other writes than those counted.
    std::filesystem::remove_all(area.site().db());
    testkit::MakeDirs(area.site().db());
    RunKilledAt(area, {}, n);
    testkit::RunResult next = area.Update();
    ASSERT_EQ(next.status, 0) << next.err;
    ExpectCheckClean(area.site(), area.site().db());
    std::multiset<Member> got = Reachable(area.site(), area.site().db());
    ASSERT_TRUE(got == fresh) << Difference(got, fresh) << next.err;
  }
  unsetenv("KIVO_NODE_CACHE_KIB");
}

INSTANTIATE_TEST_SUITE_P(NodeCaches, UpdateKilledBuild, ::testing::Values("", "1"));

}  // namespace

namespace {

// 16 testers record distinct uploads, three rounds each, while updates run one
// after another over an area that changes under them: no tester is refused,
// and every member they recorded is reachable once the last update is done.
TEST(UpdateConcurrent, TestersRecordingWhileUpdatesRunAreNeverRefused) {
  // Sixteen testers with five rounds make 80 uploads of two members, the 160 names expected at the
  // end.
  constexpr int kTesters = 16, kRounds = 5;
  UpdateArea area;
  area.MakeArea();
  for (int i = 0; i < 40; ++i) {
    area.Zip(area.dl(2) + "/D" + std::to_string(i) + ".ZIP",
             {{"D" + std::to_string(i) + ".TXT", "d " + std::to_string(i)}});
  }
  ASSERT_EQ(area.Build().status, 0);
  for (int i = 0; i < kTesters; ++i) {
    for (int r = 0; r < kRounds; ++r) {
      std::string name = "T" + std::to_string(i) + "R" + std::to_string(r);
      testkit::MakeDirs(area.site().path("upload/n" + std::to_string(i)));
      area.Zip(area.site().path("upload/n" + std::to_string(i) + "/" + name + ".ZIP"),
               {{name + "A.TXT", name + " a"}, {name + "B.TXT", name + " b"}});
    }
  }
  std::atomic<bool> testers_done{false};
  std::vector<testkit::RunResult> updates;
  // Only this thread touches updates until join(), so the vector needs no lock; the flag is atomic
  // because two threads use it.
  std::thread updater([&] {
    for (int n = 0; !testers_done; ++n) {
      // The area changes between updates: one archive added, one removed.
      area.Zip(area.dl(2) + "/E" + std::to_string(n) + ".ZIP",
               {{"E" + std::to_string(n) + ".TXT", "e " + std::to_string(n)}});
      std::filesystem::remove(area.dl(2) + "/D" + std::to_string(n % 40) + ".ZIP");
      updates.push_back(area.Update());
    }
  });
  std::vector<std::future<std::vector<testkit::RunResult>>> testers;
  for (int i = 0; i < kTesters; ++i) {
    testers.push_back(std::async(std::launch::async, [&area, i] {
      std::vector<testkit::RunResult> runs;
      std::string node = area.site().path("upload/n" + std::to_string(i));
      for (int r = 0; r < kRounds; ++r) {
        std::string name = "T" + std::to_string(i) + "R" + std::to_string(r) + ".ZIP";
        runs.push_back(area.site().Run("KIVOFC15", {name, "UPLOAD"}, node, "", 120));
      }
      return runs;
    }));
  }
  for (auto& tester : testers) {
    for (const testkit::RunResult& run : tester.get()) {
      EXPECT_EQ(run.status, 0) << run.err;
    }
  }
  testers_done = true;
  updater.join();
  ASSERT_GE(updates.size(), 2u) << "updates ran while the testers did";
  for (const testkit::RunResult& run : updates) EXPECT_EQ(run.status, 0) << run.err;
  // Takes in what testers recorded after the last of the concurrent updates had looked.
  testkit::RunResult last = area.Update();
  ASSERT_EQ(last.status, 0) << last.err;
  ExpectCheckClean(area.site(), area.site().db());
  std::multiset<std::string> recorded;
  for (const auto& [crc, name, label] : Reachable(area.site(), area.site().db())) {
    // No member of the area's own archives begins with T, so the first letter tells the testers'
    // members apart.
    if (name[0] == 'T') recorded.insert(name);
  }
  EXPECT_EQ(recorded.size(), static_cast<size_t>(kTesters * kRounds * 2))
      << "every recorded member reachable, once";
  std::multiset<Member> expected = area.FreshBuild();
  std::multiset<Member> got = Reachable(area.site(), area.site().db());
  // The uploads lie outside the download folders and are missing from the fresh build, so they are
  // taken out before the comparison.
  std::erase_if(got, [](const Member& m) { return std::get<1>(m)[0] == 'T'; });
  EXPECT_TRUE(got == expected) << Difference(got, expected);
}

}  // namespace

namespace {

TEST(Update, ADatabasePutBackUnderANewerCatalogIsComparedAfresh) {
  UpdateArea area;
  area.MakeArea();
  ASSERT_EQ(area.Build().status, 0);
  const std::string saved = area.site().path("saved-db");
  CopyDatabase(area.site().db(), saved);
  area.Zip(area.dl(2) + "/NEW.ZIP", {{"NEW.TXT", "new"}});
  ASSERT_EQ(area.Update().status, 0);
  // The sysop puts last night's files back over today's, all but the catalog.
  const std::string catalog = testkit::ReadFile(area.site().db() + "/KIVO.CAT");
  // This also puts back the old catalog, which the next line replaces with the newer one; that one
  // was written after NEW.ZIP was indexed, while the restored index has no key for it.
  CopyDatabase(saved, area.site().db());
  testkit::WriteFile(area.site().db() + "/KIVO.CAT", catalog);
  testkit::RunResult run = area.Update();
  ASSERT_EQ(run.status, 0) << run.err;
  // Believing the catalog would count NEW.ZIP as unchanged and leave it unindexed; the comparison
  // with a fresh build would then show NEW.TXT as missing.
  EXPECT_NE(run.err.find("Archive catalog not used"), std::string::npos) << run.err;
  ExpectCheckClean(area.site(), area.site().db());
  std::multiset<Member> got = Reachable(area.site(), area.site().db());
  std::multiset<Member> expected = area.FreshBuild();
  EXPECT_TRUE(got == expected) << Difference(got, expected);
}

}  // namespace
