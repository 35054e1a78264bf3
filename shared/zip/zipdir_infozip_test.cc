// The member directory walk on real archives made by Info-ZIP zip, to a file
// (sizes in the local headers) and to a pipe (sizes deferred to data
// descriptors), checked member by member against what unzip -v lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testkit.h"
#include "zipdir.h"

namespace {

// "NAME CRC DATE" as unzip -v lists each member (its dates are YYYY-MM-DD of
// the DOS date word, since the archives carry no extended time stamps).
std::vector<std::string> UnzipListing(const std::string& archive) {
  testkit::RunResult result = testkit::Run("/usr/bin/unzip", {"-v", archive}, "");
  EXPECT_FALSE(result.out.empty()) << result.err;
  std::vector<std::string> lines;
  std::istringstream in(result.out);
  std::string line;
  int rules = 0;
  while (std::getline(in, line)) {
    if (line.rfind("--------", 0) == 0) {
      ++rules;
      continue;
    }
    if (rules != 1) continue;
    std::istringstream fields(line);
    std::string length, method, size, ratio, date, time, crc;
    fields >> length >> method >> size >> ratio >> date >> time >> crc;
    std::string name = line.substr(line.find(crc) + crc.size() + 2);
    for (char& c : crc) c = static_cast<char>(toupper(c));
    std::string date_text = date.substr(5, 2) + date.substr(8, 2) + date.substr(2, 2);
    lines.push_back(name + " " + crc + " " + date_text);
  }
  return lines;
}

std::vector<std::string> WalkListing(const std::string& archive) {
  MemberTable table;
  EXPECT_EQ(ReadMemberDirectory(archive, true, "L", table).error, 0);
  std::vector<std::string> lines;
  for (int i = 0; i < table.next_free; ++i) {
    const MemberEntry& e = table.entries[static_cast<size_t>(i)];
    EXPECT_EQ(e.label, "L");
    lines.push_back(e.name + " " + e.crc_text + " " + e.date_text);
  }
  return lines;
}

std::string Noise(size_t length, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(length, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

bool FirstHeaderDefersSizes(const std::string& bytes, size_t at = 0) {
  return bytes.size() > at + 6 && (static_cast<uint8_t>(bytes[at + 6]) & 8) != 0;
}

class InfoZipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::MakeDirs(dir_ / "DOCS");
    testkit::WriteFile(dir_ / "DOCS/READ.ME", "Read me first.\r\n");
    testkit::WriteFile(dir_ / "EMPTY.TXT", "");
    testkit::WriteFile(dir_ / "NOISE.BIN", Noise(200000, 7));
    testkit::WriteFile(dir_ / "TEXT.TXT", std::string(50000, 'a') + "end");
    testkit::WriteFile(dir_ / "two words.txt", "spaces in the name");
  }

  // zip -q -X - FILES | cat > archive: zip cannot seek back, so it defers the
  // sizes of every member to a data descriptor.
  void ZipToPipe(const std::string& archive, const std::string& options) {
    std::string command = "zip -q -X " + options + " - " + kFiles + " | cat > " + archive;
    testkit::RunResult result = testkit::Run("/bin/sh", {"-c", command}, dir_.path());
    ASSERT_EQ(result.status, 0) << result.err;
  }

  const std::string kFiles = "DOCS/READ.ME EMPTY.TXT NOISE.BIN TEXT.TXT 'two words.txt'";
  testkit::TempDir dir_;
};

TEST_F(InfoZipTest, AnArchiveWrittenToAFileListsEveryMember) {
  testkit::Zip(dir_.path(),
               {"-r", "FILE.ZIP", "DOCS", "EMPTY.TXT", "NOISE.BIN", "TEXT.TXT", "two words.txt"});
  std::string archive = dir_ / "FILE.ZIP";
  ASSERT_FALSE(FirstHeaderDefersSizes(testkit::ReadFile(archive)));
  std::vector<std::string> expected = UnzipListing(archive);
  ASSERT_EQ(expected.size(), 6u);  // with the directory member DOCS/
  uint64_t before = ZipBytesReadForTest();
  EXPECT_EQ(WalkListing(archive), expected);
  // Headers and the central directory only, of a 250 KB archive.
  EXPECT_LT(ZipBytesReadForTest() - before, 1024u);
}

TEST_F(InfoZipTest, ArchivesWrittenToAPipeListEveryMember) {
  struct Case {
    const char* what;
    const char* options;
  } cases[] = {{"deflated", ""}, {"stored", "-0"}, {"ZIP64", "-fz"}};
  for (const Case& c : cases) {
    std::string archive = dir_ / "PIPE.ZIP";
    ZipToPipe(archive, c.options);
    ASSERT_TRUE(FirstHeaderDefersSizes(testkit::ReadFile(archive))) << c.what;
    std::vector<std::string> expected = UnzipListing(archive);
    ASSERT_EQ(expected.size(), 5u) << c.what;
    uint64_t before = ZipBytesReadForTest();
    EXPECT_EQ(WalkListing(archive), expected) << c.what;
    // Headers, descriptors' neighbourhood and the central directory: never the data.
    EXPECT_LT(ZipBytesReadForTest() - before, 2048u) << c.what;
  }
}

// Where each member's local header starts, as unzip -Z -v reports it.
std::vector<uint64_t> HeaderOffsets(const std::string& archive) {
  testkit::RunResult result = testkit::Run("/usr/bin/unzip", {"-Z", "-v", archive}, "");
  std::vector<uint64_t> offsets;
  const std::string key = "offset of local header from start of archive:";
  for (size_t at = result.out.find(key); at != std::string::npos; at = result.out.find(key, at + 1))
    offsets.push_back(std::stoull(result.out.substr(at + key.size())));
  return offsets;
}

// A self-extracting archive: a program stub before the archive, the
// directory's offsets either counting it (zip -A) or not. Whatever the stub's
// length, the walk starts at the first header the central directory names.
TEST_F(InfoZipTest, AStubOfAnyLengthBeforeTheArchiveIsPassedOver) {
  std::string plain = dir_ / "PLAIN.ZIP";
  ZipToPipe(plain, "");
  std::vector<std::string> expected = UnzipListing(plain);
  std::vector<uint64_t> offsets = HeaderOffsets(plain);
  ASSERT_EQ(expected.size(), 5u);
  ASSERT_EQ(offsets.size(), 5u);
  for (size_t stub_length : std::initializer_list<size_t>{4096, 4097, 4098, 4099}) {
    for (bool adjust : {false, true}) {
      std::string archive = dir_ / "SFX.ZIP";
      testkit::WriteFile(archive,
                         "MZ" + std::string(stub_length - 2, '\x90') + testkit::ReadFile(plain));
      if (adjust) testkit::Zip(dir_.path(), {"-A", "SFX.ZIP"});
      uint64_t before = ZipBytesReadForTest();
      EXPECT_EQ(WalkListing(archive), expected)
          << "stub " << stub_length << (adjust ? ", adjusted" : "");
      // Each member's place is where its header stands in the file.
      MemberTable table;
      ASSERT_TRUE(ReadMemberDirectory(archive, false, "L", table).complete);
      std::vector<uint64_t> places;
      for (int32_t i = 0; i < table.next_free; ++i) places.push_back(table.entries[i].offset);
      // zip -A writes the archive anew (without its data descriptors), its
      // offsets counting the stub; unadjusted offsets leave the stub out.
      std::vector<uint64_t> stated = adjust ? HeaderOffsets(archive) : offsets;
      if (!adjust) {
        for (uint64_t& offset : stated) offset += stub_length;
      }
      std::sort(stated.begin(), stated.end());
      EXPECT_EQ(places, stated) << "stub " << stub_length;
      // The stub is never scanned, nor the 200 KB of member data.
      EXPECT_LT(ZipBytesReadForTest() - before, 4096u) << "stub " << stub_length;
    }
  }
}

}  // namespace
