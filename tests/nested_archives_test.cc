// Archives nested in uploads and in the file areas: expanded whatever the case
// of their name and whatever method of the outer archive holds them, as long
// as pkunzip decodes it; one that cannot be extracted (Deflate64, encryption)
// is never taken for an empty one: the tester fails the upload as untested,
// and the builder says which archive it left unexamined.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "examined.h"
#include "kivofc15_kit.h"
#include "readings_kit.h"
#include "writers.h"

namespace {

using writers::Tool;

std::string Repeated(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

// An upload of one text and one nested archive: the nested archive's members
// are stored, so that any method of the outer archive makes it smaller and
// 7-Zip keeps the method it is told.
struct NestedUpload {
  fc::Members inner = {{"NESTED1.TXT", Repeated("the first nested member\r\n", 40)},
                       {"NESTED2.TXT", Repeated("the second nested member\r\n", 40)}};
  fc::Members outer;
  std::string inner_file;

  // Writes the nested archive and REF.ZIP, which indexes every content.
  NestedUpload(const fc::Site& site, const std::string& nested_name) {
    site.Configure("101");  // never declines
    inner_file = site.path("NESTED.ZIP");
    writers::Stage(site.path("inner"), inner);
    writers::InfoZip(site.path("inner"), inner_file, {"-0"});
    outer = {{"README.TXT", Repeated("Read me first, caller.\r\n", 40)},
             {nested_name, testkit::ReadFile(inner_file)}};
    fc::Members contents = outer;
    contents.insert(contents.end(), inner.begin(), inner.end());
    readings::IndexEveryContent(site, contents);
  }
};

TEST(NestedArchives, AreExpandedWhateverTheCaseOfTheirName) {
  for (const char* name : {"inner.zip", "Inner.Zip", "INNER.ZIP", "PACK/Inner.zip"}) {
    SCOPED_TRACE(name);
    fc::Site site;
    NestedUpload upload(site, name);
    writers::Stage(site.path("outer"), upload.outer);
    writers::InfoZip(site.path("outer"), site.work() + "/UP.ZIP");
    // Labels keep the name as stored: "(inner.zip) UP.ZIP".
    readings::ExpectReadWhole(
        site, "UP.ZIP", examined::ReadingOf(site.work() + "/UP.ZIP", name, upload.inner_file));
  }
}

struct MethodCase {
  const char* id;
  Tool tool;
  std::vector<std::string> options;
  int method;      // the method the nested archive's entry must have
  bool encrypted;  // and whether it must be encrypted
  bool extracted;  // pkunzip decodes it
};

void PrintTo(const MethodCase& c, std::ostream* out) { *out << c.id; }

const MethodCase kMethods[] = {
    {"Bzip2ByPython", Tool::kPython, {"ZIP_BZIP2"}, 12, false, true},
    {"LzmaByPython", Tool::kPython, {"ZIP_LZMA"}, 14, false, true},
    {"Bzip2By7Zip", Tool::kSevenZip, {"-mm=BZip2"}, 12, false, true},
    {"LzmaBy7Zip", Tool::kSevenZip, {"-mm=LZMA"}, 14, false, true},
    {"XzBy7Zip", Tool::kSevenZip, {"-mm=XZ"}, 95, false, true},
    {"PpmdBy7Zip", Tool::kSevenZip, {"-mm=PPMd"}, 98, false, true},
    {"Deflate64By7Zip", Tool::kSevenZip, {"-mm=Deflate64"}, 9, false, false},
    {"EncryptedByInfoZip", Tool::kInfoZip, {"-P", "secret"}, 8, true, false},
    {"EncryptedBy7Zip", Tool::kSevenZip, {"-psecret"}, 8, true, false},
    {"AesBy7Zip", Tool::kSevenZip, {"-psecret", "-mem=AES256"}, 99, true, false},
};

class NestedMethods : public testing::TestWithParam<MethodCase> {
 protected:
  void SetUp() override {
    writers::Stage(site_.path("outer"), upload_.outer);
    const MethodCase& c = GetParam();
    ASSERT_TRUE(writers::Write(c.tool, c.options, site_.path("outer"), upload_path_));
    examined::Reading reading = examined::ReadingOf(upload_path_);
    bool found = false;
    for (const writers::Entry& e : reading.entries) {
      if (e.name != "INNER.ZIP") continue;
      found = true;
      EXPECT_EQ(e.method, c.method) << "the writer chose another method";
      EXPECT_EQ((e.flags & 1) != 0, c.encrypted);
    }
    ASSERT_TRUE(found);
  }

  fc::Site site_;
  NestedUpload upload_{site_, "INNER.ZIP"};
  const std::string upload_path_ = site_.work() + "/UP.ZIP";
};

TEST_P(NestedMethods, NestedArchiveIsExpandedOrTheUploadIsUntested) {
  if (GetParam().extracted) {
    readings::ExpectReadWhole(site_, "UP.ZIP",
                              examined::ReadingOf(upload_path_, "INNER.ZIP", upload_.inner_file));
    return;
  }
  // The builder indexes the rest and names the nested archive it could not read.
  const std::string copy = site_.area() + "/COPY.ZIP";
  testkit::WriteFile(copy, testkit::ReadFile(upload_path_));
  testkit::RunResult built = site_.Run("KIVODB15");
  EXPECT_EQ(built.status, 0) << built.err;
  // One line for the nested archive (an AES-encrypted one also gives no CRC of
  // its own, which the builder names too), and the line that counts them.
  EXPECT_EQ(built.err.rfind("KIVODB15: Nested archive INNER.ZIP not extracted: ", 0), 0u)
      << built.err;
  size_t warnings = GetParam().method == 99 ? 2 : 1;
  size_t lines = static_cast<size_t>(std::count(built.err.begin(), built.err.end(), '\n'));
  EXPECT_EQ(lines, warnings + 1) << built.err;
  EXPECT_NE(built.err.find("KIVODB15: Warnings in this run: " + std::to_string(warnings) + "\n"),
            std::string::npos)
      << built.err;
  EXPECT_EQ(examined::RecordsOf(site_.db(), copy),
            examined::RecordsFor(examined::ReadingOf(upload_path_), copy));
  EXPECT_EQ(examined::RecordsOf(site_.db(), site_.area() + "/REF.ZIP").size(), 4u);

  // The tester gives no verdict: the upload is untested.
  size_t records = e2e::ReadRecords(site_.db()).size();
  testkit::RunResult tested = site_.Test("UP.ZIP");
  EXPECT_EQ(tested.status, 1) << tested.out;
  EXPECT_TRUE(examined::OneLineFrom(tested.err, "KIVOFC15")) << tested.err;
  std::string report = site_.Report();
  EXPECT_NE(report.find("\r\nZIP INNER.ZIP within UP.ZIP NOT Processed!\r\n"), std::string::npos)
      << report;
  for (const char* verdict : {"NO DUPLICATES", "Upload Accepted", "Upload Declined"}) {
    EXPECT_EQ(report.find(verdict), std::string::npos) << report;
  }
  EXPECT_FALSE(testkit::Exists(site_.work() + "/PCBPASS.TXT"));
  EXPECT_FALSE(testkit::Exists(site_.work() + "/PCBFAIL.TXT"));
  EXPECT_EQ(e2e::ReadRecords(site_.db()).size(), records);
}

INSTANTIATE_TEST_SUITE_P(OuterMethods, NestedMethods, testing::ValuesIn(kMethods),
                         [](const testing::TestParamInfo<MethodCase>& row) {
                           return std::string(row.param.id);
                         });

}  // namespace
