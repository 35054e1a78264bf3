// Files in a folder that strangers may write to: result files never written
// through a planted link, appends that refuse one, and the temporary
// directory worked in by its descriptor even when its name is swapped.

#include "dosserv_safe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testkit.h"

namespace {

using testkit::Exists;
using testkit::ReadFile;
using testkit::TempDir;
using testkit::WriteFile;

void WriteAll(DosHandle handle, const std::string& bytes) {
  uint32_t written = 0;
  ASSERT_EQ(DosWrite(handle, bytes.data(), static_cast<uint32_t>(bytes.size()), written), 0);
  ASSERT_EQ(written, bytes.size());
}

bool IsSymbolicLink(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

TEST(DosCreateReplacing, TheOldFileStandsUntilTheNewOneIsComplete) {
  TempDir dir;
  WriteFile(dir / "pcbpass.txt", "old");
  DosHandle handle = kNoHandle;
  ASSERT_EQ(DosCreateReplacing(dir / "PCBPASS.TXT", DosShare::kDenyNone, handle), 0);
  WriteAll(handle, "new");
  EXPECT_EQ(ReadFile(dir / "pcbpass.txt"), "old");
  EXPECT_EQ(DosCloseReplacing(handle), 0);
  // The name found ignoring case is the one replaced: no second file.
  EXPECT_EQ(ReadFile(dir / "pcbpass.txt"), "new");
  EXPECT_FALSE(Exists(dir / "PCBPASS.TXT"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(DosCreateReplacing, ALinkUnderTheNameIsReplacedNotWrittenThrough) {
  for (bool symbolic : {true, false}) {
    SCOPED_TRACE(symbolic ? "symbolic link" : "hard link");
    TempDir dir;
    WriteFile(dir / "victim", "victim");
    std::string planted = dir / "PCBFAIL.TXT";
    ASSERT_EQ(symbolic ? symlink((dir / "victim").c_str(), planted.c_str())
                       : link((dir / "victim").c_str(), planted.c_str()),
              0);
    DosHandle handle = kNoHandle;
    ASSERT_EQ(DosCreateReplacing(planted, DosShare::kCompat, handle), 0);
    WriteAll(handle, "result");
    ASSERT_EQ(DosCloseReplacing(handle), 0);
    EXPECT_EQ(ReadFile(dir / "victim"), "victim");
    EXPECT_FALSE(IsSymbolicLink(planted));
    EXPECT_EQ(ReadFile(planted), "result");
  }
}

TEST(DosCreateReplacing, ADirectoryUnderTheNameIsRefused) {
  TempDir dir;
  testkit::MakeDirs(dir / "KIVO-DUP.LST/x");
  DosHandle handle = kNoHandle;
  EXPECT_EQ(DosCreateReplacing(dir / "KIVO-DUP.LST", DosShare::kCompat, handle), kDosAccessDenied);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// A directory that appears under the name while the file is written makes the
// rename fail: the close says so (the reporter stops on it) and leaves no
// temporary file behind.
TEST(DosCreateReplacing, ARenameThatFailsIsAnError) {
  TempDir dir;
  DosHandle handle = kNoHandle;
  ASSERT_EQ(DosCreateReplacing(dir / "KIVO-DUP.LST", DosShare::kCompat, handle), 0);
  WriteAll(handle, "list");
  testkit::MakeDirs(dir / "KIVO-DUP.LST/x");
  EXPECT_NE(DosCloseReplacing(handle), 0);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(DosOpenUnlinked, AppendsToItsOwnFileAndRefusesEveryLink) {
  TempDir dir;
  WriteFile(dir / "victim", "victim");
  ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "sym").c_str()), 0);
  ASSERT_EQ(symlink((dir / "absent").c_str(), (dir / "dangling").c_str()), 0);
  ASSERT_EQ(link((dir / "victim").c_str(), (dir / "hard").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  WriteFile(dir / "kivo-del.lst", "A.TXT\r\n");
  const std::pair<std::string, int16_t> cases[] = {
      {"KIVO-DEL.LST", 0},  // finds kivo-del.lst
      {"NEW.LST", 0},       // created
      {"SYM", kDosLinkRefused},
      {"DANGLING", kDosLinkRefused},
      {"HARD", kDosLinkRefused},
      {"FIFO", kDosAccessDenied},
  };
  for (const auto& [name, expected] : cases) {
    DosHandle handle = kNoHandle;
    EXPECT_EQ(DosOpenUnlinked(dir / name, DosAccess::kReadWrite, DosShare::kDenyNone, handle),
              expected)
        << name;
    if (expected == 0) {
      int64_t end = 0;
      ASSERT_EQ(DosSeek(handle, 0, 2, end), 0);
      WriteAll(handle, "B.TXT\r\n");
      DosClose(handle);
    }
    EXPECT_EQ(handle == kNoHandle, expected != 0) << name;
  }
  EXPECT_EQ(ReadFile(dir / "kivo-del.lst"), "A.TXT\r\nB.TXT\r\n");
  EXPECT_EQ(ReadFile(dir / "NEW.LST"), "B.TXT\r\n");
  EXPECT_EQ(ReadFile(dir / "victim"), "victim");
  EXPECT_FALSE(Exists(dir / "absent"));
}

// The directory is held by its descriptor: a link swapped in under its name
// while the tool runs redirects neither the read, the delete nor the removal.
TEST(DosWorkDirectory, ANameSwappedMeanwhileRedirectsNothing) {
  TempDir dir;
  testkit::MakeDirs(dir / "elsewhere");
  WriteFile(dir / "elsewhere/X.ZIP", "victim");
  std::string name = dir / "KIVO.TMP";
  DosWorkDirectory work;
  ASSERT_EQ(DosOpenWorkDirectory(name, work), 0);
  EXPECT_FALSE(work.is_private);
  WriteFile(name + "/X.ZIP", "extracted");

  ASSERT_EQ(rename(name.c_str(), (dir / "moved").c_str()), 0);
  ASSERT_EQ(symlink((dir / "elsewhere").c_str(), name.c_str()), 0);

  EXPECT_TRUE(DosWorkDirectoryHasFile(work, "X.ZIP"));
  EXPECT_EQ(ReadFile(DosWorkDirectoryFile(work, "X.ZIP")), "extracted");
  EXPECT_EQ(DosWorkDirectoryKill(work, "X.ZIP"), 0);
  EXPECT_EQ(DosCloseWorkDirectory(work), kDosAccessDenied) << "the name is no longer its own";
  EXPECT_EQ(ReadFile(dir / "elsewhere/X.ZIP"), "victim");
  EXPECT_TRUE(IsSymbolicLink(name));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "moved"));
}

TEST(DosWorkDirectory, WhatIsNotFitIsLeftAloneForAPrivateDirectory) {
  struct Case {
    std::string label;
    void (*leave)(const std::string& name);
    bool is_private;
  };
  const Case cases[] = {
      {"absent", [](const std::string&) {}, false},
      {"an empty directory", [](const std::string& n) { testkit::MakeDirs(n); }, false},
      {"a file", [](const std::string& n) { WriteFile(n, "file"); }, true},
      {"a link to a directory",
       [](const std::string& n) { ASSERT_EQ(symlink("/tmp", n.c_str()), 0); }, true},
      {"a directory that cannot be emptied",
       [](const std::string& n) {
         testkit::MakeDirs(n + "/D");
         WriteFile(n + "/D/F", "f");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    std::string name = dir / "kivo.tmp";
    c.leave(name);
    DosWorkDirectory work;
    ASSERT_EQ(DosOpenWorkDirectory(dir / "KIVO.TMP", work), 0);
    EXPECT_EQ(work.is_private, c.is_private);
    WriteFile(DosWorkDirectoryFile(work, "X.ZIP"), "x");
    EXPECT_EQ(DosWorkDirectoryKill(work, "X.ZIP"), 0);
    std::string held = work.host_name;
    EXPECT_EQ(DosCloseWorkDirectory(work), 0);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(held)));
    if (c.is_private) {
      EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(name)));
    }
  }
}

}  // namespace
