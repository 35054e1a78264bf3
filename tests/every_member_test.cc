// Every member of an archive is looked at, past the 801st and past ZIP's own
// 65,535 entries: the upload tester finds duplicates that stand there (nested
// members among them), the builder and the advert builder index every member,
// and an upload of more members than a member table holds is untested, never
// passed on what fitted.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "bigzip.h"
#include "examined.h"
#include "kivofc15_kit.h"
#include "writers.h"

namespace {

using bigzip::Numbered;

// The listed members marked "Dup".
std::vector<std::string> Duplicates(const std::vector<std::string>& listing) {
  std::vector<std::string> marked;
  for (const std::string& text : listing) {
    if (text.rfind("Dup", 0) == 0) marked.push_back(text);
  }
  return marked;
}

// "DupNAMECRC": a listed member's text up to its date.
std::string Marked(const rawzip::Member& member) {
  return "Dup" + member.name + fc::CrcText(member.data);
}

// The member texts that begin with these prefixes, one each.
void ExpectMarked(const std::vector<std::string>& marked, const std::vector<std::string>& starts) {
  ASSERT_EQ(marked.size(), starts.size());
  for (size_t i = 0; i < starts.size(); ++i) {
    EXPECT_EQ(marked[i].rfind(starts[i], 0), 0u) << marked[i] << " is not " << starts[i];
  }
}

TEST(EveryMember, DuplicatesPastThe801stMemberAreFound) {
  const rawzip::Member nested_copy = {"NESTED1.TXT", "a nested copy\r\n"};
  const struct {
    const char* threshold;
    const char* delete_dups;
    int status;
    const char* deletion_list;  // nullptr: none is written
  } cases[] = {
      {"0", "N", 3, nullptr},
      {"101", "Y", 2, "M0810.TXT\r\nNESTED1.TXT\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("threshold ") + c.threshold + ", delete " + c.delete_dups);
    fc::Site site;
    site.Configure(c.threshold, c.delete_dups);
    site.BuildDatabase(
        {{"OLD.ZIP", {{"OLD1.TXT", Numbered(810).data}, {"OLD2.TXT", nested_copy.data}}}});
    e2e::MakeZip(site.path("INNER.ZIP"),
                 {{nested_copy.name, nested_copy.data}, {"NESTED2.TXT", "nested, new\r\n"}});
    const std::string inner = testkit::ReadFile(site.path("INNER.ZIP"));
    // 850 members, the 831st a nested archive: no duplicate among the first 801.
    bigzip::WriteStored(site.work() + "/UP.ZIP", 850, [&](size_t n) {
      return n == 830 ? rawzip::Member{"INNER.ZIP", inner} : Numbered(n);
    });

    testkit::RunResult run = site.Test("UP.ZIP");
    EXPECT_EQ(run.status, c.status) << run.err;
    std::vector<std::string> listing = examined::Listing(run.out);
    EXPECT_EQ(listing.size(), 852u);
    ExpectMarked(Duplicates(listing), {Marked(Numbered(810)), Marked(nested_copy)});
    EXPECT_NE(site.Report().find(fc::Count(2, 852)), std::string::npos) << site.Report();
    if (c.deletion_list != nullptr) {
      EXPECT_EQ(site.WorkFile("KIVO-DEL.LST"), c.deletion_list);
    } else {
      EXPECT_FALSE(testkit::Exists(site.work() + "/KIVO-DEL.LST"));
    }
  }
}

TEST(EveryMember, BuilderIndexesAll2000MembersOfOneArchive) {
  fc::Site site;
  site.Configure();
  const std::string big = site.area() + "/BIG.ZIP";
  bigzip::WriteStored(big, 2000);
  testkit::RunResult built = site.Run("KIVODB15");
  ASSERT_EQ(built.status, 0) << built.err;

  std::vector<examined::Row> rows;
  for (size_t n = 0; n < 2000; ++n) {
    rawzip::Member m = Numbered(n);
    rows.emplace_back(m.name + std::string(12 - m.name.size(), ' '), fc::CrcText(m.data), big);
  }
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(examined::RecordsOf(site.db(), big), rows);
  EXPECT_EQ(e2e::ListIndex(site, site.db() + "/KIVO.NDX").size(), 2000u);
  testkit::RunResult check = site.Run("KIVOIX15", {"CHECK", site.db() + "/KIVO.NDX"});
  EXPECT_EQ(check.status, 0) << check.out;

  // An upload of the same members: every one is a duplicate.
  bigzip::WriteStored(site.work() + "/UP.ZIP", 2000);
  testkit::RunResult tested = site.Test("UP.ZIP", "TEST");
  EXPECT_EQ(tested.status, 3) << tested.err;
  EXPECT_NE(site.WorkFile("KIVO-TST.OUT").find(fc::Count(2000, 2000)), std::string::npos);
}

TEST(EveryMember, AdvertBuilderIndexesAll900Members) {
  e2e::Installation site;
  site.WriteConfig({"unused", site.db()});  // the advert builder reads two lines
  bigzip::WriteStored(site.work() + "/ADS.ZIP", 900);
  testkit::RunResult run = site.Run("KIVOAB15", {"ADS.ZIP"});
  EXPECT_EQ(run.status, 0) << run.err;
  std::set<std::string> expected, indexed;
  for (size_t n = 0; n < 900; ++n) expected.insert(fc::CrcText(Numbered(n).data));
  std::vector<std::pair<std::string, int32_t>> keys = e2e::IndexKeys(site.db() + "/KIVO-BBA.NDX");
  for (const auto& [key, data] : keys) indexed.insert(key.substr(0, 8));
  EXPECT_EQ(keys.size(), 900u);
  EXPECT_EQ(indexed, expected);
}

TEST(EveryMember, DuplicatePastZip64sSixtyFiveThousandEntriesIsFound) {
  fc::Site site;
  site.Configure("101");
  site.BuildDatabase({{"OLD.ZIP", {{"OLD.TXT", Numbered(69999).data}}}});
  bigzip::WriteStored(site.work() + "/UP.ZIP", 70000);
  ASSERT_EQ(writers::CentralDirectory(site.work() + "/UP.ZIP").size(), 70000u);

  testkit::RunResult run = site.Test("UP.ZIP", "TEST");
  EXPECT_EQ(run.status, 2) << run.err;
  std::vector<std::string> listing = examined::Listing(run.out);
  EXPECT_EQ(listing.size(), 70000u);
  ExpectMarked(Duplicates(listing), {Marked(Numbered(69999))});
  EXPECT_NE(site.WorkFile("KIVO-TST.OUT").find(fc::Count(1, 70000)), std::string::npos);
}

// A member table holds 1,048,576 members: one more and the upload is untested.
TEST(EveryMember, UploadOfMoreMembersThanATableHoldsIsUntested) {
  fc::Site site;
  site.Configure("101");
  site.BuildDatabase({{"OLD.ZIP", {{"OLD.TXT", "an old file"}}}});
  // Short names holding themselves keep the file near 100 MB.
  bigzip::WriteStored(site.work() + "/UP.ZIP", 1048577, [](size_t n) {
    char name[16];
    std::snprintf(name, sizeof name, "%05zX", n);
    return rawzip::Member{name, name};
  });
  size_t records = e2e::ReadRecords(site.db()).size();

  testkit::RunResult run = site.Run("KIVOFC15", {"UP.ZIP", "UPLOAD"}, "", "", 300);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(examined::OneLineFrom(run.err, "KIVOFC15")) << run.err;
  EXPECT_FALSE(testkit::Exists(site.work() + "/PCBPASS.TXT"));
  EXPECT_FALSE(testkit::Exists(site.work() + "/PCBFAIL.TXT"));
  EXPECT_EQ(e2e::ReadRecords(site.db()).size(), records);
}

}  // namespace
