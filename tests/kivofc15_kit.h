// Helpers of the upload tester's end-to-end tests: a site whose database the
// real builder made, archives written byte by byte (for names no file system
// holds), CRC texts, advert keys put in through the index engine, and the
// lines the tester writes laid out as a host reads them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "e2ekit.h"
#include "index.h"

namespace fc {

using Members = std::vector<std::pair<std::string, std::string>>;

inline uint32_t Crc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (char byte : bytes) {
    crc ^= static_cast<unsigned char>(byte);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline std::string CrcText(const std::string& content) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", Crc32(content));
  return text;
}

// A ZIP archive of stored members made of local headers alone: names may hold
// any byte. The date word is 15 March 2024.
inline std::string StoredZip(const Members& members) {
  std::string zip;
  for (const auto& [name, data] : members) {
    zip += "PK\x03\x04" + testkit::Le16(10) + testkit::Le16(0) + testkit::Le16(0) +
           testkit::Le16(0) + testkit::Le16(((2024 - 1980) << 9) | (3 << 5) | 15) +
           testkit::Le32(Crc32(data)) + testkit::Le32(static_cast<uint32_t>(data.size())) +
           testkit::Le32(static_cast<uint32_t>(data.size())) +
           testkit::Le16(static_cast<uint16_t>(name.size())) + testkit::Le16(0) + name + data;
  }
  return zip;
}

inline std::string TodayMmDdYy() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[40];
  std::snprintf(text, sizeof text, "%02d%02d%02d", local.tm_mon + 1, local.tm_mday,
                local.tm_year % 100);
  return text;
}

// The lines of the report and host files, as the print zones lay them out.
inline std::string Member(const std::string& mark_and_name, const std::string& path = "") {
  return std::string(14, ' ') + mark_and_name + path;
}
inline std::string Count(int duplicates, int members) {
  std::string line = " " + std::to_string(duplicates) + " ";
  line.resize(14, ' ');
  line += "Duplicate file(s) out of";
  line.resize(42, ' ');
  line += " " + std::to_string(members) + " ";
  line.resize(56, ' ');
  return line + "Total Files";
}
inline std::string Percent(int percentage) {
  std::string line = " " + std::to_string(percentage) + " ";
  line.resize(14, ' ');
  return line + "% Duplication of existing BBS files";
}
inline std::string Deleting(const std::string& name) { return " Deleting     " + name; }
inline const std::string kRule75(75, '-');

// An installation whose database the builder made from the archives of one
// download folder, area/dl1.
class Site : public e2e::Installation {
 public:
  std::string area() const { return path("area/dl1"); }
  // The label the builder gives a member of archive in area/dl1.
  std::string Label(const std::string& archive) const { return area() + "/" + archive; }

  void Configure(const std::string& threshold = "13", const std::string& delete_dups = "N",
                 const std::string& delete_ads = "N") const {
    testkit::MakeDirs(area());
    testkit::WriteFile(path("paths.lst"), area() + "/\r\n");
    WriteStandardConfig(path("paths.lst"), threshold, delete_dups, delete_ads);
  }

  // Archives written into area/dl1, then indexed by KIVODB15.
  void BuildDatabase(const std::vector<std::pair<std::string, Members>>& archives) const {
    testkit::MakeDirs(area());
    for (const auto& [name, members] : archives) e2e::MakeZip(area() + "/" + name, members);
    testkit::RunResult built = Run("KIVODB15");
    ASSERT_EQ(built.status, 0) << built.err << built.out;
  }

  // Puts CRC + "0000" into KIVO-BBA.NDX through the index engine.
  void AddAdvert(const std::string& crc_text) const {
    int16_t words = 0;
    IndexWorkSize(kIndexKeyLength, kIndexOrder, kIndexHeightFactor, words);
    IndexWorkArea work(static_cast<size_t>(words) + 1, 0);
    int16_t status = 0;
    IndexOpen(db() + "/KIVO-BBA.NDX", kIndexKeyLength, kIndexOrder, kIndexHeightFactor, work,
              status);
    ASSERT_EQ(status, 0);
    int32_t data = 0;
    IndexInsert(crc_text + "0000", work, data, status);
    ASSERT_EQ(status, 0);
    IndexClose(work, status);
  }

  void Upload(const std::string& name, const Members& members) const {
    e2e::MakeZip(work() + "/" + name, members);
  }

  testkit::RunResult Test(const std::string& upload, const std::string& mode = "UPLOAD") const {
    return Run("KIVOFC15", {upload, mode});
  }

  std::string Report() const { return testkit::ReadFile(path("report.txt")); }
  std::string WorkFile(const std::string& name) const {
    return testkit::ReadFile(work() + "/" + name);
  }
};

}  // namespace fc
