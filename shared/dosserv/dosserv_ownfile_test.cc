// A file of the program's own beside one it keeps: what stands under its name
// is opened only when it is an ordinary file with one link, created only where
// nothing stands, moved aside without replacing anything, and removed only
// while it is still the program's own; mapped writes reach the file at once.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "dosserv_safe.h"
#include "testkit.h"

namespace {

using testkit::Exists;
using testkit::ReadFile;
using testkit::TempDir;
using testkit::WriteFile;

// What may stand under the name, planted by someone else.
struct Standing {
  const char* label;
  // The plantings that link to a file also leave it in the directory as victim, which the tests
  // read back to see that no call wrote through the link.
  std::function<void(const TempDir&, const std::string&)> plant;
  DosNotOwn why;  // what DosOpenOwnFile says of it
};

// Built once and shared by two tests, so a planting works only in the directory it is handed. A
// failed ASSERT in one leaves just that lambda, and the test goes on.
const std::vector<Standing>& Plantings() {
  static const std::vector<Standing> plantings = {
      {"an ordinary file", [](const TempDir&, const std::string& at) { WriteFile(at, "own"); },
       DosNotOwn::kOwn},
      {"a symbolic link to a file",
       [](const TempDir& dir, const std::string& at) {
         WriteFile(dir / "victim", "victim");
         ASSERT_EQ(symlink((dir / "victim").c_str(), at.c_str()), 0);
       },
       DosNotOwn::kLink},
      {"a symbolic link that leads nowhere",
       [](const TempDir& dir, const std::string& at) {
         ASSERT_EQ(symlink((dir / "none").c_str(), at.c_str()), 0);
       },
       DosNotOwn::kLink},
      {"a hard link",
       [](const TempDir& dir, const std::string& at) {
         WriteFile(dir / "victim", "victim");
         // The second name raises the link count to 2; the type is still a regular file's, so the
         // count alone gives it away.
         ASSERT_EQ(link((dir / "victim").c_str(), at.c_str()), 0);
       },
       DosNotOwn::kOtherLinks},
      {"a named pipe",
       [](const TempDir&, const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); },
       DosNotOwn::kNotOrdinary},
      {"a directory", [](const TempDir&, const std::string& at) { testkit::MakeDirs(at); },
       DosNotOwn::kNotOrdinary},
  };
  return plantings;
}

TEST(DosOwnFile, OnlyAnOrdinaryFileWithOneLinkIsOpenedAndNothingIsCreatedOverAnything) {
  for (const Standing& standing : Plantings()) {
    SCOPED_TRACE(standing.label);
    TempDir dir;
    std::string name = dir / "KIVO.NDX.JNL";
    standing.plant(dir, name);
    DosHandle handle = kNoHandle;
    DosNotOwn why = DosNotOwn::kOwn;
    int16_t error = DosOpenOwnFile(name, handle, why);
    EXPECT_EQ(why, standing.why);
    EXPECT_EQ(error == 0, standing.why == DosNotOwn::kOwn) << error;
    if (error == 0) DosClose(handle);
    // DosClose leaves the variable's value as it was, so after a good open it still differs from
    // kNoHandle here.
    EXPECT_EQ(handle == kNoHandle, error != 0);
    EXPECT_EQ(DosCreateOwnFile(name, handle), kDosFileExists);
    if (Exists(dir / "victim")) {
      EXPECT_EQ(ReadFile(dir / "victim"), "victim");
    }
  }
}

TEST(DosOwnFile, IsCreatedWhereNothingStandsAndRemovedWhileItIsStillItsOwn) {
  TempDir dir;
  std::string name = dir / "KIVO.NDX.JNL";
  DosHandle handle = kNoHandle;
  // Starts at a wrong value, so that the kOwn expected below must have been set by the call, which
  // finds no file.
  DosNotOwn why = DosNotOwn::kLink;
  EXPECT_EQ(DosOpenOwnFile(name, handle, why), kDosFileNotFound);
  EXPECT_EQ(why, DosNotOwn::kOwn);
  ASSERT_EQ(DosCreateOwnFile(name, handle), 0);
  EXPECT_EQ(DosKillOwnFile(handle, name), 0);
  EXPECT_FALSE(Exists(name));
  DosClose(handle);
  // Something put in its place meanwhile is left where it stands.
  ASSERT_EQ(DosCreateOwnFile(name, handle), 0);
  // The handle follows its file to the new name. That file still exists, so the one written next
  // under the old name has another inode, and the kill, which compares device and inode, refuses.
  ASSERT_EQ(rename(name.c_str(), (dir / "moved").c_str()), 0);
  WriteFile(name, "someone else's");
  EXPECT_EQ(DosKillOwnFile(handle, name), kDosAccessDenied);
  EXPECT_EQ(ReadFile(name), "someone else's");
  DosClose(handle);
}

TEST(DosRenameAside, MovesAnythingToTheFirstFreeNameAndReplacesNothing) {
  for (const Standing& standing : Plantings()) {
    SCOPED_TRACE(standing.label);
    TempDir dir;
    std::string name = dir / "KIVO.NDX.JNL";
    standing.plant(dir, name);
    // Takes the first aside name, so the rename answers EEXIST for n = 1 and the loop goes on to
    // .2.
    WriteFile(name + ".1", "set aside before");
    std::string moved_to;
    ASSERT_EQ(DosRenameAside(name, moved_to), 0);
    EXPECT_EQ(moved_to, name + ".2");
    struct stat info;
    // lstat looks at the name itself; stat would report the link that leads nowhere as missing
    // wherever it stood.
    EXPECT_NE(lstat(name.c_str(), &info), 0);
    EXPECT_EQ(lstat(moved_to.c_str(), &info), 0);
    EXPECT_EQ(ReadFile(name + ".1"), "set aside before");
    if (Exists(dir / "victim")) {
      EXPECT_EQ(ReadFile(dir / "victim"), "victim");
    }
  }
  TempDir dir;
  std::string moved_to;
  EXPECT_EQ(DosRenameAside(dir / "NONE", moved_to), kDosFileNotFound);
}

TEST(DosFileNumber, IsTheSameThroughEveryOpenOfAFile) {
  TempDir dir;
  WriteFile(dir / "A", "a");
  WriteFile(dir / "B", "b");
  DosHandle a1 = kNoHandle, a2 = kNoHandle, b = kNoHandle;
  ASSERT_EQ(DosOpen(dir / "A", DosAccess::kRead, DosShare::kCompat, a1), 0);
  ASSERT_EQ(DosOpen(dir / "A", DosAccess::kReadWrite, DosShare::kCompat, a2), 0);
  ASSERT_EQ(DosOpen(dir / "B", DosAccess::kRead, DosShare::kCompat, b), 0);
  uint64_t n1 = 0, n2 = 0, n3 = 0;
  ASSERT_EQ(DosFileNumber(a1, n1), 0);
  ASSERT_EQ(DosFileNumber(a2, n2), 0);
  ASSERT_EQ(DosFileNumber(b, n3), 0);
  // The number is the inode, whatever the access mode; A and B exist together in one directory, so
  // theirs differ.
  EXPECT_EQ(n1, n2);
  EXPECT_NE(n1, n3);
  for (DosHandle h : {a1, a2, b}) DosClose(h);
}

// Stores bytes at offset in two pieces, the second half first.
int16_t Store(DosHandle handle, uint32_t offset, const std::string& bytes) {
  // Rounds down: "abc" gives 1, so "bc" goes to offset + 1, then "a" to offset. A single byte
  // gives 0 and leaves the second piece empty.
  uint32_t half = static_cast<uint32_t>(bytes.size() / 2);
  const DosBytes pieces[] = {
      {offset + half, bytes.data() + half, static_cast<uint32_t>(bytes.size()) - half},
      {offset, bytes.data(), half}};
  return DosStoreMapped(handle, pieces, 2);
}

TEST(DosMapWrites, StoresReachTheFileAtOnceAndTheMappingGrows) {
  TempDir dir;
  std::string name = dir / "OWN";
  DosHandle handle = kNoHandle;
  ASSERT_EQ(DosCreateOwnFile(name, handle), 0);
  EXPECT_EQ(Store(handle, 0, "x"), kDosGeneralFailure) << "nothing mapped yet";
  ASSERT_EQ(DosMapWrites(handle, 100), 0);
  // The file is as long as the mapping, every byte of it written.
  int64_t size = testkit::FileSize(name);
  EXPECT_GE(size, 100);
  struct stat info;
  ASSERT_EQ(stat(name.c_str(), &info), 0);
  // st_blocks counts units of 512 bytes, so a file merely extended, with a hole in it, would fall
  // short. A store through a mapping into a hole can meet a full disk, which comes as a signal and
  // not as an error code.
  EXPECT_GE(info.st_blocks * 512, size);
  ASSERT_EQ(Store(handle, 10, "record"), 0);
  // Bytes 8 to 17: two zeros, the record at 10 to 15, two zeros. The length is given because the
  // literal starts with a NUL.
  EXPECT_EQ(ReadFile(name).substr(8, 10), std::string("\0\0record\0\0", 10));
  // Ends one byte past the mapping: were size 4096, the pieces would cover 4095 to 4096 and 4094.
  // The second fits, yet the call must fail.
  EXPECT_EQ(Store(handle, static_cast<uint32_t>(size) - 2, "abc"), kDosGeneralFailure);
  ASSERT_EQ(DosMapWrites(handle, static_cast<uint32_t>(size) + 1), 0);
  ASSERT_EQ(Store(handle, static_cast<uint32_t>(size) - 2, "abc"), 0);
  EXPECT_EQ(ReadFile(name).substr(8, 10), std::string("\0\0record\0\0", 10)) << "kept";
  EXPECT_EQ(ReadFile(name).substr(static_cast<size_t>(size) - 2, 3), "abc");
  // A file another program cuts shorter fails the store instead of the program.
  ASSERT_EQ(truncate(name.c_str(), 0), 0);
  // This offset took a store before, so only the cut can fail it: touching a mapped page beyond
  // the file's end raises SIGBUS.
  EXPECT_EQ(Store(handle, 10, "record"), kDosGeneralFailure);
  EXPECT_EQ(DosClose(handle), 0);
  DosHandle reader = kNoHandle;
  ASSERT_EQ(DosOpen(name, DosAccess::kRead, DosShare::kCompat, reader), 0);
  EXPECT_EQ(DosMapWrites(reader, 100), kDosAccessDenied) << "a read-only handle maps nothing";
  DosClose(reader);
}

}  // namespace
