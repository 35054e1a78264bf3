// Settings files read as text: only ordinary files, and lines of a bounded
// length, so that a named pipe, a device or a runaway line cannot hang a
// program or fill its memory.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testkit.h"
#include "textfile.h"

namespace {

using testkit::TempDir;
using testkit::WriteFile;

TEST(TextOpenRegular, OnlyOrdinaryFilesAlsoBehindALink) {
  TempDir dir;
  WriteFile(dir / "plain.txt", "a\r\n");
  // Nothing opens the other end of this pipe, so an open that waited for a writer would hang the
  // test rather than fail it.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  testkit::MakeDirs(dir / "folder");
  ASSERT_EQ(symlink((dir / "plain.txt").c_str(), (dir / "to-plain").c_str()), 0);
  ASSERT_EQ(symlink((dir / "fifo").c_str(), (dir / "to-fifo").c_str()), 0);
  ASSERT_EQ(symlink("/dev/zero", (dir / "to-zero").c_str()), 0);
  // A link has the same expected result as the file behind it. PLAIN.TXT has no exact match on
  // disk and is found as plain.txt.
  const std::pair<std::string, int16_t> cases[] = {
      {dir / "PLAIN.TXT", 0},
      {dir / "to-plain", 0},
      {dir / "fifo", kDosAccessDenied},
      {dir / "to-fifo", kDosAccessDenied},
      {dir / "to-zero", kDosAccessDenied},
      {"/dev/zero", kDosAccessDenied},
      {"/dev/null", kDosAccessDenied},
      {dir / "folder", kDosAccessDenied},
      {dir / "missing.txt", kDosFileNotFound},
  };
  for (const auto& [name, expected] : cases) {
    TextReader reader;
    EXPECT_EQ(TextOpenRegular(name, DosShare::kDenyNone, reader), expected) << name;
    if (expected == 0) {
      std::string line;
      EXPECT_TRUE(TextReadLine(reader, line)) << name;
      EXPECT_EQ(line, "a");
    }
    // Runs after refused opens as well; TextClose calls DosClose only for a handle other than
    // kNoHandle.
    TextClose(reader);
  }
}

TEST(TextReader, ALineOverTheLimitEndsTheFile) {
  struct Case {
    std::string label;
    std::string bytes;
    std::vector<std::string> lines;  // read before the end
    bool too_long;
  };
  const std::string at_limit(kTextLineLimit, 'x');
  // The limit of 65536 leaves out the line end. In the first case 65537 bytes stand before the LF,
  // but the last is a CR, dropped before the length is compared, so the line passes. With the
  // extra y, 65537 bytes remain after the CR is gone and the line is refused.
  const Case cases[] = {
      {"at the limit with CR LF", at_limit + "\r\nnext\r\n", {at_limit, "next"}, false},
      {"at the limit, last line", at_limit, {at_limit}, false},
      {"one byte over", "first\r\n" + at_limit + "y\r\nnext\r\n", {"first"}, true},
      {"over, without a line end", at_limit + "yy", {}, true},
      {"ten megabytes", std::string(10u << 20, 'z') + "\r\n", {}, true},
  };
  TempDir dir;
  for (const Case& c : cases) {
    WriteFile(dir / "t.txt", c.bytes);
    TextReader reader;
    ASSERT_EQ(TextOpenRegular(dir / "t.txt", DosShare::kCompat, reader), 0);
    std::vector<std::string> lines;
    std::string line;
    while (TextReadLine(reader, line)) lines.push_back(line);
    EXPECT_EQ(lines, c.lines) << c.label;
    EXPECT_EQ(reader.line_too_long, c.too_long) << c.label;
    // Refusing a line empties the buffer and sets end_of_file, so "next" in the one-byte-over case
    // is not handed out.
    EXPECT_TRUE(TextAtEnd(reader)) << c.label;
    // The reader never held much more than the limit.
    EXPECT_LE(reader.buffer.capacity(), 4 * kTextLineLimit) << c.label;
    TextClose(reader);
  }
}

}  // namespace
