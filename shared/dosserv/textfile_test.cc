// Text files read as DOS and Linux programs write them, and written as DOS does.

#include "textfile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "testkit.h"

namespace {

using testkit::TempDir;
using testkit::WriteFile;

// Loops on TextAtEnd rather than on the result of TextReadLine, so the two must agree: while the
// end is not reported, a read has to succeed.
std::vector<std::string> ReadAllLines(const std::string& name) {
  TextReader reader;
  EXPECT_EQ(TextOpen(name, DosShare::kDenyNone, reader), 0);
  std::vector<std::string> lines;
  std::string line;
  while (!TextAtEnd(reader)) {
    EXPECT_TRUE(TextReadLine(reader, line));
    lines.push_back(line);
  }
  EXPECT_FALSE(TextReadLine(reader, line)) << "nothing past the end";
  EXPECT_EQ(line, "");
  TextClose(reader);
  return lines;
}

TEST(TextReader, LineEndsOfEveryKind) {
  using Lines = std::vector<std::string>;
  // Bytes after 1Ah are dropped, even whole lines. The literal is split there because the b that
  // follows is a hex digit and would be taken into the escape.
  const std::pair<std::string, Lines> cases[] = {
      {"", {}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb", {"a", "b"}},
      {"\r\n\r\n", {"", ""}},
      {"a\r\nb\r\n\x1A", {"a", "b"}},
      {"a\x1A"
       "b\r\nc\r\n",
       {"a"}},
      {"\x1A", {}},
      {"a\rb\r\n", {"a\rb"}},  // a lone CR inside a line is part of it
      {"cut after CR\r", {"cut after CR"}},
      {" blanks kept \t\r\n", {" blanks kept \t"}},
  };
  TempDir dir;
  for (const auto& [bytes, lines] : cases) {
    WriteFile(dir / "t.txt", bytes);
    // The file t.txt is opened as T.TXT, so each case also goes through the lookup that ignores
    // case.
    EXPECT_EQ(ReadAllLines(dir / "T.TXT"), lines) << "bytes \"" << bytes << "\"";
  }
}

TEST(TextReader, LinesLongerThanOneChunk) {
  TempDir dir;
  // With chunks of 4096 bytes, the first line needs three full reads, 12288 bytes, to reach its
  // line end. The second line starts at 10002, so FillBuffer must keep the 2286 bytes already read
  // when it drops the ones handed out.
  std::string long_line(10000, 'x');
  WriteFile(dir / "t.txt", long_line + "\r\n" + long_line + "y");
  EXPECT_EQ(ReadAllLines(dir / "t.txt"), (std::vector<std::string>{long_line, long_line + "y"}));
}

TEST(TextReader, ReadErrorEndsTheFileAndIsKept) {
  TempDir dir;
  WriteFile(dir / "t.txt", "a\r\n");
  TextReader reader;
  ASSERT_EQ(TextOpen(dir / "t.txt", DosShare::kCompat, reader), 0);
  // Armed after the open, so that the failure hits the first read, which TextAtEnd makes.
  DosFailNextHostCall(EIO);
  std::string line;
  EXPECT_TRUE(TextAtEnd(reader));
  EXPECT_FALSE(TextReadLine(reader, line));
  EXPECT_EQ(reader.error, kDosGeneralFailure);
  TextClose(reader);
  EXPECT_EQ(TextOpen(dir / "missing.txt", DosShare::kCompat, reader), kDosFileNotFound);
}

TEST(TextWriter, LinesEndInCrLfAndControlBytesAreMadeSafe) {
  TempDir dir;
  DosHandle handle = kNoHandle;
  ASSERT_EQ(DosCreate(dir / "out.lst", DosShare::kCompat, handle), 0);
  EXPECT_EQ(TextWriteLine(handle, "first"), 0);
  EXPECT_EQ(TextWriteLine(handle, ""), 0);
  // CR, LF, 1Ah and tab become four underscores; 7Fh and E9h stay, since MakeSafeFrom compares as
  // unsigned char and E9h does not count as negative.
  EXPECT_EQ(TextWriteLine(handle, TextSafe("evil\r\nname\x1A\t.zip\x7F\xE9")), 0);
  DosFailNextHostCall(ENOSPC);
  EXPECT_EQ(TextWriteLine(handle, "lost"), kDosDiskFull);
  DosClose(handle);
  EXPECT_EQ(testkit::ReadFile(dir / "out.lst"), "first\r\n\r\nevil__name__.zip\x7F\xE9\r\n");
}

// Gathered lines come out as line-by-line writes would write them, in writes
// of 64 KiB or so; a failed write is reported and the rest is kept.
TEST(TextWriter, GatheredLinesAreTheBytesOfLineByLineWrites) {
  TempDir dir;
  TextWriter writer;
  DosHandle by_line = kNoHandle;
  ASSERT_EQ(DosCreate(dir / "gathered.lst", DosShare::kCompat, writer.handle), 0);
  ASSERT_EQ(DosCreate(dir / "by-line.lst", DosShare::kCompat, by_line), 0);
  for (int i = 0; i < 3000; ++i) {
    std::string line = "line " + std::to_string(i) + std::string(static_cast<size_t>(i % 90), '.');
    if (i % 7 == 0) {  // a name from an upload: its control bytes never split the line
      line += "\r\n\x1A\t\x7F\xE9";
      ASSERT_EQ(TextBufferSafeLine(writer, line), 0);
      ASSERT_EQ(TextWriteLine(by_line, TextSafe(line)), 0);
    } else {
      ASSERT_EQ(TextBufferLine(writer, line), 0);
      ASSERT_EQ(TextWriteLine(by_line, line), 0);
    }
    EXPECT_LT(writer.buffer.size(), 64u * 1024);
  }
  // The 3000 lines come to 167064 bytes. Two writes of just over 65536 bytes have gone out, so a
  // little under 36000 bytes are left for the flush below.
  EXPECT_FALSE(writer.buffer.empty());
  DosFailNextHostCall(ENOSPC);
  EXPECT_EQ(TextFlush(writer), kDosDiskFull);
  // A failed flush returns before the buffer is cleared, so this one writes the same lines and the
  // two files can still match.
  ASSERT_EQ(TextFlush(writer), 0);
  EXPECT_TRUE(writer.buffer.empty());
  DosClose(writer.handle);
  DosClose(by_line);
  EXPECT_EQ(testkit::ReadFile(dir / "gathered.lst"), testkit::ReadFile(dir / "by-line.lst"));
}

}  // namespace
