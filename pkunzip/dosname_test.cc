// DOS-form names of ARCHIVE and OUTDIR against a small tree whose names differ
// from the written ones in case, in separators and by a drive letter.
#include "dosname.h"

#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "testkit.h"

namespace {

using testkit::TempDir;
using testkit::WriteFile;

// root with "\" for "/", as a DOS program writes a path.
std::string Backslashed(std::string name) {
  for (char& c : name) {
    if (c == '/') c = '\\';
  }
  return name;
}

TEST(HostNameTest, ReadsDosFormNames) {
  TempDir dir;
  const std::string& root = dir.path();
  testkit::MakeDirs(dir / "bbs/dl1");
  WriteFile(dir / "bbs/dl1/g.zip", "");
  testkit::MakeDirs(dir / "Out");
  testkit::MakeDirs(dir / "OUT");
  testkit::MakeDirs(dir / "out2");
  WriteFile(dir / "a\\b.zip", "");  // a Linux name holding a backslash
  WriteFile(dir / "exact.ZIP", "");
  WriteFile(dir / "EXACT.zip", "");
  struct Case {
    std::string written, expected;
  } cases[] = {
      // Exact names, whatever they hold, are used as they are.
      {root + "/bbs/dl1/g.zip", root + "/bbs/dl1/g.zip"},
      {root + "/a\\b.zip", root + "/a\\b.zip"},
      {root + "/EXACT.zip", root + "/EXACT.zip"},
      // Case, separators and drive letters.
      {root + "/BBS/DL1/G.ZIP", root + "/bbs/dl1/g.zip"},
      {"C:" + Backslashed(root) + "\\BBS\\DL1\\G.ZIP", root + "/bbs/dl1/g.zip"},
      {"c:" + Backslashed(root) + "\\bbs\\Dl1\\g.Zip", root + "/bbs/dl1/g.zip"},
      {Backslashed(root) + "\\OUT2\\", root + "/out2/"},
      {root + "/bbs//DL1/", root + "/bbs//dl1/"},
      // Several entries equal ignoring case: the byte-wise smallest.
      {root + "/oUt", root + "/OUT"},
      {root + "/Exact.Zip", root + "/EXACT.zip"},
      // Exact components are kept even where a case twin sorts first.
      {root + "/Out", root + "/Out"},
      // From the first component that matches nothing on, names stay as written.
      {root + "/BBS/NONE/G.ZIP", root + "/bbs/NONE/G.ZIP"},
      {"C:" + Backslashed(root) + "\\MISSING\\X", root + "/MISSING/X"},
      // A drive letter alone, and relative names.
      {"C:", "."},
      {"C:BBS\\DL1\\G.ZIP", "bbs/dl1/g.zip"},
      {"OUT2\\", "out2/"},
      {"BBS/../OUT2", "bbs/../out2"},
  };
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(root.c_str()), 0);
  for (const Case& c : cases) {
    EXPECT_EQ(pkunzip::HostName(c.written), c.expected) << c.written;
  }
  ASSERT_EQ(chdir(previous), 0);
}

}  // namespace
