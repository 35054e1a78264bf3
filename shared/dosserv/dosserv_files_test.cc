/*
 * Runs the create and read calls of the DOS services layer against real files, each test in a
 * temporary folder of its own. The creation tests look at both the returned code and what the
 * folder holds afterwards, since a leftover temporary file would show only there. The last test
 * changes a file's length while a handle to it is open.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "dosserv.h"
#include "testkit.h"

namespace {

TEST(DosCreateNew, MakesTheFileWithItsContent) {
  testkit::TempDir dir;
  DosHandle handle = kNoHandle;
  // Starts true so that the check below proves the call clears it.
  bool content_failed = true;
  ASSERT_EQ(DosCreateNew(dir / "NEW.NDX", DosShare::kDenyNone, "0123456789abcdef", handle,
                         content_failed),
            0);
  EXPECT_FALSE(content_failed);
  EXPECT_EQ(testkit::ReadFile(dir / "NEW.NDX"), "0123456789abcdef");
  uint32_t written = 0;
  // Offset 16 is just past the 16 bytes of content, so this appends through the returned handle,
  // which must be open for writing.
  EXPECT_EQ(DosWriteAt(handle, 16, "more", 4, written), 0);
  DosClose(handle);
  // Nothing but the file itself is left in the folder.
  testkit::RunResult listed = testkit::Run("/bin/ls", {"-A", dir.path()}, "");
  EXPECT_EQ(listed.out, "NEW.NDX\n");
}

TEST(DosCreateNew, AFileThatExistsIsNeverTruncated) {
  testkit::TempDir dir;
  testkit::WriteFile(dir / "KIVO.NDX", "made by another program");
  DosHandle handle = kNoHandle;
  bool content_failed = false;
  // The header goes into the temporary file first; the refusal comes from link, which fails with
  // EEXIST and leaves the existing file alone.
  EXPECT_EQ(DosCreateNew(dir / "KIVO.NDX", DosShare::kDenyNone, "header", handle, content_failed),
            kDosFileExists);
  EXPECT_EQ(handle, kNoHandle);
  EXPECT_EQ(testkit::ReadFile(dir / "KIVO.NDX"), "made by another program");
}

TEST(DosCreateNew, AFailedWriteLeavesNothingBehind) {
  testkit::TempDir dir;
  DosHandle handle = kNoHandle;
  bool content_failed = false;
  DosFailHostCalls(1, 1, EIO);  // the create goes through, the write fails
  int16_t error =
      DosCreateNew(dir / "KIVO.NDX", DosShare::kDenyNone, "header", handle, content_failed);
  DosFailHostCalls(0, 0, 0);
  EXPECT_EQ(error, kDosGeneralFailure);
  EXPECT_TRUE(content_failed);
  EXPECT_FALSE(testkit::Exists(dir / "KIVO.NDX"));
  EXPECT_EQ(testkit::Run("/bin/ls", {"-A", dir.path()}, "").out, "");
}

}  // namespace

namespace {

TEST(DosMappedReads, AFileCutShorterUnderneathIsAShortReadNotACrash) {
  testkit::TempDir dir;
  testkit::WriteFile(dir / "KIVO.NDX", std::string(3 * 4096, 'x'));
  DosHandle handle = kNoHandle;
  ASSERT_EQ(DosOpen(dir / "KIVO.NDX", DosAccess::kReadWrite, DosShare::kDenyNone, handle), 0);
  DosEnableMappedReads(handle);
  char buffer[810];
  uint32_t got = 0;
  ASSERT_EQ(DosReadAt(handle, 2 * 4096, buffer, sizeof buffer, got), 0);
  EXPECT_EQ(got, sizeof buffer);
  // Another program cuts the file to one page.
  ASSERT_EQ(truncate((dir / "KIVO.NDX").c_str(), 4096), 0);
  // Offset 8192 now lies beyond the 4096 bytes left: success with a count of zero.
  EXPECT_EQ(DosReadAt(handle, 2 * 4096, buffer, sizeof buffer, got), 0);
  EXPECT_EQ(got, 0u);
  ASSERT_EQ(DosReadAt(handle, 16, buffer, sizeof buffer, got), 0);
  EXPECT_EQ(got, sizeof buffer);
  EXPECT_EQ(buffer[0], 'x');
  DosClose(handle);
}

}  // namespace
