// Archives from the ZIP writers that callers and sysops use, each holding the
// same few members and one nested archive: the builder indexes every member of
// each as the writer's central directory lists it, and the upload tester lists
// every one of them, nested members included, and finds each indexed member a
// duplicate. A writer whose archives the local-header walk reads wrongly (sizes
// in data descriptors, folder entries, extra fields, methods) shows up as a
// member missing, doubled, or listed with the wrong CRC.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2ekit.h"
#include "examined.h"
#include "kivofc15_kit.h"
#include "writers.h"

namespace {

using writers::Entry;

using writers::Tool;

struct WriterCase {
  const char* id;
  Tool tool;
  std::vector<std::string> options;
  bool folders;  // the members stand in a folder tree (DOCS/GUIDE.TXT)
};

const WriterCase kWriters[] = {
    {"InfoZip", Tool::kInfoZip, {}, false},
    {"InfoZipDescriptors", Tool::kInfoZip, {"-fd"}, false},
    {"InfoZipToPipe", Tool::kInfoZipToPipe, {}, false},
    {"InfoZipFolders", Tool::kInfoZip, {}, true},
    {"SevenZipDeflate", Tool::kSevenZip, {"-mm=Deflate"}, false},
    {"SevenZipStored", Tool::kSevenZip, {"-mx0"}, false},
    {"SevenZipFolders", Tool::kSevenZip, {"-mm=Deflate"}, true},
    {"PythonStored", Tool::kPython, {"ZIP_STORED"}, false},
    {"PythonDeflated", Tool::kPython, {"ZIP_DEFLATED"}, false},
    {"PythonBzip2", Tool::kPython, {"ZIP_BZIP2"}, false},
    {"PythonLzma", Tool::kPython, {"ZIP_LZMA"}, false},
    {"PythonToPipe", Tool::kPythonToPipe, {"ZIP_DEFLATED"}, true},
    {"Jar", Tool::kJar, {}, true},
    {"JavaZipOutputStream", Tool::kJava, {}, true},
    {"GoArchiveZip", Tool::kGo, {}, true},
    {"Bsdtar", Tool::kBsdtar, {}, true},
};

void PrintTo(const WriterCase& c, std::ostream* out) { *out << c.id; }

std::string Repeated(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

// Bytes no method makes smaller, so 7-Zip stores them whatever it is told.
std::string Noise(size_t length) {
  std::string bytes;
  uint32_t state = 12345;
  while (bytes.size() < length) {
    state = state * 1103515245u + 12345u;
    bytes += static_cast<char>(state >> 24);
  }
  return bytes;
}

class ZipWriters : public testing::TestWithParam<WriterCase> {
 protected:
  void SetUp() override {
    site_.Configure("101");  // never declines: every run is a listing
    e2e::MakeZip(site_.path("INNER.ZIP"),
                 {{"INNER1.TXT", Repeated("the first nested member\r\n", 30)},
                  {"INNER2.TXT", Repeated("the second nested member\r\n", 30)}});
    inner_ = writers::CentralDirectory(site_.path("INNER.ZIP"));
    const std::string guide = GetParam().folders ? "DOCS/GUIDE.TXT" : "GUIDE.TXT";
    members_ = {{"README.TXT", Repeated("Read me first, caller.\r\n", 40)},
                {"DATA.BIN", Noise(2000)},
                {guide, Repeated("How to play the game.\r\n", 20)},
                {"INNER.ZIP", testkit::ReadFile(site_.path("INNER.ZIP"))}};
    // The reference copy, by Info-ZIP: every member is indexed whatever the
    // builder makes of the writer's own archive.
    writers::Stage(site_.path("flat"),
                   {members_[0], members_[1], {"GUIDE.TXT", members_[2].second}, members_[3]});
    writers::InfoZip(site_.path("flat"), site_.area() + "/REF.ZIP");
  }

  // The archive by the writer under test, in the work folder; false when the
  // writer is not installed.
  bool WriteArchive(const std::string& name) {
    writers::Stage(site_.path("staged"), members_);
    const WriterCase& c = GetParam();
    return writers::Write(c.tool, c.options, site_.path("staged"), site_.work() + "/" + name);
  }

  fc::Site site_;
  fc::Members members_;
  std::vector<Entry> inner_;
};

TEST_P(ZipWriters, EveryMemberIsIndexedAndFoundAgain) {
  if (!WriteArchive("UP.ZIP")) GTEST_SKIP() << GetParam().id << " is not installed";
  ASSERT_FALSE(HasFailure());
  const std::string upload = site_.work() + "/UP.ZIP";
  std::vector<Entry> entries = writers::CentralDirectory(upload);
  // The writer wrote what it was given (the central directory is the yardstick).
  for (const auto& [name, content] : members_) {
    bool listed = false;
    for (const Entry& e : entries) listed |= e.name == name && e.crc_text == fc::CrcText(content);
    EXPECT_TRUE(listed) << name << " is not in the central directory as written";
  }

  const std::string copy = site_.area() + "/COPY.ZIP";
  testkit::WriteFile(copy, testkit::ReadFile(upload));
  testkit::RunResult built = site_.Run("KIVODB15");
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_EQ(built.err, "");
  std::vector<examined::Row> rows = examined::RowsOf(entries, copy);
  std::vector<examined::Row> nested = examined::RowsOf(inner_, "(INNER.ZIP) " + copy);
  rows.insert(rows.end(), nested.begin(), nested.end());
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(examined::RecordsOf(site_.db(), copy), rows);

  testkit::RunResult tested = site_.Test("UP.ZIP", "TEST");
  int duplicates = 0;
  std::vector<std::string> listing;
  auto list = [&](const std::vector<Entry>& of, const std::string& label) {
    for (const Entry& e : of) {
      bool indexed = e.crc_text != "00000000";
      duplicates += indexed ? 1 : 0;
      listing.push_back(examined::Listed(indexed ? "Dup" : "", e, label));
    }
  };
  list(entries, "UP.ZIP");
  list(inner_, "(INNER.ZIP) UP.ZIP");
  std::sort(listing.begin(), listing.end());
  EXPECT_EQ(tested.status, 2) << tested.err;
  EXPECT_EQ(examined::Listing(tested.out), listing) << tested.out;
  EXPECT_NE(
      site_.WorkFile("KIVO-TST.OUT").find(fc::Count(duplicates, static_cast<int>(listing.size()))),
      std::string::npos)
      << site_.WorkFile("KIVO-TST.OUT");
}

INSTANTIATE_TEST_SUITE_P(RealWriters, ZipWriters, testing::ValuesIn(kWriters),
                         [](const testing::TestParamInfo<WriterCase>& row) {
                           return std::string(row.param.id);
                         });

}  // namespace
