/*
 * Derives a round of uploads from their numbers alone, so the status each tester should give is
 * known before it runs. Upload and ExpectedStatus both rest on DuplicatesIn, and must go on
 * agreeing about it. ExpectSound and ExpectWholeBlocks are for after the round: they read the
 * index, the records and the report in separate steps, so a tester still writing could make them
 * disagree.
 */
#include "rounds.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "rawzip.h"
#include "testkit.h"

namespace rounds {

std::string Content(const std::string& kind, int a, int b) {
  return kind + " " + std::to_string(a) + " " + std::to_string(b) + " payload";
}

int DuplicatesIn(int upload) { return (upload % 4) * 3; }

int ExpectedStatus(int duplicates) {
  if (duplicates == 0) return 0;
  return duplicates * 100 / kUploadMembers >= 13 ? 3 : 2;
}

std::string Upload(int i, bool overlapping, int round) {
  std::vector<rawzip::Member> members;
  for (int m = 0; m < kUploadMembers; ++m) {
    // Duplicates take precedence over sharing: in upload 1 members 0 to 2 are always "db" content.
    // Shared content carries no upload or round number. The rest use i + 100 * round, so upload 7
    // of round 2 gets 207; numbers stay distinct across rounds while i is below 100.
    std::string content = m < DuplicatesIn(i)    ? Content("db", i, m)
                          : overlapping && m % 2 ? Content("shared", 0, m)
                                                 : Content("upload", i + 100 * round, m);
    members.push_back({"U" + std::to_string(m) + ".TXT", content});
  }
  return rawzip::Stored(members);
}

size_t ExpectSound(const e2e::Installation& site, const std::string& folder,
                   const std::string& records_folder) {
  testkit::RunResult check = site.Run("KIVOIX15", {"CHECK", folder + "/KIVO.NDX"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  std::vector<e2e::Record> records =
      e2e::ReadRecords(records_folder.empty() ? folder : records_folder);
  auto keys = e2e::ListIndex(site, folder + "/KIVO.NDX");
  std::erase_if(keys, [](const auto& key) { return key.second == 0; });
  EXPECT_EQ(keys.size(), records.size());
  std::set<long> numbers;
  for (const auto& [key, data] : keys) {
    // Record numbers start at 1. One out of range is reported and skipped, which keeps the
    // subscript below within the records.
    if (data < 1 || data > static_cast<long>(records.size())) {
      ADD_FAILURE() << key << " names record " << data;
      continue;
    }
    const e2e::Record& record = records[static_cast<size_t>(data - 1)];
    EXPECT_EQ(key.substr(0, 8), record.crc) << key;
    numbers.insert(data);
  }
  // Equal counts alone would miss a shared record: keys naming records 1, 2 and 2 leave only two
  // numbers in the set.
  EXPECT_EQ(numbers.size(), keys.size()) << "two keys share a record";
  return keys.size();
}

void ExpectWholeBlocks(const std::string& report_path, size_t runs) {
  std::string report = testkit::ReadFile(report_path);
  const std::string rule = std::string(75, '-') + "\r\n";
  std::vector<std::string> blocks;
  // A block runs from the end of one rule line to the start of the next, or to the end of the
  // file; text ahead of the first rule is ignored.
  for (size_t at = report.find(rule); at != std::string::npos;) {
    size_t next = report.find(rule, at + rule.size());
    blocks.push_back(report.substr(at + rule.size(),
                                   next == std::string::npos ? next : next - at - rule.size()));
    at = next;
  }
  ASSERT_EQ(blocks.size(), runs);
  for (const std::string& block : blocks) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < block.size();) {
      size_t end = block.find("\r\n", at);
      lines.push_back(block.substr(at, end - at));
      at = end + 2;
    }
    size_t names = 0, members = 0;
    for (const std::string& line : lines) {
      if (line.rfind("UP", 0) == 0) ++names;
      // A line that begins with " Deleting" is not counted, even if it names a member.
      if (line.find("U") != std::string::npos && line.find(".TXT") != std::string::npos &&
          line.rfind(" Deleting", 0) != 0)
        ++members;
    }
    EXPECT_EQ(names, 1u) << block;
    EXPECT_EQ(members, static_cast<size_t>(kUploadMembers)) << block;
    const std::string& last = lines.back();
    EXPECT_TRUE(last == " NO DUPLICATES - Upload Accepted" || last == " Upload Accepted" ||
                last == " Upload Declined.")
        << block;
  }
}

}  // namespace rounds
