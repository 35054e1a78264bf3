// The builder extracts nested archives with the extraction tool's own code in
// its own process, into memory; the upload tester starts the tool, which
// writes into KIVO.TMP. Over outer archives of every method the tool decodes
// and of those it refuses (Deflate64, encryption), of damaged and cut
// archives, of nested archives under a folder, twice under one bare name, in
// lower case, with an unsafe name, and of a member that is no archive at all,
// the nested pass comes out the same both ways: the same member table (names,
// CRCs, dates, labels, places), the same archives not examined, the same hooks
// called, and nothing left in the folder (the tool's KIVO.TMP made and
// removed each time; in process none is made).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "e2ekit.h"
#include "nested.h"
#include "rawzip.h"
#include "writers.h"
#include "zipdir.h"

namespace {

using writers::Members;
using writers::Tool;

std::string Repeated(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

// A nested archive of stored members, as bytes.
std::string Inner(const std::string& tag) {
  return rawzip::Stored({{"NESTED1.TXT", Repeated("the first nested member " + tag + "\r\n", 30)},
                         {"NESTED2.TXT", "the second nested member " + tag}});
}

struct Case {
  const char* id;
  Tool tool;
  std::vector<std::string> options;
  Members members;
  // Applied to the outer archive's bytes once written: damage, a stub.
  std::string (*change)(const std::string& bytes) = nullptr;
  std::string raw = "";  // the outer archive's bytes as no writer makes them
};

std::string CutInTheMiddle(const std::string& bytes) { return bytes.substr(0, bytes.size() / 2); }
std::string WithoutTheEnd(const std::string& bytes) { return bytes.substr(0, bytes.size() - 22); }
std::string AfterAStub(const std::string& bytes) { return "MZ" + std::string(301, 'x') + bytes; }

const Members kOne = {{"README.TXT", Repeated("Read me first.\r\n", 20)},
                      {"INNER.ZIP", Inner("a")}};

std::vector<Case> Cases() {
  return {
      {"stored", Tool::kInfoZip, {"-0"}, kOne},
      {"deflated", Tool::kInfoZip, {}, kOne},
      {"deflated, sizes after the data", Tool::kInfoZipToPipe, {}, kOne},
      {"BZip2", Tool::kPython, {"ZIP_BZIP2"}, kOne},
      {"LZMA", Tool::kPython, {"ZIP_LZMA"}, kOne},
      {"XZ", Tool::kSevenZip, {"-mm=XZ"}, kOne},
      {"PPMd", Tool::kSevenZip, {"-mm=PPMd"}, kOne},
      {"Deflate64", Tool::kSevenZip, {"-mm=Deflate64"}, kOne},
      {"encrypted", Tool::kInfoZip, {"-P", "secret"}, kOne},
      {"AES", Tool::kSevenZip, {"-psecret", "-mem=AES256"}, kOne},
      {"under folders, in lower case",
       Tool::kInfoZip,
       {},
       {{"A/B/inner.zip", Inner("b")}, {"C/Inner.Zip", Inner("c")}}},
      {"one bare name twice",
       Tool::kInfoZip,
       {},
       {{"A/X.ZIP", Inner("d")}, {"B/X.ZIP", Inner("e")}}},
      {"no archive inside", Tool::kInfoZip, {}, {{"FAKE.ZIP", "not an archive at all"}}},
      {"a nested archive cut short",
       Tool::kInfoZip,
       {"-0"},
       {{"CUT.ZIP", Inner("f").substr(0, 100)}, {"WHOLE.ZIP", Inner("g")}}},
      {"cut in the middle", Tool::kInfoZip, {"-0"}, kOne, CutInTheMiddle},
      {"without its end record", Tool::kInfoZip, {"-0"}, kOne, WithoutTheEnd},
      {"after a stub", Tool::kInfoZip, {}, kOne, AfterAStub},
      {"unsafe names",
       Tool::kInfoZip,
       {},
       kOne,
       nullptr,
       rawzip::Stored({{"A\\B.ZIP", Inner("h")}, {"C:D.ZIP", Inner("i")}, {"E.ZIP", Inner("j")}})},
  };
}

// The pass as one program sees it: the table and what the hooks were told.
struct PassSeen {
  std::vector<MemberEntry> entries;
  std::vector<std::string> not_examined;
  std::vector<std::string> hooks;
};

PassSeen RunPass(const std::string& archive, NestedReading reading) {
  PassSeen seen;
  MemberTable table;
  ReadMemberDirectory(archive, true, archive, table);
  NestedPassHooks hooks;
  hooks.starting = [&] { seen.hooks.push_back("starting"); };
  hooks.no_directory = [&](const std::string& name) { seen.hooks.push_back("no dir " + name); };
  hooks.not_removed = [&] { seen.hooks.push_back("not removed"); };
  hooks.finished = [&](int32_t added) { seen.hooks.push_back("+" + std::to_string(added)); };
  seen.not_examined =
      ExpandNestedArchives(table, archive, archive, true, hooks, reading).not_examined;
  seen.entries.assign(table.entries.begin(), table.entries.begin() + table.next_free);
  return seen;
}

std::vector<std::string> Listing(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Writes the outer archive of the case as site/work/OUTER.ZIP.
std::string MakeOuter(const e2e::Installation& site, const Case& c, size_t number) {
  std::string archive = site.work() + "/OUTER.ZIP";
  if (!c.raw.empty()) {
    testkit::WriteFile(archive, c.raw);
    return archive;
  }
  std::string folder = site.path("outer-" + std::to_string(number));
  writers::Stage(folder, c.members);
  std::filesystem::remove(archive);
  EXPECT_TRUE(writers::Write(c.tool, c.options, folder, archive));
  if (c.change != nullptr) testkit::WriteFile(archive, c.change(testkit::ReadFile(archive)));
  return archive;
}

void ExpectSameEntries(const std::vector<MemberEntry>& got, const std::vector<MemberEntry>& tool) {
  ASSERT_EQ(got.size(), tool.size());
  for (size_t i = 0; i < tool.size(); ++i) {
    EXPECT_EQ(got[i].name, tool[i].name) << i;
    EXPECT_EQ(got[i].crc_text, tool[i].crc_text) << i;
    EXPECT_EQ(got[i].date_text, tool[i].date_text) << i;
    EXPECT_EQ(got[i].label, tool[i].label) << i;
    EXPECT_EQ(got[i].offset, tool[i].offset) << i;
    EXPECT_EQ(got[i].crc_known, tool[i].crc_known) << i;
  }
}

TEST(NestedInProcess, ThePassComesOutAsWithTheTool) {
  e2e::Installation site;
  std::string here = std::filesystem::current_path();
  std::vector<Case> cases = Cases();
  size_t nested_members = 0, not_examined = 0;
  for (size_t number = 0; number < cases.size(); ++number) {
    SCOPED_TRACE(cases[number].id);
    std::string archive = MakeOuter(site, cases[number], number);
    ASSERT_EQ(chdir(site.work().c_str()), 0);  // KIVO.TMP is made in the current folder
    std::vector<std::string> before = Listing(site.work());
    PassSeen tool = RunPass(archive, ReadWithTool);
    EXPECT_EQ(Listing(site.work()), before) << "the tool's pass left something";
    PassSeen in_process = RunPass(archive, ReadInProcess);
    EXPECT_EQ(Listing(site.work()), before) << "the pass in process left something";
    ASSERT_EQ(chdir(here.c_str()), 0);
    EXPECT_EQ(in_process.not_examined, tool.not_examined);
    EXPECT_EQ(in_process.hooks, tool.hooks);
    ExpectSameEntries(in_process.entries, tool.entries);
    not_examined += tool.not_examined.size();
    for (const MemberEntry& e : tool.entries) nested_members += e.label[0] == '(' ? 1 : 0;
  }
  // The cases reach both ways out of the pass.
  EXPECT_GT(nested_members, 20u);
  EXPECT_GT(not_examined, 6u);
}

}  // namespace
