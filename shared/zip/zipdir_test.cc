// The member directory walk on archives written byte by byte: the plain walk,
// deferred and ZIP64 sizes, and damaged or truncated archives.
#include "zipdir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "dosserv.h"
#include "testkit.h"

namespace {

using testkit::Le16;
using testkit::Le32;

std::string Le64(uint64_t v) {
  return Le32(static_cast<uint32_t>(v)) + Le32(static_cast<uint32_t>(v >> 32));
}

constexpr uint16_t DosDate(int year, int month, int day) {
  return static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}
constexpr uint16_t kMarch15th1991 = DosDate(1991, 3, 15);

// How a fixture member records its sizes.
enum class Sizes {
  kInHeader,          // CRC and sizes in the local header
  kDeferred,          // flag bit 3, descriptor with its signature
  kDeferredUnsigned,  // flag bit 3, descriptor without signature
  kDeferredZip64,     // flag bit 3, ZIP64 extra with zero sizes, 24-byte descriptor
  kZip64Extra,        // sizes FFFFFFFFh in the header, real ones in the ZIP64 extra
};

struct Member {
  std::string name;
  std::string data;
  uint32_t crc = 0;
  Sizes sizes = Sizes::kInHeader;
  uint16_t date = kMarch15th1991;
};

bool Deferred(const Member& m) {
  return m.sizes == Sizes::kDeferred || m.sizes == Sizes::kDeferredUnsigned ||
         m.sizes == Sizes::kDeferredZip64;
}
bool Zip64(const Member& m) {
  return m.sizes == Sizes::kDeferredZip64 || m.sizes == Sizes::kZip64Extra;
}

std::string LocalHeader(const Member& m) {
  bool deferred = Deferred(m);
  uint64_t size = deferred ? 0 : m.data.size();
  uint32_t size32 = static_cast<uint32_t>(size);
  std::string extra;
  if (Zip64(m)) {
    extra = Le16(1) + Le16(16) + Le64(size) + Le64(size);
    size32 = 0xFFFFFFFF;
  }
  return Le32(0x04034B50) + Le16(20) + Le16(deferred ? 8 : 0) + Le16(0) + Le16(0) + Le16(m.date) +
         Le32(deferred ? 0 : m.crc) + Le32(size32) + Le32(size32) +
         Le16(static_cast<uint16_t>(m.name.size())) + Le16(static_cast<uint16_t>(extra.size())) +
         m.name + extra;
}

std::string Descriptor(const Member& m) {
  uint32_t size = static_cast<uint32_t>(m.data.size());
  switch (m.sizes) {
    case Sizes::kDeferred:
      return Le32(0x08074B50) + Le32(m.crc) + Le32(size) + Le32(size);
    case Sizes::kDeferredUnsigned:
      return Le32(m.crc) + Le32(size) + Le32(size);
    case Sizes::kDeferredZip64:
      return Le32(0x08074B50) + Le32(m.crc) + Le64(size) + Le64(size);
    default:
      return "";
  }
}

std::string CentralEntry(const Member& m, uint64_t offset) {
  uint32_t size32 = static_cast<uint32_t>(m.data.size());
  std::string extra;
  if (Zip64(m)) {
    extra = Le16(1) + Le16(16) + Le64(m.data.size()) + Le64(m.data.size());
    size32 = 0xFFFFFFFF;
  }
  return Le32(0x02014B50) + Le16(20) + Le16(20) + Le16(Deferred(m) ? 8 : 0) + Le16(0) + Le16(0) +
         Le16(m.date) + Le32(m.crc) + Le32(size32) + Le32(size32) +
         Le16(static_cast<uint16_t>(m.name.size())) + Le16(static_cast<uint16_t>(extra.size())) +
         Le16(0) + Le16(0) + Le16(0) + Le32(0) + Le32(static_cast<uint32_t>(offset)) + m.name +
         extra;
}

struct Options {
  std::string stub;                   // bytes before the archive
  bool offsets_from_archive = false;  // directory offsets not counting the stub
  bool zip64_end_record = false;      // ZIP64 end record and locator, 32-bit fields saturated
};

struct Built {
  std::string bytes;
  std::vector<uint64_t> headers;  // offset of each local header
  std::vector<uint64_t> ends;     // offset just past each member (data and descriptor)
  uint64_t central = 0;
  uint64_t end_record = 0;
};

Built BuildZip(const std::vector<Member>& members, const Options& options = {}) {
  Built built;
  built.bytes = options.stub;
  for (const Member& m : members) {
    built.headers.push_back(built.bytes.size());
    built.bytes += LocalHeader(m) + m.data + Descriptor(m);
    built.ends.push_back(built.bytes.size());
  }
  uint64_t shift = options.offsets_from_archive ? options.stub.size() : 0;
  built.central = built.bytes.size();
  for (size_t i = 0; i < members.size(); ++i)
    built.bytes += CentralEntry(members[i], built.headers[i] - shift);
  uint64_t central_size = built.bytes.size() - built.central;
  uint16_t count = static_cast<uint16_t>(members.size());
  uint32_t size32 = static_cast<uint32_t>(central_size);
  uint32_t offset32 = static_cast<uint32_t>(built.central - shift);
  if (options.zip64_end_record) {
    uint64_t record = built.bytes.size();
    built.bytes += Le32(0x06064B50) + Le64(44) + Le16(45) + Le16(45) + Le32(0) + Le32(0) +
                   Le64(count) + Le64(count) + Le64(central_size) + Le64(built.central - shift);
    built.bytes += Le32(0x07064B50) + Le32(0) + Le64(record - shift) + Le32(1);
    count = 0xFFFF;
    size32 = offset32 = 0xFFFFFFFF;
  }
  built.end_record = built.bytes.size();
  built.bytes += Le32(0x06054B50) + Le16(0) + Le16(0) + Le16(count) + Le16(count) + Le32(size32) +
                 Le32(offset32) + Le16(0);
  return built;
}

std::vector<Member> ThreeMembers(Sizes sizes) {
  return {{"FIRST.TXT", "one", 0x11111111, sizes},
          {"DOCS/READ.ME", "second member", 0x00001A2B, sizes, DosDate(2005, 12, 31)},
          {"THIRD.BIN", std::string(300, 'x'), 0xFEDCBA98, sizes, DosDate(2000, 1, 2)}};
}

// "NAME CRC DATE LABEL" for every listed entry.
std::vector<std::string> Listing(const MemberTable& table) {
  std::vector<std::string> lines;
  for (int i = 0; i < table.next_free; ++i) {
    const MemberEntry& e = table.entries[static_cast<size_t>(i)];
    lines.push_back(e.name + " " + e.crc_text + " " + e.date_text + " " + e.label);
  }
  return lines;
}

std::vector<std::string> Expected(const std::vector<Member>& members, size_t count,
                                  const std::string& label = "L") {
  std::vector<std::string> lines;
  for (size_t i = 0; i < count; ++i)
    lines.push_back(members[i].name + " " + CrcText(members[i].crc) + " " +
                    DateText(members[i].date) + " " + label);
  return lines;
}

class ZipDirTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& bytes, const std::string& name = "A.ZIP") {
    std::string path = dir_ / name;
    testkit::WriteFile(path, bytes);
    return path;
  }

  std::vector<std::string> Walk(const std::string& bytes, int16_t expected_error = 0) {
    table_ = MemberTable();
    last_reading_ = ReadMemberDirectory(Write(bytes), false, "L", table_);
    EXPECT_EQ(last_reading_.error, expected_error);
    return Listing(table_);
  }

  testkit::TempDir dir_;
  MemberTable table_;
  DirectoryReading last_reading_;
};

// ---------------------------------------------------------------------------
// Texts

TEST(ZipDirTextTest, CrcTextIsEightUpperCaseDigits) {
  struct Case {
    uint32_t crc;
    const char* text;
  } cases[] = {{0, "00000000"},
               {0x1A2B, "00001A2B"},
               {0xDEADBEEF, "DEADBEEF"},
               {0xFFFFFFFF, "FFFFFFFF"},
               {0x0ABCDEF0, "0ABCDEF0"}};
  for (const Case& c : cases) EXPECT_EQ(CrcText(c.crc), c.text) << std::hex << c.crc;
}

TEST(ZipDirTextTest, DateTextIsMonthDayYear) {
  struct Case {
    uint16_t word;
    const char* text;
  } cases[] = {{DosDate(1991, 3, 15), "031591"},  {DosDate(2000, 1, 1), "010100"},
               {DosDate(2005, 12, 31), "123105"}, {DosDate(1980, 1, 1), "010180"},
               {DosDate(2107, 1, 1), "010107"},   {DosDate(1999, 0, 7), "000799"},
               {DosDate(1999, 5, 0), "050099"},   {DosDate(1999, 15, 31), "153199"}};
  for (const Case& c : cases) EXPECT_EQ(DateText(c.word), c.text) << c.word;
}

// ---------------------------------------------------------------------------
// The plain walk

TEST_F(ZipDirTest, ListsMembersInHeaderOrderAndStopsAtTheCentralDirectory) {
  for (Sizes sizes : {Sizes::kInHeader, Sizes::kZip64Extra}) {
    std::vector<Member> members = ThreeMembers(sizes);
    Built built = BuildZip(members);
    uint64_t before = ZipBytesReadForTest();
    EXPECT_EQ(Walk(built.bytes), Expected(members, 3));
    EXPECT_EQ(table_.next_free, 3);
    // Headers and the central directory only: the first probe, then per
    // member its fixed part, name and (for ZIP64 sizes) extra field, and the
    // probe after it; then the directory, to check that it names no member
    // the walk missed. Never a byte of the members' data.
    uint64_t headers = 4;
    uint64_t data = 0;
    for (const Member& m : members) headers += 30 + m.name.size() + 4;
    for (const Member& m : members) data += m.data.size();
    if (sizes == Sizes::kZip64Extra) headers += 3 * 20;
    uint64_t read = ZipBytesReadForTest() - before;
    EXPECT_GT(read, headers) << static_cast<int>(sizes);
    // (A few of the directory's signatures are read twice.)
    EXPECT_LT(read, built.bytes.size() - data + 64) << static_cast<int>(sizes);
    EXPECT_TRUE(last_reading_.complete);
  }
}

// How the file is read: an archive of small members in one read; members of
// 1 MiB each cost one short read a header, never their data.
TEST_F(ZipDirTest, SmallMembersComeInOneReadLargeOnesAreNotReadThrough) {
  std::vector<Member> small;
  for (uint32_t i = 0; i < 25; ++i)
    small.push_back({"M" + std::to_string(i) + ".TXT", std::string(200, 'm'), 0x1000u + 7u * i});
  uint64_t reads = ZipReadsForTest();
  EXPECT_EQ(Walk(BuildZip(small).bytes), Expected(small, 25));
  EXPECT_EQ(ZipReadsForTest() - reads, 1u);

  std::vector<Member> large;
  for (uint32_t i = 0; i < 50; ++i)
    large.push_back(
        {"L" + std::to_string(i) + ".BIN", std::string(1 << 20, 'l'), 0x2000u + 3u * i});
  std::string bytes = BuildZip(large).bytes;
  reads = ZipReadsForTest();
  uint64_t fetched = ZipBytesFetchedForTest();
  EXPECT_EQ(Walk(bytes), Expected(large, 50));
  EXPECT_LE(ZipReadsForTest() - reads, 51u);  // each header, then the central directory
  EXPECT_LT(ZipBytesFetchedForTest() - fetched, 64u * 1024 + 50 * 4096);
}

TEST_F(ZipDirTest, AppendsFromTheNextFreeNumberWithEachWalksLabel) {
  std::vector<Member> members = ThreeMembers(Sizes::kInHeader);
  std::string path = Write(BuildZip(members).bytes);
  MemberTable table;
  table.next_free = 5;
  ASSERT_EQ(ReadMemberDirectory(path, false, "OUTER", table).error, 0);
  ASSERT_EQ(ReadMemberDirectory(path, true, "(IN.ZIP) OUTER", table).error, 0);
  EXPECT_EQ(table.next_free, 11);
  EXPECT_TRUE(table.entries[4].name.empty());
  EXPECT_EQ(table.entries[5].label, "OUTER");
  EXPECT_EQ(table.entries[10].label, "(IN.ZIP) OUTER");
  EXPECT_EQ(table.entries[10].name, "THIRD.BIN");

  ClearMemberTable(table);
  EXPECT_EQ(table.next_free, 0);
  EXPECT_TRUE(table.entries.empty());
}

TEST_F(ZipDirTest, AStubOfAnyLengthIsPassedOver) {
  std::vector<Member> members = {{"A1", "data", 0xA1}, {"B2", "12345678", 0xB2}, {"C3", "", 0}};
  for (size_t stub_length :
       std::initializer_list<size_t>{0, 1, 2, 3, 4, 5, 7, 9, 37, 4096, 4099, 70001}) {
    Options options;
    options.stub = std::string(stub_length, 'M');
    EXPECT_EQ(Walk(BuildZip(members, options).bytes), Expected(members, members.size()))
        << "stub of " << stub_length;
    EXPECT_TRUE(last_reading_.complete) << "stub of " << stub_length;
    EXPECT_EQ(table_.entries[0].offset, stub_length);
  }
}

TEST_F(ZipDirTest, FilesWithoutHeadersGiveNoEntries) {
  for (const std::string& bytes : {std::string(), std::string("PK\3"), std::string("PK\1\2xxxx"),
                                   std::string(10000, '\0'), std::string("not a zip at all")}) {
    EXPECT_TRUE(Walk(bytes).empty()) << bytes.size();
    EXPECT_EQ(table_.next_free, 0);
    EXPECT_FALSE(last_reading_.zip) << bytes.size();
  }
  // An empty archive is one: its end record names no member.
  EXPECT_TRUE(Walk(BuildZip({}).bytes).empty());
  EXPECT_TRUE(last_reading_.zip);
  EXPECT_TRUE(last_reading_.complete);
}

// A reading that may have missed a member says so: the walk stopped at a
// damaged or cut header, or the central directory names a header the walk
// never met (a false end placed among the members hides those after it).
TEST_F(ZipDirTest, AReadingThatMayHaveMissedAMemberIsIncomplete) {
  std::vector<Member> members = ThreeMembers(Sizes::kInHeader);
  Built built = BuildZip(members);
  auto with = [&](size_t at, const std::string& bytes) {
    std::string changed = built.bytes;
    changed.replace(at, bytes.size(), bytes);
    return changed;
  };
  struct Case {
    const char* what;
    std::string bytes;
    size_t listed;
    bool complete;
  } cases[] = {
      {"whole", built.bytes, 3, true},
      {"cut in the last member", built.bytes.substr(0, built.ends[2] - 1), 2, false},
      {"cut before the directory", built.bytes.substr(0, built.ends[2]), 3, true},
      {"cut in the directory", built.bytes.substr(0, built.central + 10), 3, false},
      {"a false end hides the third", with(built.headers[2], "PK\1\2"), 2, false},
      {"a damaged second header", with(built.headers[1] + 26, Le16(0xFFFF)), 1, false},
      {"a directory naming a header that is not there",
       with(built.central + 42, Le32(static_cast<uint32_t>(built.headers[1] + 1))), 3, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Walk(c.bytes).size(), c.listed) << c.what;
    EXPECT_TRUE(last_reading_.zip) << c.what;
    EXPECT_EQ(last_reading_.complete, c.complete) << c.what;
  }
}

// CRC 0 is the CRC of no data only: a member holding data under CRC 0 (AES
// encryption stores none) cannot be looked up, whichever header gives it.
TEST_F(ZipDirTest, DataUnderCrcZeroHasNoKnownCrc) {
  for (Sizes sizes : {Sizes::kInHeader, Sizes::kDeferred, Sizes::kZip64Extra}) {
    std::vector<Member> members = ThreeMembers(sizes);
    members[0].crc = 0;  // its data stays
    members[2].data.clear();
    members[2].crc = 0;  // an empty file
    Walk(BuildZip(members).bytes);
    ASSERT_EQ(table_.next_free, 3) << int(sizes);
    EXPECT_FALSE(table_.entries[0].crc_known) << int(sizes);
    EXPECT_TRUE(table_.entries[1].crc_known) << int(sizes);
    EXPECT_TRUE(table_.entries[2].crc_known) << int(sizes);
  }
}

// The central directory as the host adapter maps members to it: in directory
// order, each offset where its local header stands, a stub allowed for; and
// each entry's sizes, as the area report counts them (ZIP64 ones too).
TEST_F(ZipDirTest, TheCentralListingGivesEachEntrysPlace) {
  for (Sizes sizes : {Sizes::kDeferred, Sizes::kZip64Extra}) {
    std::vector<Member> members = ThreeMembers(sizes);
    for (bool counted : {true, false}) {
      SCOPED_TRACE(testing::Message() << int(sizes) << " " << counted);
      Options options;
      options.stub = std::string(4099, 'S');
      options.offsets_from_archive = !counted;
      Built built = BuildZip(members, options);
      CentralListing listing;
      std::string path = Write(built.bytes);
      ASSERT_EQ(ReadCentralListing(path, false, listing), 0);
      // The same listing from a handle the caller holds, which stays open.
      DosHandle handle = kNoHandle;
      ASSERT_EQ(DosOpen(path, DosAccess::kRead, DosShare::kCompat, handle), 0);
      CentralListing held;
      EXPECT_EQ(ReadCentralListingOf(handle, static_cast<int64_t>(built.bytes.size()), held), 0);
      // And the entries one at a time, as a visit sees them.
      std::vector<CentralPlace> visited;
      CentralVisitEnd end;
      EXPECT_EQ(VisitCentralDirectory(
                    handle, static_cast<int64_t>(built.bytes.size()),
                    [&](const CentralEntryView& e) {
                      visited.push_back(
                          {0, std::string(e.name), e.crc, e.compressed_size, e.uncompressed_size});
                    },
                    end),
                0);
      EXPECT_TRUE(end.found);
      EXPECT_TRUE(end.complete);
      ASSERT_EQ(visited.size(), 3u);
      for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(visited[i].name, members[i].name) << i;
        EXPECT_EQ(visited[i].crc, members[i].crc) << i;
        EXPECT_EQ(visited[i].compressed_size, members[i].data.size()) << i;
        EXPECT_EQ(visited[i].uncompressed_size, members[i].data.size()) << i;
      }
      EXPECT_EQ(DosClose(handle), 0);
      EXPECT_EQ(held.found, listing.found);
      EXPECT_EQ(held.shift, listing.shift);
      ASSERT_EQ(held.entries.size(), listing.entries.size());
      for (size_t i = 0; i < held.entries.size(); ++i) {
        EXPECT_EQ(held.entries[i].local_offset, listing.entries[i].local_offset) << i;
        EXPECT_EQ(held.entries[i].name, listing.entries[i].name) << i;
        EXPECT_EQ(held.entries[i].compressed_size, listing.entries[i].compressed_size) << i;
      }
      EXPECT_TRUE(listing.found);
      EXPECT_TRUE(listing.complete);
      EXPECT_EQ(listing.shift, counted ? 0u : 4099u);
      EXPECT_EQ(listing.file_size, built.bytes.size());
      ASSERT_EQ(listing.entries.size(), 3u);
      for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(listing.entries[i].local_offset, built.headers[i]) << i;
        EXPECT_EQ(listing.entries[i].name, members[i].name) << i;
        EXPECT_EQ(listing.entries[i].crc, members[i].crc) << i;
        EXPECT_EQ(listing.entries[i].compressed_size, members[i].data.size()) << i;
        EXPECT_EQ(listing.entries[i].uncompressed_size, members[i].data.size()) << i;
      }
    }
  }
  CentralListing none;
  ASSERT_EQ(ReadCentralListing(Write("no archive"), false, none), 0);
  EXPECT_FALSE(none.found);
  EXPECT_TRUE(none.entries.empty());
}

TEST_F(ZipDirTest, AMissingArchiveIsAFileErrorOfTheCaller) {
  MemberTable table;
  EXPECT_EQ(ReadMemberDirectory(dir_ / "NONE.ZIP", false, "L", table).error, kDosFileNotFound);
  EXPECT_EQ(ReadMemberDirectory(dir_ / "NODIR/NONE.ZIP", false, "L", table).error,
            kDosPathNotFound);
  EXPECT_EQ(table.next_free, 0);
}

TEST_F(ZipDirTest, TheSharingFlagChoosesDenyNoneOrCompatibilityMode) {
  std::string path = Write(BuildZip(ThreeMembers(Sizes::kInHeader)).bytes);
  DosHandle holder = kNoHandle;
  ASSERT_EQ(DosOpen(path, DosAccess::kReadWrite, DosShare::kDenyRead, holder), 0);
  MemberTable table;
  EXPECT_EQ(ReadMemberDirectory(path, true, "L", table).error, kDosAccessDenied);
  EXPECT_EQ(table.next_free, 0);
  EXPECT_EQ(ReadMemberDirectory(path, false, "L", table).error, 0);
  EXPECT_EQ(table.next_free, 3);
  DosClose(holder);
  ASSERT_EQ(DosOpen(path, DosAccess::kReadWrite, DosShare::kDenyWrite, holder), 0);
  EXPECT_EQ(ReadMemberDirectory(path, true, "L", table).error, 0);
  EXPECT_EQ(table.next_free, 6);
  DosClose(holder);
}

TEST_F(ZipDirTest, NamesAreKeptWholeWithEveryByteAsStored) {
  const char odd[] = "odd\\name\0\xFF\x01.txt";
  const std::string odd_name(odd, sizeof odd - 1);
  std::vector<Member> members = {
      {"DOCS/READ.ME", "text", 0x12345678},
      {"DOCS/", "", 0},
      {"EMPTY.TXT", "", 0},
      {odd_name, "x", 0xABCDEF01},
      {std::string(300, 'N') + ".TXT", "long", 0x0000BEEF},
      {"", "nameless", 0x0F0F0F0F},
  };
  EXPECT_EQ(Walk(BuildZip(members).bytes), Expected(members, members.size()));
  EXPECT_EQ(table_.entries[1].crc_text, "00000000");
  EXPECT_EQ(table_.entries[3].name, odd_name);
}

TEST_F(ZipDirTest, EveryMemberIsListedPastTheOldLimitOf801) {
  std::vector<Member> members;
  for (int i = 0; i < 2000; ++i)
    members.push_back({"M" + std::to_string(i), "d", static_cast<uint32_t>(i + 1)});
  EXPECT_EQ(Walk(BuildZip(members).bytes), Expected(members, members.size()));
  EXPECT_TRUE(last_reading_.complete);
  EXPECT_FALSE(table_.overflowed);
}

TEST_F(ZipDirTest, AWalkStoppedByTheTablesBoundIsIncomplete) {
  std::vector<Member> members;
  for (int i = 0; i < 50; ++i)
    members.push_back({"M" + std::to_string(i), "d", static_cast<uint32_t>(i + 1)});
  std::string path = Write(BuildZip(members).bytes);
  struct Case {
    const char* what;
    int32_t entries;
    uint64_t text_bytes;
    size_t listed;
  } cases[] = {
      {"entries", 30, kMaxTableTextBytes, 30},
      // "M0" to "M9" and "L" take 3 bytes each, the later ones 4: 10 * 3 + 12 * 4.
      {"names and labels", kMaxMembers, 78, 22},
  };
  for (const Case& c : cases) {
    SetMemberTableBoundsForTest(c.entries, c.text_bytes);
    MemberTable table;
    DirectoryReading reading = ReadMemberDirectory(path, false, "L", table);
    SetMemberTableBoundsForTest(kMaxMembers, kMaxTableTextBytes);
    EXPECT_EQ(reading.error, 0) << c.what;
    EXPECT_TRUE(reading.zip) << c.what;
    EXPECT_FALSE(reading.complete) << c.what;
    EXPECT_TRUE(table.overflowed) << c.what;
    EXPECT_EQ(static_cast<size_t>(table.next_free), c.listed) << c.what;
  }
}

// ---------------------------------------------------------------------------
// Deferred and ZIP64 sizes

TEST_F(ZipDirTest, DeferredSizesAreTakenFromTheCentralDirectory) {
  struct Case {
    const char* what;
    Sizes sizes;
    Options options;
  } cases[] = {
      {"descriptor with signature", Sizes::kDeferred, {}},
      {"descriptor without signature", Sizes::kDeferredUnsigned, {}},
      {"ZIP64 descriptor", Sizes::kDeferredZip64, {}},
      {"ZIP64 sizes in the header's extra field", Sizes::kZip64Extra, {}},
      {"ZIP64 end record", Sizes::kDeferredZip64, {"", false, true}},
      {"stub, directory offsets counting it", Sizes::kDeferred, {"MZ??", false, false}},
      {"stub, directory offsets not counting it", Sizes::kDeferred, {"MZ??", true, false}},
      {"stub and ZIP64 end record, not counting it", Sizes::kDeferred, {"MZ??", true, true}},
  };
  for (const Case& c : cases) {
    std::vector<Member> members = ThreeMembers(c.sizes);
    EXPECT_EQ(Walk(BuildZip(members, c.options).bytes), Expected(members, 3)) << c.what;
  }
}

TEST_F(ZipDirTest, ADirectoryEntryWithoutItsZip64ValuesLeavesTheOthersUsable) {
  std::vector<Member> members = ThreeMembers(Sizes::kDeferredZip64);
  Built built = BuildZip(members);
  // The first entry's ZIP64 block renamed: its sizes are unknown, and its
  // descriptor (made unfindable) cannot help either.
  size_t first_extra = built.central + 46 + members[0].name.size();
  built.bytes.replace(first_extra, 2, Le16(0x7777));
  built.bytes[built.ends[0] - 24 + 8] ^= 0x55;
  EXPECT_TRUE(Walk(built.bytes).empty());
  // A damaged entry of the second member (found by its descriptor) is
  // skipped; the third, whose descriptor is unfindable, still comes from the
  // directory.
  built = BuildZip(members);
  built.bytes[built.ends[2] - 24 + 8] ^= 0x55;
  size_t second_extra = built.bytes.find("PK\1\2", built.central + 4) + 46 + members[1].name.size();
  built.bytes.replace(second_extra, 2, Le16(0x7777));
  EXPECT_EQ(Walk(built.bytes), Expected(members, 3));
}

TEST_F(ZipDirTest, MixedHeadersReadTheDirectoryOnlyWhenOneDefers) {
  std::vector<Member> members = {{"A", "aaaa", 0xA},
                                 {"B", "bbbbbb", 0xB, Sizes::kDeferredUnsigned},
                                 {"C", "c", 0xC, Sizes::kZip64Extra},
                                 {"D", "dd", 0xD, Sizes::kDeferred},
                                 {"E", "", 0}};
  EXPECT_EQ(Walk(BuildZip(members).bytes), Expected(members, members.size()));
}

TEST_F(ZipDirTest, DeferredSizesWithoutAUsableDirectoryAreFoundByTheirDescriptor) {
  using Damage = void (*)(Built&);
  struct Case {
    const char* what;
    Damage damage;
  } cases[] = {
      {"directory offset corrupted",
       [](Built& b) { b.bytes.replace(b.end_record + 16, 4, Le32(0xFFFFFF00)); }},
      {"directory size and offset corrupted",
       [](Built& b) { b.bytes.replace(b.end_record + 12, 8, Le32(0x7FFFFFFF) + Le32(12345)); }},
      {"end record gone", [](Built& b) { b.bytes.resize(b.end_record); }},
      {"directory gone", [](Built& b) { b.bytes.resize(b.central); }},
      {"entry offsets wrong",
       [](Built& b) {
         for (size_t at = b.bytes.find("PK\1\2"); at != std::string::npos;
              at = b.bytes.find("PK\1\2", at + 4))
           b.bytes.replace(at + 42, 4, Le32(3));
       }},
      {"directory cut short by a damaged entry",
       [](Built& b) { b.bytes[b.bytes.find("PK\1\2", b.central + 4) + 2] = 'X'; }},
  };
  for (Sizes sizes : {Sizes::kDeferred, Sizes::kDeferredUnsigned, Sizes::kDeferredZip64}) {
    std::vector<Member> members = ThreeMembers(sizes);
    for (const Case& c : cases) {
      Built built = BuildZip(members);
      c.damage(built);
      EXPECT_EQ(Walk(built.bytes), Expected(members, 3))
          << c.what << ", sizes " << static_cast<int>(sizes);
    }
  }
}

TEST_F(ZipDirTest, DamagedDirectoryValuesAreNeverTrusted) {
  // Sizes deferred, no descriptor the scan could find: every damage ends the
  // walk after the first member without reading past the file.
  std::vector<Member> members = ThreeMembers(Sizes::kDeferred);
  using Damage = void (*)(Built&);
  Damage damages[] = {
      [](Built& b) { b.bytes.replace(b.central + 20, 4, Le32(0xFFFFFFF0)); },  // huge size
      [](Built& b) { b.bytes.replace(b.central + 20, 4, Le32(0xFFFFFFFF)); },  // ZIP64, no extra
      [](Built& b) { b.bytes.replace(b.end_record + 10, 2, Le16(0xFFFF)); },   // count
      [](Built& b) {  // a ZIP64 locator pointing far past the end
        b.bytes.replace(b.end_record - 20, 16, Le32(0x07064B50) + Le32(0) + Le64(~0ull << 8));
      },
  };
  for (Damage damage : damages) {
    Built built = BuildZip(members);
    damage(built);
    // Break the descriptors so that only the directory could help.
    for (uint64_t end : built.ends) built.bytes[end - 16 + 8] ^= 0x55;
    std::vector<std::string> listing = Walk(built.bytes);
    EXPECT_LE(listing.size(), 3u);
    for (size_t i = 0; i < listing.size(); ++i) EXPECT_EQ(listing[i], Expected(members, 3)[i]);
  }
}

TEST_F(ZipDirTest, LargeMembersAreSkippedWithoutReadingThem) {
  struct Case {
    const char* what;
    uint64_t size;
    bool zip64;
  } cases[] = {{"1 GiB", uint64_t{1} << 30, false}, {"5 GiB, ZIP64", uint64_t{5} << 30, true}};
  for (const Case& c : cases) {
    std::string name = "BIG.BIN";
    std::string extra = c.zip64 ? Le16(1) + Le16(16) + Le64(c.size) + Le64(c.size) : "";
    uint32_t size32 = c.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(c.size);
    std::string header = Le32(0x04034B50) + Le16(20) + Le16(0) + Le16(0) + Le16(0) +
                         Le16(kMarch15th1991) + Le32(0xB16B00B5) + Le32(size32) + Le32(size32) +
                         Le16(static_cast<uint16_t>(name.size())) +
                         Le16(static_cast<uint16_t>(extra.size())) + name + extra;
    std::vector<Member> after = {{"SMALL.TXT", "small", 0x5A5A5A5A}};
    Built tail = BuildZip(after);  // its directory does not list BIG.BIN: never read
    std::string path = dir_ / "BIG.ZIP";
    testkit::WriteFile(path, header);
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    off_t at = static_cast<off_t>(header.size() + c.size);
    ASSERT_EQ(pwrite(fd, tail.bytes.data(), tail.bytes.size(), at),
              static_cast<ssize_t>(tail.bytes.size()));
    close(fd);

    MemberTable table;
    uint64_t before = ZipBytesReadForTest();
    uint64_t fetched = ZipBytesFetchedForTest();
    ASSERT_EQ(ReadMemberDirectory(path, false, "L", table).error, 0) << c.what;
    EXPECT_LT(ZipBytesReadForTest() - before, 4096u) << c.what;
    // A block at the start, a short one after the jump; its directory's
    // offset leads back to the start, which is read again.
    EXPECT_LT(ZipBytesFetchedForTest() - fetched, 2 * 64u * 1024 + 4096) << c.what;
    EXPECT_EQ(Listing(table), (std::vector<std::string>{"BIG.BIN B16B00B5 031591 L",
                                                        "SMALL.TXT 5A5A5A5A 031591 L"}))
        << c.what;
    unlink(path.c_str());
  }
}

// ---------------------------------------------------------------------------
// Truncated and damaged archives

// Cut after every byte: the members wholly within the cut are listed, in full
// and with their real CRCs, and nothing else.
TEST_F(ZipDirTest, ATruncatedArchiveListsTheMembersItHoldsWhole) {
  for (Sizes sizes : {Sizes::kInHeader, Sizes::kDeferred, Sizes::kDeferredUnsigned,
                      Sizes::kZip64Extra, Sizes::kDeferredZip64}) {
    std::vector<Member> members = ThreeMembers(sizes);
    Built built = BuildZip(members);
    std::vector<std::string> all = Expected(members, 3);
    for (size_t cut = 0; cut <= built.bytes.size(); ++cut) {
      std::vector<std::string> listing = Walk(built.bytes.substr(0, cut));
      // Without the directory a deferred member is known by its descriptor,
      // which must be followed by a whole signature or the end of the file; a
      // cut inside the descriptor may still leave enough of it to list.
      bool deferred = Deferred(members[0]);
      size_t whole = 0;
      while (whole < 3 &&
             (built.ends[whole] == cut || built.ends[whole] + (deferred ? 4 : 0) <= cut))
        ++whole;
      size_t at_most = whole < 3 && deferred ? whole + 1 : whole;
      ASSERT_GE(listing.size(), whole) << "cut at " << cut << ", sizes " << int(sizes);
      ASSERT_LE(listing.size(), at_most) << "cut at " << cut << ", sizes " << int(sizes);
      for (size_t i = 0; i < listing.size(); ++i) ASSERT_EQ(listing[i], all[i]) << "cut " << cut;
    }
  }
}

TEST_F(ZipDirTest, AHeaderRunningPastTheEndOfTheFileAddsNothing) {
  std::vector<Member> members = ThreeMembers(Sizes::kInHeader);
  Built built = BuildZip(members);
  struct Case {
    const char* what;
    size_t field;  // offset in the last header
    std::string value;
  } cases[] = {{"name length", 26, Le16(0xFFFF)},
               {"extra length", 28, Le16(0xFFFF)},
               {"compressed size", 18, Le32(0xFFFFFF00)},
               {"ZIP64 sizes, no extra", 18, Le32(0xFFFFFFFF)}};
  for (const Case& c : cases) {
    std::string bytes = built.bytes.substr(0, built.ends[2]);
    bytes.replace(built.headers[2] + c.field, c.value.size(), c.value);
    EXPECT_EQ(Walk(bytes), Expected(members, 2)) << c.what;
  }
}

// The walk reads ahead in blocks: a small archive comes in one read, so the
// members are spread over several blocks too, for a read that fails midway.
TEST_F(ZipDirTest, AFailedReadIsReportedWithTheEntriesReadBeforeIt) {
  std::vector<Member> small = ThreeMembers(Sizes::kDeferred);
  std::vector<Member> spread = small;
  for (Member& m : spread) m.data += std::string(100 * 1024, 'p');
  bool failed_midway = false;
  for (const std::vector<Member>& members : {small, spread}) {
    std::string path = Write(BuildZip(members).bytes);
    std::vector<std::string> all = Expected(members, 3, "L");
    for (int after = 0; after < 60; ++after) {
      MemberTable table;
      DosFailHostCalls(after, 1, EIO);
      int16_t error = ReadMemberDirectory(path, false, "L", table).error;
      DosFailHostCalls(0, 0, 0);
      std::vector<std::string> listing = Listing(table);
      if (error == 0) {
        EXPECT_EQ(listing, all) << "failing call " << after;
        continue;
      }
      EXPECT_EQ(error, kDosGeneralFailure) << "failing call " << after;
      ASSERT_LE(listing.size(), 3u);
      for (size_t i = 0; i < listing.size(); ++i) EXPECT_EQ(listing[i], all[i]);
      if (!listing.empty()) failed_midway = true;
    }
  }
  EXPECT_TRUE(failed_midway);
}

}  // namespace
