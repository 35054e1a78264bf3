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

#include "dosserv.h"
#include "e2ekit.h"
#include "examined.h"
#include "kivofc15_kit.h"
#include "readings_kit.h"
#include "writers.h"
#include "zipdir.h"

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
    const fc::Members inner = {{"INNER1.TXT", Repeated("the first nested member\r\n", 30)},
                               {"INNER2.TXT", Repeated("the second nested member\r\n", 30)}};
    e2e::MakeZip(site_.path("INNER.ZIP"), inner);
    const std::string guide = GetParam().folders ? "DOCS/GUIDE.TXT" : "GUIDE.TXT";
    members_ = {{"README.TXT", Repeated("Read me first, caller.\r\n", 40)},
                {"DATA.BIN", Noise(2000)},
                {guide, Repeated("How to play the game.\r\n", 20)},
                {"INNER.ZIP", testkit::ReadFile(site_.path("INNER.ZIP"))}};
    fc::Members contents = members_;
    contents.insert(contents.end(), inner.begin(), inner.end());
    readings::IndexEveryContent(site_, contents);
  }

  fc::Site site_;
  fc::Members members_;
};

TEST_P(ZipWriters, EveryMemberIsIndexedAndFoundAgain) {
  const WriterCase& c = GetParam();
  writers::Stage(site_.path("staged"), members_);
  if (!writers::Write(c.tool, c.options, site_.path("staged"), site_.work() + "/UP.ZIP")) {
    GTEST_SKIP() << c.id << " is not installed";
  }
  ASSERT_FALSE(HasFailure());
  examined::Reading reading =
      examined::ReadingOf(site_.work() + "/UP.ZIP", "INNER.ZIP", site_.path("INNER.ZIP"));
  // The writer wrote what it was given (the central directory is the yardstick).
  for (const auto& [name, content] : members_) {
    bool listed = false;
    for (const Entry& e : reading.entries) {
      listed |= e.name == name && e.crc_text == fc::CrcText(content);
    }
    EXPECT_TRUE(listed) << name << " is not in the central directory as written";
  }
  readings::ExpectReadWhole(site_, "UP.ZIP", reading);
}

// The walk of each member directory, as a table of its entries' texts and the
// reading's marks.
std::vector<std::string> Walked(const std::string& archive, bool& complete, bool& zip) {
  MemberTable table;
  DirectoryReading reading = ReadMemberDirectory(archive, true, archive, table);
  EXPECT_EQ(reading.error, 0) << archive;
  complete = reading.complete;
  zip = reading.zip;
  std::vector<std::string> texts;
  for (int32_t e = 0; e < table.next_free; ++e) {
    const MemberEntry& entry = table.entries[static_cast<size_t>(e)];
    texts.push_back(entry.name + " " + entry.crc_text + " " + entry.date_text + " " +
                    std::to_string(entry.offset) + (entry.crc_known ? "" : " unknown"));
  }
  return texts;
}

// A build reads its archives ahead, in memory (the services layer's threads);
// the update and the tester walk them on disk. Each writer's archive, whole
// and cut short, is walked the same either way.
TEST_P(ZipWriters, TheWalkOfAnArchiveReadAheadIsTheWalkOnDisk) {
  const WriterCase& c = GetParam();
  writers::Stage(site_.path("staged"), members_);
  const std::string folder = site_.path("area");
  testkit::MakeDirs(folder);
  if (!writers::Write(c.tool, c.options, site_.path("staged"), folder + "/UP.ZIP")) {
    GTEST_SKIP() << c.id << " is not installed";
  }
  const std::string whole = testkit::ReadFile(folder + "/UP.ZIP");
  testkit::WriteFile(folder + "/CUT.ZIP", whole.substr(0, whole.size() / 2));
  std::vector<DosFolderListing> listings;
  DosListFolders({folder + "/*.ZIP"}, listings);
  ASSERT_EQ(listings.at(0).files.size(), 2u);
  std::vector<std::vector<std::string>> on_disk;
  std::vector<bool> disk_marks;
  for (const DosFoundFile& file : listings[0].files) {
    bool complete = false, zip = false;
    on_disk.push_back(Walked(folder + "/" + file.name, complete, zip));
    disk_marks.push_back(complete);
    disk_marks.push_back(zip);
  }
  DosStartReadingAhead({{folder + "/*.ZIP", folder + "/", &listings[0].files}}, DosShare::kDenyNone,
                       1024 * 1024);
  for (size_t i = 0; i < listings[0].files.size(); ++i) {
    const std::string name = folder + "/" + listings[0].files[i].name;
    bool complete = false, zip = false;
    EXPECT_EQ(Walked(name, complete, zip), on_disk[i]) << name;
    EXPECT_EQ(complete, disk_marks[2 * i]) << name;
    EXPECT_EQ(zip, disk_marks[2 * i + 1]) << name;
  }
  DosStopReadingAhead();
}

INSTANTIATE_TEST_SUITE_P(RealWriters, ZipWriters, testing::ValuesIn(kWriters),
                         [](const testing::TestParamInfo<WriterCase>& row) {
                           return std::string(row.param.id);
                         });

}  // namespace
