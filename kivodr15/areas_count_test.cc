// The area report's counting on archives made in memory: copies across and
// within folders, which archive stays, nested archives, and members of
// archives gone or changed.
#include "areas_count.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records.h"

namespace {

struct Entry {
  std::string name;
  uint32_t crc;
  uint64_t packed = 10;
  uint64_t unpacked = 100;
};

NameField Field(const std::string& name) {
  std::string field = RecordNameField(name);
  NameField result;
  std::copy(field.begin(), field.end(), result.begin());
  return result;
}

// An archive that is there, every entry with a CRC recorded as the builder
// records it; nested members (inner name, CRC, member name) after them.
ArchiveSeen Archive(
    const std::string& name, size_t group, const std::vector<Entry>& entries,
    const std::vector<std::tuple<std::string, uint32_t, std::string>>& nested = {}) {
  ArchiveSeen archive;
  archive.name = name;
  archive.group = group;
  archive.disk.state = ArchiveOnDisk::State::kThere;
  archive.disk.size = 1000;
  std::vector<CentralPlace> listing;
  for (const Entry& e : entries) {
    listing.push_back(CentralPlace{0, e.name, e.crc, e.packed, e.unpacked});
    if (e.crc != 0) archive.members.push_back(RecordedMember{e.crc, EntryNameField(e.name), -1});
  }
  KeepEntries(listing, archive.disk);
  for (const auto& [inner, crc, member] : nested) {
    auto& names = archive.nested_names;
    auto at = std::find(names.begin(), names.end(), inner);
    if (at == names.end()) at = names.insert(names.end(), inner);
    archive.members.push_back(
        RecordedMember{crc, Field(member), static_cast<int32_t>(at - names.begin())});
  }
  return archive;
}

const std::vector<std::string> kTwoFolders = {"/dl1/", "/dl2/"};

std::vector<std::string> RedundantNames(const AreaReport& report) {
  std::vector<std::string> names;
  for (const RedundantArchive& r : report.redundant) names.push_back(r.name);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AreaCounting, ExactCopiesTheArchiveKeptFirstStays) {
  // Of identical archives, the one of the earlier folder stays, and within a
  // folder the smaller name; three copies leave one.
  const struct {
    const char* what;
    std::vector<ArchiveSeen> archives;
    std::vector<std::string> redundant;
    std::string copies_in;
  } cases[] = {
      {"two folders",
       {Archive("/dl2/A.ZIP", 1, {{"X", 1}, {"Y", 2}}),
        Archive("/dl1/Z.ZIP", 0, {{"X", 1}, {"Y", 2}})},
       {"/dl2/A.ZIP"},
       "/dl1/Z.ZIP"},
      {"one folder",
       {Archive("/dl1/B.ZIP", 0, {{"X", 1}}), Archive("/dl1/A.ZIP", 0, {{"X", 1}})},
       {"/dl1/B.ZIP"},
       "/dl1/A.ZIP"},
      {"three copies",
       {Archive("/dl1/C.ZIP", 0, {{"X", 1}}), Archive("/dl1/A.ZIP", 0, {{"X", 1}}),
        Archive("/dl2/B.ZIP", 1, {{"X", 1}})},
       {"/dl1/C.ZIP", "/dl2/B.ZIP"},
       "/dl1/A.ZIP"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    AreaReport report = CountAreas(kTwoFolders, test.archives);
    EXPECT_EQ(RedundantNames(report), test.redundant);
    for (const RedundantArchive& r : report.redundant) EXPECT_EQ(r.copies_archive, test.copies_in);
    EXPECT_EQ(report.totals.redundant_archives, static_cast<int64_t>(test.redundant.size()));
    EXPECT_EQ(report.totals.redundant_archive_bytes, 1000 * test.redundant.size());
  }
}

TEST(AreaCounting, CopiesCountedByCrcOneOfEachKept) {
  AreaReport report =
      CountAreas(kTwoFolders,
                 {Archive("/dl1/A.ZIP", 0, {{"X", 1, 7, 70}, {"Y", 2, 5, 50}, {"SAME", 2, 3, 30}}),
                  Archive("/dl2/B.ZIP", 1, {{"X2", 1, 11, 110}, {"Z", 3, 13, 130}})});
  const GroupFigures& one = report.groups[0];
  const GroupFigures& two = report.groups[1];
  EXPECT_EQ(one.members, 3);
  EXPECT_EQ(one.members_with_copy, 3);  // X with B's X2; Y and SAME with each other
  EXPECT_EQ(one.copy_bytes.compressed, 15u);
  EXPECT_EQ(one.copy_bytes.uncompressed, 150u);
  EXPECT_EQ(one.redundant_members, 1);  // SAME: Y comes first in the archive
  EXPECT_EQ(one.reclaimable.compressed, 3u);
  EXPECT_EQ(two.members_with_copy, 1);
  EXPECT_EQ(two.redundant_members, 1);  // X2: A is kept first
  EXPECT_EQ(two.reclaimable.uncompressed, 110u);
  EXPECT_EQ(report.duplicate_groups, 2);
  EXPECT_EQ(report.totals.redundant_members, 2);
  EXPECT_TRUE(report.redundant.empty()) << "Z and the pair Y, SAME have no copy elsewhere";
}

TEST(AreaCounting, WhereTheCopiesOfARedundantArchiveStay) {
  const struct {
    const char* what;
    std::vector<ArchiveSeen> archives;
    std::string archive;
    std::vector<size_t> groups;
  } cases[] = {
      {"two archives of one folder",
       {Archive("/dl2/C.ZIP", 1, {{"X", 1}, {"Z", 3}}), Archive("/dl1/A.ZIP", 0, {{"X", 1}}),
        Archive("/dl1/B.ZIP", 0, {{"Z", 3}, {"Q", 9}})},
       "",
       {0}},
      {"two folders",
       {Archive("/up/C.ZIP", 2, {{"X", 1}, {"Z", 3}}),
        Archive("/dl1/A.ZIP", 0, {{"X", 1}, {"P", 8}}),
        Archive("/dl2/B.ZIP", 1, {{"Z", 3}, {"Q", 9}})},
       "",
       {0, 1}},
      {"a larger archive that holds it all",
       {Archive("/dl2/C.ZIP", 1, {{"X", 1}}), Archive("/dl1/A.ZIP", 0, {{"X", 1}, {"P", 8}})},
       "/dl1/A.ZIP",
       {0}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    AreaReport report = CountAreas(kTwoFolders, test.archives);
    ASSERT_EQ(report.redundant.size(), 1u);
    EXPECT_EQ(report.redundant[0].name, test.archives[0].name);
    EXPECT_EQ(report.redundant[0].copies_archive, test.archive);
    EXPECT_EQ(report.redundant[0].copies_groups, test.groups);
  }
}

TEST(AreaCounting, ANestedArchiveIsCoveredByItsMembersAndCountsItsOwnBytes) {
  // A holds INNER.ZIP (X and Y) and nothing else; B in the earlier folder holds
  // X and Y plainly: A goes, and INNER.ZIP's own bytes are what it frees.
  ArchiveSeen a = Archive("/dl2/A.ZIP", 1, {{"SUB/INNER.ZIP", 77, 40, 400}},
                          {{"INNER.ZIP", 1, "X"}, {"INNER.ZIP", 2, "Y"}});
  ArchiveSeen b = Archive("/dl1/B.ZIP", 0, {{"X", 1}, {"Y", 2}, {"P", 8}});
  AreaReport report = CountAreas(kTwoFolders, {a, b});
  const GroupFigures& two = report.groups[1];
  EXPECT_EQ(two.members, 3);  // INNER.ZIP, X, Y
  EXPECT_EQ(two.members_with_copy, 2);
  EXPECT_EQ(two.copy_bytes.compressed, 40u);
  EXPECT_EQ(two.redundant_members, 2);
  EXPECT_EQ(two.reclaimable.compressed, 40u);
  EXPECT_EQ(two.reclaimable.uncompressed, 400u);
  ASSERT_EQ(report.redundant.size(), 1u);
  EXPECT_EQ(report.redundant[0].name, "/dl2/A.ZIP");
  EXPECT_EQ(report.redundant[0].copies_archive, "/dl1/B.ZIP");

  // With one member of it unique, only the members with copies count, with no
  // bytes of their own, and A stays.
  a.members.push_back(RecordedMember{5, Field("ONLY"), 0});
  report = CountAreas(kTwoFolders, {a, b});
  EXPECT_EQ(report.groups[1].members, 4);
  EXPECT_EQ(report.groups[1].members_with_copy, 2);
  EXPECT_EQ(report.groups[1].copy_bytes.compressed, 0u);
  EXPECT_EQ(report.groups[1].reclaimable.compressed, 0u);
  EXPECT_TRUE(report.redundant.empty());
}

TEST(AreaCounting, GoneAndChangedMembersAreCountedApartAndAreNoCopies) {
  ArchiveSeen gone = Archive("/dl1/GONE.ZIP", 0, {{"X", 1}, {"W", 4}});
  gone.disk = ArchiveOnDisk();  // no file of that name any more
  ArchiveSeen changed = Archive("/dl2/CH.ZIP", 1, {{"X", 1}, {"V", 6}});
  changed.disk.entries[1].crc = 66;  // V was rewritten since it was indexed
  ArchiveSeen unreadable = Archive("/dl2/BAD.ZIP", 1, {{"X", 1}});
  unreadable.disk.state = ArchiveOnDisk::State::kUnreadable;
  ArchiveSeen plain = Archive("/dl2/P.ZIP", 1, {{"X", 1}});
  AreaReport report = CountAreas(kTwoFolders, {gone, changed, unreadable, plain});
  EXPECT_EQ(report.groups[0].gone_archives, 1);
  EXPECT_EQ(report.groups[0].gone_members, 2);
  EXPECT_EQ(report.groups[0].archives, 0);
  EXPECT_EQ(report.groups[1].changed_archives, 2);
  EXPECT_EQ(report.groups[1].changed_members, 2);  // V, and BAD.ZIP's X
  EXPECT_EQ(report.groups[1].archives, 2);
  EXPECT_EQ(report.groups[1].members, 2);  // CH.ZIP's X and P.ZIP's X
  EXPECT_EQ(report.groups[1].members_with_copy, 2);
  // CH.ZIP holds data the database does not know: it never goes; P.ZIP does.
  EXPECT_EQ(RedundantNames(report), std::vector<std::string>{"/dl2/P.ZIP"});
}

TEST(AreaCounting, AnArchiveWithDataTheDatabaseLacksNeverGoes) {
  const struct {
    const char* what;
    Entry extra;
    bool complete;
    bool goes;
  } cases[] = {
      {"an entry without a CRC but with data", {"AES.BIN", 0, 5, 5}, true, false},
      {"a directory entry", {"DIR/", 0, 0, 0}, true, true},
      {"an entry added since", {"NEW.TXT", 42, 5, 5}, true, false},
      {"a directory read only in part", {"DIR/", 0, 0, 0}, false, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    ArchiveSeen a = Archive("/dl2/A.ZIP", 1, {{"X", 1}});
    a.disk.entries.push_back(DiskEntry{test.extra.crc, EntryNameField(test.extra.name),
                                       test.extra.packed, test.extra.unpacked});
    a.disk.complete = test.complete;
    AreaReport report = CountAreas(kTwoFolders, {a, Archive("/dl1/B.ZIP", 0, {{"X", 1}})});
    // Where A stays, B is the copy that goes.
    EXPECT_EQ(RedundantNames(report),
              std::vector<std::string>{test.goes ? "/dl2/A.ZIP" : "/dl1/B.ZIP"});
  }
}

TEST(AreaCounting, AMemberRecordedTwiceIsOneMember) {
  ArchiveSeen a = Archive("/dl1/A.ZIP", 0, {{"X", 1}, {"INNER.ZIP", 9}}, {{"INNER.ZIP", 2, "Y"}});
  std::vector<RecordedMember> twice = a.members;
  a.members.insert(a.members.end(), twice.begin(), twice.end());
  AreaReport report = CountAreas(kTwoFolders, {a});
  EXPECT_EQ(report.groups[0].members, 3);
  EXPECT_EQ(report.groups[0].members_with_copy, 0);
  EXPECT_EQ(report.duplicate_groups, 0);
}

TEST(AreaCounting, AnArchiveThatIsGoneHasNoMembersAndTheUploadsComeLast) {
  AreaReport report = CountAreas({"/dl1/"}, {});
  ASSERT_EQ(report.groups.size(), 2u);
  EXPECT_FALSE(report.groups[0].uploads);
  EXPECT_EQ(report.groups[0].name, "/dl1/");
  EXPECT_TRUE(report.groups[1].uploads);
  EXPECT_EQ(report.totals.members, 0);
}

}  // namespace
