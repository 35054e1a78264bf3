// The archive catalog's lines read back: entries, commits, removals, the
// accounted records; a last line cut short, a damaged line, a catalog of
// another KIVO.DAT, and labels that hold what a caller may put in a name.
#include "catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "dosserv.h"
#include "testkit.h"

namespace {

// Goes through a real file, since ReadCatalog reads from a DosHandle. The default records_number
// of 77 matches the CatalogHeaderLine(77) most tests start with, so a catalog is doubted only for
// what the test puts in it. The Catalog comes back by value and outlives the temporary folder.
Catalog ReadText(const std::string& text, uint64_t records_number = 77) {
  testkit::TempDir dir;
  std::string path = dir / "KIVO.CAT";
  testkit::WriteFile(path, text);
  DosHandle handle = kNoHandle;
  EXPECT_EQ(DosOpen(path, DosAccess::kRead, DosShare::kDenyNone, handle), 0);
  Catalog catalog = ReadCatalog(handle, records_number);
  DosClose(handle);
  return catalog;
}

// Size, time and inode number are the same for every entry, so tests tell entries apart by id, run
// of records and label. The kind, read_whole and committed keep their defaults: the entry counts
// as read whole, and only a separate CommitLine makes it committed once read back.
CatalogEntry Archive(int64_t id, int32_t first, int32_t count, const std::string& label) {
  CatalogEntry entry;
  entry.id = id;
  entry.first = first;
  entry.count = count;
  entry.size = 1234;
  entry.modified_ns = 1798246414424259018;
  entry.number = 5546080;
  entry.label = label;
  return entry;
}

// Counts line ends and takes one off for the header. This is the independent count that
// CatalogTextLines is held against, and it works because every catalog line ends in "\n".
int64_t LinesAfterTheFirst(const std::string& text) {
  return static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) - 1;
}

TEST(Catalog, LinesReadBackAsTheEntriesTheyWrote) {
  CatalogEntry a = Archive(1, 1, 5, "/bbs/files/dl1/TOOLS.ZIP");
  CatalogEntry b = Archive(2, 6, 2, "C:\\BBS\\DL2\\GAMES.ZIP");
  // Entry 2 differs from entry 1 in two ways at once: it was not read whole, and no commit line is
  // written for it below.
  b.read_whole = false;
  CatalogEntry up;
  up.kind = CatalogKind::kUpload;
  up.id = 3;
  up.first = 8;
  up.count = 3;
  up.label = "/BBS/UPLOAD/NEW ONE.ZIP";
  std::string text = CatalogHeaderLine(77) + ArchiveLine(a) + CommitLine(1) + ArchiveLine(b) +
                     UploadLine(up) + AccountedLine(10);
  Catalog catalog = ReadText(text);
  ASSERT_TRUE(catalog.believed) << catalog.doubt;
  // The size is asserted before any lookup because operator[] makes an empty entry for an id that
  // is not there, which would hide a missing one.
  ASSERT_EQ(catalog.entries.size(), 3u);
  EXPECT_TRUE(catalog.entries[1].committed);
  EXPECT_FALSE(catalog.entries[2].committed) << "an entry without its commit";
  EXPECT_FALSE(catalog.entries[2].read_whole);
  EXPECT_EQ(catalog.entries[1].label, a.label);
  EXPECT_EQ(catalog.entries[1].modified_ns, a.modified_ns);
  EXPECT_EQ(catalog.entries[3].kind, CatalogKind::kUpload);
  EXPECT_EQ(catalog.entries[3].label, up.label);
  EXPECT_EQ(catalog.accounted, 10);
  // One above the highest id read: 3 + 1.
  EXPECT_EQ(catalog.next_id, 4);
  // Written anew from memory, it says the same.
  Catalog again = ReadText(CatalogText(catalog));
  ASSERT_TRUE(again.believed);
  EXPECT_EQ(CatalogText(again), CatalogText(catalog));
  // The five are A and C for entry 1, A for entry 2, U for entry 3, and W.
  EXPECT_EQ(catalog.lines, 5) << "every line after the first";
  EXPECT_EQ(CatalogTextLines(catalog), LinesAfterTheFirst(CatalogText(catalog)));
}

// A commit or a removal may come long after its entry: the last entries are
// looked at first, the rest are found all the same; one for no entry at all
// is a damaged line.
TEST(Catalog, CommitsAndRemovalsFindTheirEntryNearOrFar) {
  std::string text = CatalogHeaderLine(77);
  for (int64_t id = 1; id <= 12; ++id) {
    text += ArchiveLine(Archive(id, static_cast<int32_t>(id * 10), 3, "/a/" + std::to_string(id)));
  }
  // The first two commits are for the newest entries, the next two lines reach back to the oldest,
  // and the last one lands in the middle.
  text += CommitLine(12) + CommitLine(11) + CommitLine(1) + GoneLine(2) + CommitLine(7);
  Catalog catalog = ReadText(text);
  ASSERT_TRUE(catalog.believed) << catalog.doubt;
  for (int64_t id = 1; id <= 12; ++id) {
    bool committed = id == 1 || id == 7 || id == 11 || id == 12;
    EXPECT_EQ(catalog.entries[id].committed, committed) << id;
    EXPECT_EQ(catalog.entries[id].gone, id == 2) << id;
  }
  // Id 13 is one past the last entry. The same text without this line was believed above, so the
  // stray commit alone spoils the catalog.
  EXPECT_FALSE(ReadText(text + CommitLine(13)).believed);
  // Nothing is accounted for here, so the gone entry 2 still has its lines in the rewritten text
  // and both counts must include them.
  EXPECT_EQ(CatalogTextLines(catalog), LinesAfterTheFirst(CatalogText(catalog)));
}

// Ids come in rising order from every writer; lines put out of that order
// (a catalog joined by hand) are read all the same: the entries by id, an id
// stated twice as its later line says.
TEST(Catalog, EntriesOutOfTheirOrderAreKeptByTheirIds) {
  std::string text = CatalogHeaderLine(77) + ArchiveLine(Archive(5, 50, 1, "/a/5")) +
                     ArchiveLine(Archive(2, 20, 1, "/a/2")) +
                     ArchiveLine(Archive(9, 90, 1, "/a/9")) +
                     ArchiveLine(Archive(2, 21, 1, "/a/2 again")) + CommitLine(5) + CommitLine(2) +
                     ArchiveLine(Archive(7, 70, 1, "/a/7")) + CommitLine(9);
  Catalog catalog = ReadText(text);
  ASSERT_TRUE(catalog.believed) << catalog.doubt;
  std::vector<int64_t> ids;
  for (const auto& [id, entry] : catalog.entries) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<int64_t>{2, 5, 7, 9}));
  // The second line for id 2 replaces the first instead of adding an entry: record 21, not 20. The
  // commit of 2 comes after both lines and so belongs to the later one.
  EXPECT_EQ(catalog.entries[2].label, "/a/2 again");
  EXPECT_EQ(catalog.entries[2].first, 21);
  for (int64_t id : {2, 5, 9}) EXPECT_TRUE(catalog.entries[id].committed) << id;
  EXPECT_FALSE(catalog.entries[7].committed);
  // Follows the highest id, 9, although 7 was the last entry line read.
  EXPECT_EQ(catalog.next_id, 10);
  // find leaves the entries alone when the id is absent, where operator[] would have added entry
  // 3.
  EXPECT_EQ(catalog.entries.find(3), catalog.entries.end());
}

// Until a "W" passes its records, a gone entry must survive a rewrite. Otherwise its records would
// look like ones no entry names, and could be taken for a tester's.
TEST(Catalog, AGoneEntryKeepsItsDeadRecordsUntilTheyAreAccountedFor) {
  const std::string lines = CatalogHeaderLine(77) + ArchiveLine(Archive(1, 1, 5, "/a/X.ZIP")) +
                            CommitLine(1) + GoneLine(1);
  Catalog catalog = ReadText(lines);
  ASSERT_TRUE(catalog.believed);
  ASSERT_EQ(catalog.entries.size(), 1u);
  EXPECT_TRUE(catalog.entries[1].gone);
  EXPECT_EQ(catalog.next_id, 2) << "an id is never used twice";
  EXPECT_TRUE(ReadText(CatalogText(catalog)).entries[1].gone);
  // The entry holds records 1 to 5 (1 + 5 - 1), so accounting for 5 is just enough for CatalogText
  // to leave it out.
  catalog.accounted = 5;
  EXPECT_TRUE(ReadText(CatalogText(catalog)).entries.empty());
}

TEST(Catalog, ALastLineCutShortNeverHappened) {
  std::string whole = CatalogHeaderLine(77) + ArchiveLine(Archive(1, 1, 5, "/a/X.ZIP"));
  std::string commit = CommitLine(1);
  // Only the "\n" is cut off. The commit's text is complete, yet without its line end it is
  // ignored, and the whole lines before it are still believed.
  Catalog catalog = ReadText(whole + commit.substr(0, commit.size() - 1));
  ASSERT_TRUE(catalog.believed) << catalog.doubt;
  EXPECT_FALSE(catalog.entries[1].committed);
}

TEST(Catalog, IsNotBelievedWhenItIsNotThisDatabases) {
  struct Case {
    const char* what;
    std::string text;
  };
  // Most cases open with this valid header, so that the one line after it is the only reason for
  // doubt.
  const std::string header = CatalogHeaderLine(77);
  const Case cases[] = {
      {"another KIVO.DAT", CatalogHeaderLine(78) + AccountedLine(3)},
      {"no header", "A 1 1 5 1 1 1 - /a/X.ZIP\n"},
      {"an unknown line", header + "Q 1\n"},
      {"a commit of no entry", header + CommitLine(9)},
      {"a bad number", header + "A 1 x 5 1 1 1 - /a/X.ZIP\n"},
      {"a bad flag", header + "A 1 1 5 1 1 1 ? /a/X.ZIP\n"},
      {"no label", header + "A 1 1 5 1 1 1 - \n"},
      {"a broken escape", header + "A 1 1 5 1 1 1 - /a/%4\n"},
      {"a negative count", header + "A 1 1 -5 1 1 1 - /a/X.ZIP\n"},
  };
  for (const Case& c : cases) {
    Catalog catalog = ReadText(c.text);
    EXPECT_FALSE(catalog.believed) << c.what;
    // A catalog that is not believed must say why and hold no entries.
    EXPECT_FALSE(catalog.doubt.empty()) << c.what;
    EXPECT_TRUE(catalog.entries.empty()) << c.what;
  }
}

TEST(Catalog, ALabelWithLineEndsAndPercentsStaysOneLine) {
  // The line feed is followed by text that would be a commit line if written as it stands. The
  // "%20" must come back as those three characters and not as a space.
  const std::string label = "/bbs/up/a\nC 1\r%20 b\x01.ZIP";
  Catalog catalog = ReadText(CatalogHeaderLine(77) + ArchiveLine(Archive(1, 1, 2, label)));
  ASSERT_TRUE(catalog.believed) << catalog.doubt;
  ASSERT_EQ(catalog.entries.size(), 1u);
  EXPECT_EQ(catalog.entries[1].label, label);
  EXPECT_FALSE(catalog.entries[1].committed) << "the label's own \"C 1\" commits nothing";
}

TEST(Catalog, LinesAppliedInMemoryFollowTheFile) {
  // Starts from an empty Catalog and passes no header: ApplyCatalogLines takes only the lines that
  // follow one.
  Catalog catalog;
  ApplyCatalogLines(catalog, ArchiveLine(Archive(4, 1, 2, "/a/X.ZIP")) + CommitLine(4));
  EXPECT_TRUE(catalog.entries[4].committed);
  EXPECT_EQ(catalog.next_id, 5);
  // This second call must find the entry the first one added. The "W" passes its records 1 and 2,
  // yet the entry stays in memory, still marked gone; a rewrite by CatalogText is what drops it.
  ApplyCatalogLines(catalog, GoneLine(4) + AccountedLine(2));
  EXPECT_TRUE(catalog.entries[4].gone);
  EXPECT_EQ(catalog.accounted, 2);
}

}  // namespace
