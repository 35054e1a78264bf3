// The area report end to end: a small file area built for it (exact copies,
// partial overlaps, nested archives holding copies, a hostile archive name,
// an archive gone and one changed since the build, a recorded upload),
// indexed by the real builder and tester, reported by KIVODR15 --areas as
// text, CSV and JSON; every number checked against tests/areas/oracle.py,
// which works them out from the archives themselves with Python's zipfile.
// Then the HTML page in a headless Chromium, and the command lines it refuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "e2ekit.h"
#include "records.h"

namespace {

using e2e::Installation;

const std::string kSourceDir = KIVO_SOURCE_DIR;

std::string Text(char fill, size_t count, const std::string& tail) {
  return std::string(count, fill) + tail;
}

// The member contents: A to G and a few unique ones; A and D compress well.
const std::string kA = Text('a', 3000, "alpha"), kB = "bravo bravo", kC = "charlie\n",
                  kD = Text('d', 5000, "delta"), kE = "echo echo echo", kF = "foxtrot",
                  kG = "golf, only here";

// One archive of the area: where it is, and its group (the uploads last).
struct Placed {
  std::string path;
  size_t group;
};

// The area and everything the test knows of it.
class Area {
 public:
  // alone adds archives whose members are found nowhere else (the ones the
  // catalog may spare the report), one of them rewritten in place after the
  // build.
  explicit Area(bool alone = false) : alone_(alone) {
    for (const char* folder : {"dl1", "dl2", "dl3", "up", "built", "stage"}) {
      testkit::MakeDirs(site_.path(folder));
    }
    folders_ = {site_.path("dl1") + "/", site_.path("dl2") + "/", site_.path("dl3") + "/"};
    std::string inner = site_.path("stage/INNER.ZIP"), pack = site_.path("stage/PACK.ZIP");
    e2e::MakeZip(inner, {{"D.TXT", kD}, {"E.TXT", kE}});
    e2e::MakeZip(pack, {{"B.TXT", kB}, {"D.TXT", kD}});
    Add(0, "BIG.ZIP", {{"D.TXT", kD}, {"E.TXT", kE}, {"F.TXT", kF}, {"G.TXT", kG}});
    Add(0, "ORIG.ZIP", {{"A.TXT", kA}, {"B.TXT", kB}, {"C.TXT", kC}});
    Add(1, "COPY.ZIP", {{"A.TXT", kA}, {"B.TXT", kB}, {"C.TXT", kC}});
    Add(1, "TWIN.ZIP", {{"A.TXT", kA}, {"B.TXT", kB}, {"C.TXT", kC}});
    Add(1, "Q\"<b>&c,'d\x01.ZIP", {{"A.TXT", kA}, {"B.TXT", kB}, {"C.TXT", kC}});
    Add(1, "PART.ZIP", {{"A.TXT", kA}, {"X.TXT", "x-ray, only here"}});
    Add(1, "NEST.ZIP", {{"INNER.ZIP", testkit::ReadFile(inner)}, {"NOTE.TXT", "only here"}});
    Add(2, "WRAP.ZIP", {{"SUB/PACK.ZIP", testkit::ReadFile(pack)}, {"EMPTY/", ""}});
    Add(2, "SPLIT.ZIP", {{"B.TXT", kB}, {"E.TXT", kE}}, true);
    Add(2, "GONE.ZIP", {{"A.TXT", kA}, {"Y.TXT", "yankee, only here"}});
    Add(2, "CHANGED.ZIP", {{"C.TXT", kC}, {"Z.TXT", "zulu, as indexed"}});
    if (alone_) {
      Add(0, "ALONE.ZIP", {{"H.TXT", "hotel, only here"}, {"I.TXT", Text('i', 900, "ndia")}});
      Add(1, "SOLE.ZIP", {{"J.TXT", "juliett, only here"}});
      Add(2, "INPLACE.ZIP", {{"K.TXT", "kilo 4711 only!!"}, {"L.TXT", "lima, only here"}});
    }
    std::string paths;
    for (const std::string& folder : folders_) paths += folder + "\r\n";
    testkit::WriteFile(site_.path("paths.lst"), paths);
    // An upload accepted with its copy recorded: the threshold never declines.
    site_.WriteStandardConfig(site_.path("paths.lst"), "101");
  }

  // Builds the database, records the upload, then takes GONE.ZIP away and
  // rewrites a member of CHANGED.ZIP.
  void IndexAndChange() {
    testkit::RunResult built = site_.Run("KIVODB15");
    ASSERT_EQ(built.status, 0) << built.err;
    std::string upload = site_.path("up/UP.ZIP");
    e2e::MakeZip(upload, {{"F.TXT", kF}, {"W.TXT", "whiskey, only here"}});
    Snapshot(upload, folders_.size());
    testkit::RunResult tested = site_.Run("KIVOFC15", {upload, "UPLOAD"});
    ASSERT_EQ(tested.status, 2) << tested.out << tested.err;
    ASSERT_EQ(std::remove(site_.path("dl3/GONE.ZIP").c_str()), 0);
    std::remove(site_.path("dl3/CHANGED.ZIP").c_str());
    e2e::MakeZip(site_.path("dl3/CHANGED.ZIP"), {{"C.TXT", kC}, {"Z.TXT", "zulu, rewritten"}});
    if (alone_) {
      // The same length and the same inode: only its time tells the change.
      std::string inplace = site_.path("dl3/INPLACE.ZIP");
      struct stat before;
      ASSERT_EQ(stat(inplace.c_str(), &before), 0);
      std::string staged = site_.path("stage/INPLACE.ZIP");
      e2e::MakeZip(staged, {{"K.TXT", "kilo 0815 only!!"}, {"L.TXT", "lima, only here"}});
      ASSERT_EQ(testkit::FileSize(staged), before.st_size);
      testkit::WriteFile(inplace, testkit::ReadFile(staged));
      struct timespec times[2] = {before.st_mtim, before.st_mtim};
      times[1].tv_sec += 1;
      ASSERT_EQ(utimensat(AT_FDCWD, inplace.c_str(), times, 0), 0);
      struct stat after;
      ASSERT_EQ(stat(inplace.c_str(), &after), 0);
      ASSERT_EQ(after.st_ino, before.st_ino);
    }
  }

  testkit::RunResult Report(const std::vector<std::string>& options) const {
    std::vector<std::string> args = {"--areas"};
    args.insert(args.end(), options.begin(), options.end());
    return site_.Run("KIVODR15", args);
  }

  // Writes the oracle's manifest, runs it, and returns its status and output.
  testkit::RunResult Oracle(const std::string& text, const std::string& csv,
                            const std::string& json) const {
    std::string manifest = "{\"folders\": [";
    for (size_t i = 0; i < folders_.size(); ++i) manifest += (i ? ", " : "") + Quoted(folders_[i]);
    manifest += "], \"archives\": [";
    for (size_t i = 0; i < placed_.size(); ++i) {
      manifest += std::string(i ? ", " : "") + "{\"path\": " + Quoted(placed_[i].path) +
                  ", \"group\": " + std::to_string(placed_[i].group) +
                  ", \"built\": " + Quoted(site_.path("built/" + std::to_string(i) + ".zip")) + "}";
    }
    manifest += "], \"reports\": {\"text\": " + Quoted(text) + ", \"csv\": " + Quoted(csv) +
                ", \"json\": " + Quoted(json) + "}}";
    testkit::WriteFile(site_.path("manifest.json"), manifest);
    return testkit::Run("/usr/bin/python3",
                        {kSourceDir + "/tests/areas/oracle.py", site_.path("manifest.json")},
                        site_.root());
  }

  const Installation& site() const { return site_; }
  std::string Folder(size_t i) const { return folders_[i]; }

 private:
  bool alone_;
  Installation site_;
  std::vector<std::string> folders_;
  std::vector<Placed> placed_;

  void Add(size_t group, const std::string& name,
           const std::vector<std::pair<std::string, std::string>>& members,
           bool through_pipe = false) {
    std::string path = folders_[group] + name;
    e2e::MakeZip(path, members, through_pipe);
    Snapshot(path, group);
  }

  // A copy of the archive as it is indexed, for the oracle.
  void Snapshot(const std::string& path, size_t group) {
    testkit::WriteFile(site_.path("built/" + std::to_string(placed_.size()) + ".zip"),
                       testkit::ReadFile(path));
    placed_.push_back({path, group});
  }

  // A JSON string of an ASCII name, control bytes escaped.
  static std::string Quoted(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') {
        quoted += '\\';
        quoted += c;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04x", c);
        quoted += escape;
      } else {
        quoted += c;
      }
    }
    return quoted + "\"";
  }
};

// The line of text that holds part, or "".
std::string LineWith(const std::string& text, const std::string& part) {
  size_t at = text.find(part);
  if (at == std::string::npos) return "";
  size_t start = text.rfind('\n', at) + 1;
  return text.substr(start, text.find('\n', at) - start);
}

TEST(AreaReport, EveryNumberIsTheOneTheArchivesGive) {
  Area area;
  area.IndexAndChange();
  const Installation& site = area.site();
  testkit::RunResult text = area.Report({});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.err, "");
  testkit::WriteFile(site.path("report.txt"), text.out);
  for (const char* format : {"--csv", "--json"}) {
    testkit::RunResult run = area.Report({format, "--output", site.path(std::string(format + 2))});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "") << "nothing but the file";
  }
  // The report written to a file is the one written to standard output.
  testkit::RunResult json = area.Report({"--json"});
  EXPECT_EQ(json.out, testkit::ReadFile(site.path("json")));

  testkit::RunResult oracle =
      area.Oracle(site.path("report.txt"), site.path("csv"), site.path("json"));
  EXPECT_EQ(oracle.status, 0) << oracle.out << oracle.err;

  // What the area was made to show, worked out by hand: the copies of
  // ORIG.ZIP go and ORIG.ZIP stays (the earlier folder); WRAP.ZIP goes,
  // covered by the members of its nested archive; SPLIT.ZIP goes, its copies
  // in two archives of dl1; PART.ZIP, NEST.ZIP and the upload hold members
  // found nowhere else; CHANGED.ZIP holds a member the database lacks.
  const std::string& out = text.out;
  const std::string orig = area.Folder(0) + "ORIG.ZIP", dl1 = "folder " + area.Folder(0);
  const struct {
    std::string archive, copies;
  } redundant[] = {{area.Folder(1) + "COPY.ZIP", orig},
                   {area.Folder(1) + "TWIN.ZIP", orig},
                   {area.Folder(1) + "Q\"<b>&c,'d_.ZIP", orig},
                   {area.Folder(2) + "WRAP.ZIP", dl1},
                   {area.Folder(2) + "SPLIT.ZIP", dl1}};
  for (const auto& r : redundant) {
    std::string line = LineWith(out, "  " + r.archive + "  ");
    EXPECT_GE(line.size(), r.copies.size()) << r.archive << "\n" << out;
    EXPECT_EQ(line.substr(line.size() - std::min(line.size(), r.copies.size())), r.copies) << line;
  }
  for (const char* stays : {"ORIG.ZIP", "BIG.ZIP"}) {
    EXPECT_EQ(LineWith(out, "  " + area.Folder(0) + stays + "  "), "") << stays;
  }
  for (const char* stays : {"PART.ZIP", "NEST.ZIP"}) {
    EXPECT_EQ(LineWith(out, "  " + area.Folder(1) + stays + "  "), "") << stays;
  }
  EXPECT_EQ(LineWith(out, "  " + area.Folder(2) + "CHANGED.ZIP  "), "");
  EXPECT_NE(out.find("Deleting 5 wholly redundant archives"), std::string::npos) << out;
  EXPECT_NE(out.find("2 members of 1 archive gone, 1 member of 1 archive changed"),
            std::string::npos)
      << out;
}

// The catalog spares the report the directories of the archives that hold no
// copy and are unchanged since the build; every number stays the one the
// archives give, with a catalog believed, one that is not, and none. The
// report never writes the catalog.
TEST(AreaReport, EveryNumberIsTheSameWithTheCatalogOrWithout) {
  Area area(true);
  area.IndexAndChange();
  const Installation& site = area.site();
  const std::string catalog = site.db() + "/KIVO.CAT";
  const std::string built = testkit::ReadFile(catalog);
  ASSERT_EQ(built.compare(0, 11, "KIVO.CAT 1 "), 0) << built;
  const struct {
    const char* what;
    std::string text;  // the catalog the report finds; empty: none
  } cases[] = {
      {"believed", built},
      {"of another KIVO.DAT", "KIVO.CAT 1 1" + built.substr(built.find('\n'))},
      {"with a damaged line", built + "A damaged line\n"},
      {"missing", ""},
  };
  std::string first_json;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(catalog.c_str());
    if (!c.text.empty()) testkit::WriteFile(catalog, c.text);
    testkit::RunResult text = area.Report({});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.err, "");
    testkit::WriteFile(site.path("report.txt"), text.out);
    for (const char* format : {"--csv", "--json"}) {
      testkit::RunResult run = area.Report({format, "--output", site.path(format + 2)});
      ASSERT_EQ(run.status, 0) << run.err;
    }
    testkit::RunResult oracle =
        area.Oracle(site.path("report.txt"), site.path("csv"), site.path("json"));
    EXPECT_EQ(oracle.status, 0) << oracle.out << oracle.err;
    std::string json = testkit::ReadFile(site.path("json"));
    if (first_json.empty()) first_json = json;
    EXPECT_EQ(json, first_json);
    EXPECT_EQ(testkit::Exists(catalog) ? testkit::ReadFile(catalog) : "", c.text);
  }
  // INPLACE.ZIP, rewritten in place, is counted as changed, not as it was built.
  EXPECT_NE(first_json.find("\"changed_archives\": 2"), std::string::npos) << first_json;
}

// What the catalog is trusted with: an archive of the length, time and inode
// it was built with holds what the build read from it. One rewritten in place
// whose time is put back cannot be told from it (the update takes it for
// unchanged too); without the catalog its directory shows the change.
TEST(AreaReport, AnArchiveWithItsBuildsIdentityIsTakenAsBuilt) {
  Installation site;
  std::string folder = site.path("dl1") + "/";
  testkit::MakeDirs(folder);
  testkit::MakeDirs(site.path("stage"));
  e2e::MakeZip(folder + "ONE.ZIP", {{"A.TXT", "alpha 1234 only!"}});
  e2e::MakeZip(folder + "TWO.ZIP", {{"B.TXT", "bravo, only here"}});
  testkit::WriteFile(site.path("paths.lst"), folder + "\r\n");
  site.WriteStandardConfig(site.path("paths.lst"));
  ASSERT_EQ(site.Run("KIVODB15").status, 0);
  std::string one = folder + "ONE.ZIP";
  struct stat before;
  ASSERT_EQ(stat(one.c_str(), &before), 0);
  e2e::MakeZip(site.path("stage/ONE.ZIP"), {{"A.TXT", "alpha 9876 only!"}});
  testkit::WriteFile(one, testkit::ReadFile(site.path("stage/ONE.ZIP")));
  struct timespec times[2] = {before.st_mtim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, one.c_str(), times, 0), 0);
  struct stat after;
  ASSERT_EQ(stat(one.c_str(), &after), 0);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_ino, before.st_ino);

  const struct {
    bool catalog;
    const char* total;  // the CSV's totals line: archives, members, ..., changed
  } cases[] = {
      {true, "\r\ntotal,,,,2,2,0,0,0,0,0,0,0,0,0,0,0,0,0,"},
      {false, "\r\ntotal,,,,2,1,0,0,0,0,0,0,0,0,0,0,1,1,0,"},
  };
  for (const auto& c : cases) {
    if (!c.catalog) std::remove((site.db() + "/KIVO.CAT").c_str());
    testkit::RunResult csv = site.Run("KIVODR15", {"--areas", "--csv"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    EXPECT_NE(csv.out.find(c.total), std::string::npos) << c.catalog << "\n" << csv.out;
  }
}

// A record whose CRC text is not its key's (KIVO.DAT damaged) gives an
// archive whose keys share no CRC a member with a copy after all: it is not
// taken as it was indexed, and the figures are those of a report that reads
// every archive.
TEST(AreaReport, ARecordThatDisagreesWithItsKeyGetsItsArchiveRead) {
  Installation site;
  std::string folder = site.path("dl1") + "/";
  testkit::MakeDirs(folder);
  e2e::MakeZip(folder + "ONE.ZIP", {{"A.TXT", "alpha, only here"}, {"B.TXT", kB}});
  e2e::MakeZip(folder + "TWO.ZIP", {{"C.TXT", kC}});
  testkit::WriteFile(site.path("paths.lst"), folder + "\r\n");
  site.WriteStandardConfig(site.path("paths.lst"));
  ASSERT_EQ(site.Run("KIVODB15").status, 0);
  std::vector<e2e::Record> records = e2e::ReadRecords(site.db());
  ASSERT_EQ(records.size(), 3u);
  size_t a = 0, c = 0;
  for (size_t r = 0; r < records.size(); ++r) {
    if (records[r].name.compare(0, 5, "A.TXT") == 0) a = r;
    if (records[r].name.compare(0, 5, "C.TXT") == 0) c = r;
  }
  // A.TXT's record takes C.TXT's CRC; its key keeps its own.
  std::string dat = testkit::ReadFile(site.db() + "/KIVO.DAT");
  dat.replace(a * kRecordSize, 8, records[c].crc);
  testkit::WriteFile(site.db() + "/KIVO.DAT", dat);
  testkit::RunResult with_catalog = site.Run("KIVODR15", {"--areas", "--json"});
  ASSERT_EQ(with_catalog.status, 0) << with_catalog.err;
  std::remove((site.db() + "/KIVO.CAT").c_str());
  testkit::RunResult without = site.Run("KIVODR15", {"--areas", "--json"});
  ASSERT_EQ(without.status, 0) << without.err;
  EXPECT_EQ(with_catalog.out, without.out);
  // A.TXT's record stands for no entry of ONE.ZIP now: changed, and no copy.
  EXPECT_NE(without.out.find("\"changed_members\": 1"), std::string::npos) << without.out;
}

}  // namespace

namespace {

// A mistyped command line runs nothing: one line on standard error, status 1,
// and no report; without --areas any argument is refused as before.
TEST(AreaReportCommandLine, AMistypedOneRunsNothing) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--areas", "--cvs"},
       "KIVODR15: Does not take this argument (--help shows its use): --cvs\n"},
      {{"--areas", "--csv", "--json"},
       "KIVODR15: Takes one of --csv, --json and --html (--help shows its use): --json\n"},
      {{"--areas", "--html"}, "KIVODR15: Needs a file name (--help shows its use): --html\n"},
      {{"--areas", "--html", "P.HTM", "--output", "X"},
       "KIVODR15: --html names its own file (--help shows its use): --output\n"},
      {{"--csv"}, "KIVODR15: Takes no arguments (--help shows its use): --csv\n"},
  };
  for (const auto& test : cases) {
    Installation site;
    site.WriteStandardConfig(site.path("paths.lst"));
    testkit::RunResult run = site.Run("KIVODR15", test.args);
    EXPECT_EQ(run.status, 1) << test.args.back();
    EXPECT_EQ(run.err, test.error);
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(testkit::Exists(site.db() + "/KIVO.NDX")) << test.args.back();
  }
}

// Without KIVO.CFG or the path list it names: one line, status 1, no screen.
TEST(AreaReportCommandLine, MissingSettingsStopItWithOneLine) {
  Installation site;
  testkit::RunResult run = site.Run("KIVODR15", {"--areas"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "KIVODR15: File not found: " + site.bin() + "/KIVO.CFG\n");
  EXPECT_EQ(run.out, "");
  site.WriteStandardConfig(site.path("paths.lst"));
  run = site.Run("KIVODR15", {"--areas", "--json"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "KIVODR15: File not found: " + site.path("paths.lst") + "\n");
  EXPECT_EQ(run.out, "");
}

}  // namespace

namespace {

// The page in a real headless browser: no console errors, nothing fetched,
// the chart and the tables there with the JSON report's numbers, sortable,
// and whole without script. The screenshot stays in the test's output folder.
TEST(AreaReportPage, OpensInAHeadlessBrowserWithTheJsonReportsNumbers) {
  Area area;
  area.IndexAndChange();
  const Installation& site = area.site();
  std::string page = site.path("areas.html");
  testkit::RunResult run = area.Report({"--html", page});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  std::string html = testkit::ReadFile(page);
  EXPECT_EQ(html.find("://"), std::string::npos) << "the page names nothing outside it";
  // The hostile name is text, never markup.
  EXPECT_NE(html.find("Q&quot;&lt;b&gt;&amp;c,&#39;d_.ZIP"), std::string::npos);
  EXPECT_EQ(html.find("<b>&c"), std::string::npos);
  run = area.Report({"--json", "--output", site.path("areas.json")});
  ASSERT_EQ(run.status, 0) << run.err;
  testkit::RunResult browser = testkit::Run(
      "/usr/bin/python3",
      {kSourceDir + "/tests/areas/page_check.py", page, site.path("areas.json"), KIVO_TEST_OUTPUT},
      site.root(), "", 300);
  EXPECT_EQ(browser.status, 0) << browser.out << browser.err;
}

}  // namespace

namespace {

// The tester records an archive of a download folder again, under its own
// upper-cased label: the two labels name one file, so it is one archive of
// that folder, its members counted once and never copies of themselves.
TEST(AreaReport, LabelsThatNameOneFileAreOneArchive) {
  Installation site;
  std::string folder = site.path("dl1") + "/";
  testkit::MakeDirs(folder);
  e2e::MakeZip(folder + "ONE.ZIP", {{"A.TXT", "alpha"}});
  e2e::MakeZip(folder + "two.zip", {{"B.TXT", "bravo"}, {"C.TXT", "charlie"}});
  testkit::WriteFile(site.path("paths.lst"), folder + "\r\n");
  site.WriteStandardConfig(site.path("paths.lst"), "101");
  ASSERT_EQ(site.Run("KIVODB15").status, 0);
  testkit::RunResult tested = site.Run("KIVOFC15", {folder + "two.zip", "UPLOAD"});
  ASSERT_EQ(tested.status, 2) << tested.out << tested.err;  // its own members, found
  ASSERT_EQ(e2e::ReadRecords(site.db()).size(), 5u) << "recorded twice";
  testkit::RunResult csv = site.Run("KIVODR15", {"--areas", "--csv"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_NE(csv.out.find("\r\nfolder,1," + folder + ",,2,3,0,0,0,0,0,0,0,0,0,0,0,0,,,,,\r\n"),
            std::string::npos)
      << csv.out;
  EXPECT_NE(csv.out.find("\r\nuploads,2,,,0,0,"), std::string::npos) << csv.out;
  EXPECT_NE(csv.out.find("\r\ntotal,,,,2,3,0,0,0,0,0,0,0,0,0,0,0,0,0,,,,\r\n"), std::string::npos)
      << csv.out;
}

}  // namespace
