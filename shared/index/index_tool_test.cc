// KIVOIX15 run as a sysop runs it, on a temporary index.
#include <gtest/gtest.h>

#include "index_testing.h"
#include "testkit.h"

namespace {

// Each run gets the temporary directory, so the tests can name the index by its bare file name.
testkit::RunResult Tool(const testkit::TempDir& dir, const std::vector<std::string>& args) {
  return testkit::Run(testkit::Bin("KIVOIX15"), args, dir.path());
}

TEST(IndexToolTest, InsertListFindDelete) {
  testkit::TempDir dir;
  struct Row {
    const char* key;
    const char* data;
  };
  // The rows go in out of key order, so the sorted listings below show the order of the index and
  // not that of insertion.
  for (Row row : {Row{"0000ABCD0007", "7"}, Row{"0000ABCD0003", "-3"}, Row{"FFFF00000001", "1"}}) {
    auto r = Tool(dir, {"insert", "KIVO.NDX", row.key, row.data});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // A key already present is refused with status 2 and keeps its old data: the listing below still
  // shows 1, not 5.
  auto again = Tool(dir, {"INSERT", "KIVO.NDX", "FFFF00000001", "5"});
  EXPECT_NE(again.status, 0);
  EXPECT_EQ(again.err, "index status 2\n");
  EXPECT_EQ(Tool(dir, {"LIST", "kivo.ndx"}).out,
            "0000ABCD0003 -3\n0000ABCD0007 7\nFFFF00000001 1\n");
  EXPECT_EQ(Tool(dir, {"List", "KIVO.NDX", "0000AB"}).out, "0000ABCD0003 -3\n0000ABCD0007 7\n");
  // No key begins with "1", so the listing is empty; it does not run on to the next greater key,
  // FFFF00000001.
  EXPECT_EQ(Tool(dir, {"LIST", "KIVO.NDX", "1"}).out, "");
  EXPECT_EQ(Tool(dir, {"RLIST", "KIVO.NDX"}).out,
            "FFFF00000001 1\n0000ABCD0007 7\n0000ABCD0003 -3\n");
  EXPECT_EQ(Tool(dir, {"FIND", "KIVO.NDX", "0000ABCD"}).out, "0000ABCD0003 -3\n");
  // FIND wants a key that begins with its argument: a greater key exists here, yet the answer is
  // status 1.
  auto missing = Tool(dir, {"FIND", "KIVO.NDX", "12345678"});
  EXPECT_NE(missing.status, 0);
  EXPECT_EQ(missing.err, "index status 1\n");
  EXPECT_EQ(Tool(dir, {"delete", "KIVO.NDX", "0000ABCD0003"}).status, 0);
  EXPECT_EQ(Tool(dir, {"DELETE", "KIVO.NDX", "0000ABCD0003"}).err, "index status 1\n");
  auto check = Tool(dir, {"CHECK", "KIVO.NDX"});
  EXPECT_EQ(check.status, 0);
  EXPECT_EQ(check.out, "no faults\n");
}

TEST(IndexToolTest, CheckReportsDamageAndBadCommandsGetTheUsage) {
  testkit::TempDir dir;
  std::string file = indextest::BuildIndex(dir / "KIVO.NDX", 100);
  // The count is changed in the copy in memory, which then replaces the file. 99 is above the 40
  // entries a node of this index may hold.
  indextest::Poke16(file, indextest::kFirstNode + kNodeCountOffset, 99);  // the first leaf's count
  testkit::WriteFile(dir / "KIVO.NDX", file);
  auto check = Tool(dir, {"check", "KIVO.NDX"});
  EXPECT_NE(check.status, 0);
  EXPECT_NE(check.out.find("node 16: 99 entries, more than 40"), std::string::npos) << check.out;
  // A fault is reported only once a look with no writer at work found it too.
  EXPECT_EQ(check.out.substr(check.out.rfind('\n', check.out.size() - 2) + 1),
            "(checked again under the writer lock)\n");
  auto list = Tool(dir, {"LIST", "KIVO.NDX"});
  EXPECT_NE(list.status, 0);
  EXPECT_EQ(list.err, "index status 4\n");
  // Each argument list is wrong in its own way: no command, no file, an unknown command, no data,
  // data that is not wholly a number, no key to find.
  for (std::vector<std::string> args : {std::vector<std::string>{},
                                        {"LIST"},
                                        {"FROB", "KIVO.NDX"},
                                        {"INSERT", "KIVO.NDX", "K"},
                                        {"INSERT", "KIVO.NDX", "K", "12x"},
                                        {"FIND", "KIVO.NDX"}}) {
    auto r = Tool(dir, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("usage: KIVOIX15", 0), 0u) << r.err;
  }
  auto none = Tool(dir, {"LIST", "NONE.NDX"});
  EXPECT_NE(none.status, 0);
  EXPECT_FALSE(testkit::Exists(dir / "NONE.NDX")) << "only INSERT makes a file";
  // The missing file is named as the host has it, found as far as it goes.
  testkit::MakeDirs(dir / "db");
  // The directory exists, so DB is shown in its host spelling, db; NONE.NDX matches nothing and
  // stays as typed.
  EXPECT_EQ(Tool(dir, {"LIST", "DB\\NONE.NDX"}).err, "db/NONE.NDX: File not found\n");
}

}  // namespace
