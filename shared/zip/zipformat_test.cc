// The ZIP format functions both the reader and pkunzip rest on: the ZIP64
// extra field, and finding the central directory of archives written by
// Info-ZIP zip, behind a program stub or not.
#include "zipformat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit.h"

namespace {

using testkit::Le16;
using testkit::Le32;

std::string Le64(uint64_t v) {
  return Le32(static_cast<uint32_t>(v)) + Le32(static_cast<uint32_t>(v >> 32));
}

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::string Block(uint16_t id, const std::string& data) {
  return Le16(id) + Le16(static_cast<uint16_t>(data.size())) + data;
}

// Each case: a central header's three 32-bit values and its extra field, and
// what TakeCentralZip64Values makes of them.
TEST(Zip64Extra, TakesTheValuesOfTheFieldsThatReadAllOnes) {
  const uint64_t kAll = kValueInZip64Extra;
  struct Case {
    const char* what;
    uint64_t uncompressed, compressed, offset;
    std::string extra;
    bool ok;
    uint64_t want_uncompressed, want_compressed, want_offset;
  } cases[] = {
      {"none in the extra field, which is not read", 1, 2, 3, "\x01", true, 1, 2, 3},
      {"all three", kAll, kAll, kAll, Block(1, Le64(10) + Le64(20) + Le64(30)), true, 10, 20, 30},
      {"offset only", 1, 2, kAll, Block(1, Le64(30)), true, 1, 2, 30},
      {"compressed size only", 1, kAll, 3, Block(1, Le64(20)), true, 1, 20, 3},
      {"after another block", kAll, 2, 3, Block(0x5455, "12345") + Block(1, Le64(10)), true, 10, 2,
       3},
      {"no ZIP64 block", kAll, 2, 3, Block(0x5455, Le64(10)), false, 0, 0, 0},
      {"block too short", kAll, kAll, 3, Block(1, Le64(10)), false, 0, 0, 0},
      {"a block before runs past the field", kAll, 2, 3,
       Le16(0x5455) + Le16(40) + Block(1, Le64(1)), false, 0, 0, 0},
      {"ZIP64 block runs past the field", kAll, 2, 3, Le16(1) + Le16(16) + Le64(10), false, 0, 0,
       0},
      {"empty extra field", kAll, 2, 3, "", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CentralHeaderFields header;
    header.uncompressed_size = c.uncompressed;
    header.compressed_size = c.compressed;
    header.local_header_offset = c.offset;
    EXPECT_EQ(NeedsZip64Values(header),
              c.uncompressed == kAll || c.compressed == kAll || c.offset == kAll);
    bool ok = TakeCentralZip64Values(Bytes(c.extra), c.extra.size(), header);
    EXPECT_EQ(ok, c.ok);
    if (!ok || !c.ok) continue;
    EXPECT_EQ(header.uncompressed_size, c.want_uncompressed);
    EXPECT_EQ(header.compressed_size, c.want_compressed);
    EXPECT_EQ(header.local_header_offset, c.want_offset);
  }
}

// A local header's block normally holds both sizes, whichever reads all ones.
TEST(Zip64Extra, ALocalBlockOfSixteenBytesHoldsBothSizes) {
  LocalHeaderFields header;
  header.uncompressed_size = 7;
  header.compressed_size = kValueInZip64Extra;
  std::string both = Block(1, Le64(100) + Le64(50));
  ASSERT_TRUE(TakeLocalZip64Sizes(Bytes(both), both.size(), header));
  EXPECT_EQ(header.uncompressed_size, 100u);
  EXPECT_EQ(header.compressed_size, 50u);

  header.uncompressed_size = 7;
  header.compressed_size = kValueInZip64Extra;
  std::string one = Block(1, Le64(50));
  ASSERT_TRUE(TakeLocalZip64Sizes(Bytes(one), one.size(), header));
  EXPECT_EQ(header.uncompressed_size, 7u);
  EXPECT_EQ(header.compressed_size, 50u);
}

class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::WriteFile(dir_ / "A.TXT", "first member\n");
    testkit::WriteFile(dir_ / "B.TXT", std::string(5000, 'b'));
  }
  std::string Zip(const std::string& name, const std::vector<std::string>& options) {
    std::vector<std::string> args = options;
    args.insert(args.end(), {name, "A.TXT", "B.TXT"});
    testkit::Zip(dir_.path(), args);
    return testkit::ReadFile(dir_ / name);
  }
  std::string ZipA(const std::string& name, const std::string& bytes) {
    testkit::WriteFile(dir_ / name, bytes);
    testkit::Zip(dir_.path(), {"-A", name});
    return testkit::ReadFile(dir_ / name);
  }
  testkit::TempDir dir_;
};

ZipReadAt MemoryReader(const std::string& bytes) {
  return [&bytes](uint64_t offset, uint8_t* buffer, uint32_t count) {
    if (offset > bytes.size() || count > bytes.size() - offset) return false;
    bytes.copy(reinterpret_cast<char*>(buffer), count, offset);
    return true;
  };
}

// Where the directory is found and by how much the local header offsets it
// states are shifted, for an archive plain, behind a stub its offsets leave
// out, and behind one they count.
TEST_F(DirectoryTest, FindsTheDirectoryAndTheShiftOfAStub) {
  const std::string stub = "MZ" + std::string(4094, '\x90');
  const std::string plain = Zip("plain.zip", {});
  const std::string zip64 = Zip("zip64.zip", {"-fz"});
  const std::string text = "PK\x05\x06" + std::string(30, 'x');  // a false end record
  const std::string comment =
      plain.substr(0, plain.size() - 2) + Le16(static_cast<uint16_t>(text.size())) + text;
  struct Case {
    const char* what;
    std::string bytes;
    uint64_t stub_length;  // where the archive's first header stands
    uint64_t shift;
  } cases[] = {
      {"plain", plain, 0, 0},
      {"unadjusted stub", stub + plain, 4096, 4096},
      {"adjusted stub", ZipA("adjusted.zip", stub + plain), 4096, 0},
      {"odd unadjusted stub", stub + "!" + plain, 4097, 4097},
      {"ZIP64", zip64, 0, 0},
      {"ZIP64 behind an unadjusted stub", stub + zip64, 4096, 4096},
      {"a comment holding an end signature", comment, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZipReadAt read = MemoryReader(c.bytes);
    CentralDirectoryClaim claim;
    ASSERT_TRUE(ClaimCentralDirectory(read, c.bytes.size(), claim));
    EXPECT_EQ(claim.entries, 2u);
    uint64_t start = 0;
    ASSERT_TRUE(LocateCentralDirectory(read, claim, start));
    EXPECT_EQ(start, c.bytes.find("PK\x01\x02"));
    EXPECT_EQ(start + claim.size, claim.end);
    uint64_t lowest = c.stub_length - c.shift;  // the first header's stated offset
    EXPECT_EQ(LocalOffsetShift(read, start, claim.stated_start, lowest), c.shift);
    ASSERT_TRUE(SignatureAt(read, lowest + c.shift, kLocalHeaderSignature));
  }
}

// The shift is taken only where it, and not the stated offset, leads to a
// local header; no end record, or no directory header where it says, is no
// directory.
TEST_F(DirectoryTest, DamagedClaimsFindNothing) {
  const std::string plain = Zip("plain.zip", {});
  ZipReadAt read = MemoryReader(plain);
  CentralDirectoryClaim claim;
  ASSERT_TRUE(ClaimCentralDirectory(read, plain.size(), claim));
  EXPECT_EQ(LocalOffsetShift(read, claim.stated_start + 4, claim.stated_start, 0), 0u);
  EXPECT_EQ(LocalOffsetShift(read, claim.stated_start + 8, claim.stated_start, 100), 0u);

  std::string no_end = plain.substr(0, plain.size() - 4);
  CentralDirectoryClaim none;
  EXPECT_FALSE(ClaimCentralDirectory(MemoryReader(no_end), no_end.size(), none));

  std::string moved = plain;
  size_t end = moved.rfind("PK\x05\x06");
  moved.replace(end + zip_end::kDirectorySize, 8, Le32(7) + Le32(9));
  ZipReadAt moved_read = MemoryReader(moved);
  ASSERT_TRUE(ClaimCentralDirectory(moved_read, moved.size(), claim));
  uint64_t start = 0;
  EXPECT_FALSE(LocateCentralDirectory(moved_read, claim, start));
}

}  // namespace
