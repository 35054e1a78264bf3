// Names, files, directories, the search, error codes and the pure helpers of the
// DOS services layer, against real temporary folders.

#include "dosserv.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "dosserv_safe.h"
#include "testkit.h"

namespace {

using testkit::Exists;
using testkit::MakeDirs;
using testkit::ReadFile;
using testkit::TempDir;
using testkit::WriteFile;

// The DOS form of a host path: a drive letter, backslashes and upper case.
std::string DosForm(const std::string& host_path) {
  // The caller passes an absolute host path, so "/tmp/t1/a.zip" comes back as "C:\TMP\T1\A.ZIP".
  // The temporary folder's own components are raised to upper case too, so a test that uses this
  // form also checks that the folders above its files are found ignoring case.
  std::string name = "C:" + host_path;
  for (char& c : name) {
    if (c == '/') c = '\\';
    // Plain ASCII arithmetic, 'a' (97) less 32 giving 'A' (65). Bytes outside a to z, such as
    // those of UTF-8 letters, pass unchanged.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return name;
}

// GoogleTest builds a new fixture object for each test, so dir is a fresh folder every time. The
// failure seam and the DOS version outlive a test, however, and have to be put back here, which
// also happens after a failed ASSERT. The current directory, the umask and the mapped page setting
// are not put back here: a test that changes one of them restores it itself.
class DosServ : public ::testing::Test {
 protected:
  void TearDown() override {
    DosFailHostCalls(0, 0, 0);
    DosSetVersionForTest(0, 0);
  }
  TempDir dir;
};

// ---------------------------------------------------------------------------
// Names.

TEST_F(DosServ, NamesAreTranslatedAndResolvedIgnoringCase) {
  MakeDirs(dir / "bbs/dl1");
  WriteFile(dir / "bbs/dl1/file.zip", "z");
  // Each pair is the name as given and the host name expected. Some names raise the whole path
  // through DosForm, others join the untouched temporary path to a mixed-case rest, so both
  // separators meet in one name. A trailing separator has to survive: "\BBS\DL1\" gives
  // "bbs/dl1/".
  const std::pair<std::string, std::string> cases[] = {
      {DosForm(dir / "bbs/dl1/FILE.ZIP"), dir / "bbs/dl1/file.zip"},
      {DosForm(dir / "BBS/DL1/"), dir / "bbs/dl1/"},
      {dir.path() + "\\Bbs\\dL1\\File.Zip", dir / "bbs/dl1/file.zip"},
      // A missing component and everything after it keep the case given.
      {dir.path() + "\\BBS\\NEW\\Sub.TXT", dir / "bbs/NEW/Sub.TXT"},
      // A doubled separator (a database directory written with its "\") works.
      {DosForm(dir / "bbs") + "\\\\DL1", dir / "bbs/dl1"},
      {"", ""},
  };
  for (const auto& [dos_name, host_name] : cases) {
    EXPECT_EQ(HostName(dos_name), host_name) << dos_name;
  }
}

TEST_F(DosServ, ResolutionPrefersTheExactNameElseTheByteWiseSmallest) {
  // Neither KIVO.CFG nor kivo.cfg exists in exactly that case, so both fall to the byte-wise
  // order. Upper case sorts first in ASCII: "KIVO.cfg" comes before "Kivo.cfg" because 'I' (73) is
  // below 'i' (105), and both come before "kivo.CFG". The three files can only lie side by side on
  // a case-sensitive file system.
  for (const char* name : {"kivo.CFG", "Kivo.cfg", "KIVO.cfg"}) WriteFile(dir / name, name);
  EXPECT_EQ(HostName(dir / "KIVO.CFG"), dir / "KIVO.cfg");
  EXPECT_EQ(HostName(dir / "kivo.cfg"), dir / "KIVO.cfg");
  EXPECT_EQ(HostName(dir / "Kivo.cfg"), dir / "Kivo.cfg");  // exact
}

// A name found missing, resolved again at once, is not looked for in its
// folder again (on a network file system each look costs trips to the
// server): a file of that name in another case that another program made
// meanwhile is found once a lock was granted, another name was resolved, or a
// second has gone. One of that very name is found at once: a program that waits
// for a file to come sees it come.
TEST_F(DosServ, ANameFoundMissingIsLookedForAgainOnceItMayHaveCome) {
  const std::string awaited = dir.path() + "\\AWAITED.DAT";
  // This first question is what makes the layer meet the name as missing. Without it the later
  // answer would say nothing about a name that appears after it was looked for.
  EXPECT_EQ(FileExists(awaited), kDosNo);
  WriteFile(dir / "AWAITED.DAT", "made by another program");
  EXPECT_EQ(FileExists(awaited), kDosYes);
  // A file of the program's own is not made over one that came meanwhile.
  const std::string own = dir.path() + "\\OWN.JNL";
  DosHandle handle = kNoHandle;
  DosNotOwn why = DosNotOwn::kOwn;
  // The failed open comes first on purpose, so that the create below is asked for a name already
  // found missing and must still notice the file that came in between.
  EXPECT_EQ(DosOpenOwnFile(own, handle, why), kDosFileNotFound);
  WriteFile(dir / "OWN.JNL", "made by another program");
  EXPECT_EQ(DosCreateOwnFile(own, handle), kDosFileExists);
  EXPECT_EQ(ReadFile(dir / "OWN.JNL"), "made by another program");

  WriteFile(dir / "lock.dat", "");
  DosHandle lock = kNoHandle;
  // One handle serves every round. The lock it takes is on lock.dat, not on the awaited name:
  // being granted a lock on any file is enough to have the missing name looked for again.
  ASSERT_EQ(DosOpen(dir / "lock.dat", DosAccess::kReadWrite, DosShare::kDenyNone, lock), 0);
  struct Case {
    const char* what;
    // The return type is void because ASSERT_EQ may only stand in a function that returns nothing.
    // A failing ASSERT inside leaves just the lambda, and the round goes on.
    std::function<void()> meanwhile;
  };
  const Case cases[] = {
      {"a lock granted", [&] { ASSERT_EQ(DosLockAgainstWriters(lock, 1), 0); }},
      {"another name resolved", [&] { HostName(dir / "OTHER.DAT"); }},
      {"a second gone", [] { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }},
  };
  const std::string name = dir.path() + "\\KIVO.ADN";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // In the first round there is nothing to remove, which std::filesystem::remove reports as
    // false without throwing. In later rounds this takes away the file of the round before, so
    // that the name is missing again.
    std::filesystem::remove(dir / "kivo.adn");
    EXPECT_EQ(HostName(name), dir / "KIVO.ADN");
    WriteFile(dir / "kivo.adn", "made by another program");
    // The old answer, in the case given, is the expected one here although kivo.adn now exists.
    // The two questions must therefore follow each other within the second after which the layer
    // looks again.
    EXPECT_EQ(HostName(name), dir / "KIVO.ADN") << "asked again at once";
    // The third case sleeps for 1100 ms, a tenth of a second past the limit, so that the second
    // has surely gone.
    c.meanwhile();
    EXPECT_EQ(HostName(name), dir / "kivo.adn");
    // Called in every round, also where no lock was taken, as unlocking a byte that is not held
    // does no harm. DosUnlockAgainstWriters also calls ForgetUnmatchedName, and in the lock round
    // it keeps the shared lock from staying on into the next one.
    DosUnlockAgainstWriters(lock);
  }
  DosClose(lock);
}

// A name found missing that this program then makes, in any way the layer
// makes names, is there at once for the calls that follow.
TEST_F(DosServ, ANameThisProgramMakesIsFoundAtOnce) {
  struct Case {
    const char* how;
    // Each maker closes what it opened and returns the DOS code of the making, so that the checks
    // after it meet a finished file and no handle left open.
    std::function<int16_t(const std::string& name)> make;
  };
  const Case cases[] = {
      {"open or create",
       [](const std::string& name) {
         DosHandle handle = kNoHandle;
         int16_t error = DosOpenOrCreate(name, DosAccess::kReadWrite, DosShare::kDenyNone, handle);
         DosClose(handle);
         return error;
       }},
      {"create new",
       [](const std::string& name) {
         DosHandle handle = kNoHandle;
         bool failed = false;
         int16_t error = DosCreateNew(name, DosShare::kDenyNone, "header", handle, failed);
         DosClose(handle);
         return error;
       }},
      {"its own file",
       [](const std::string& name) {
         DosHandle handle = kNoHandle;
         int16_t error = DosCreateOwnFile(name, handle);
         DosClose(handle);
         return error;
       }},
      {"replacing",
       [](const std::string& name) {
         DosHandle handle = kNoHandle;
         int16_t error = DosCreateReplacing(name, DosShare::kDenyNone, handle);
         // A replacing create is finished by its own closing call, whose code counts as much as
         // that of the create. The plain DosClose of the other makers would not do here, and after
         // a failed create there is nothing to finish.
         return error != 0 ? error : DosCloseReplacing(handle);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    // The text of the case becomes part of the file name, for example "create new.DAT", so each
    // maker starts from a name that no earlier round has made.
    const std::string name = dir.path() + "\\" + c.how + ".DAT";
    DosHandle handle = kNoHandle;
    DosNotOwn why = DosNotOwn::kOwn;
    // The name is asked for in two ways before it is made, and both must report it missing. The
    // same two calls are repeated afterwards, with FileExists added, so a remembered miss in any
    // of the three would show.
    ASSERT_EQ(DosOpenOwnFile(name, handle, why), kDosFileNotFound);
    DosFileIdentity identity;
    ASSERT_EQ(DosIdentify(name, identity), kDosFileNotFound);
    ASSERT_EQ(c.make(name), 0);
    EXPECT_EQ(DosIdentify(name, identity), 0);
    EXPECT_EQ(FileExists(name), kDosYes);
    EXPECT_EQ(DosOpenOwnFile(name, handle, why), 0);
    DosClose(handle);
  }
  const std::string folder = dir.path() + "\\NEW";
  EXPECT_EQ(DirectoryExists(folder), kDosNo);
  // The last name found missing now lies below the folder, not at it. Making the folder must still
  // let the folder itself be seen at once.
  EXPECT_EQ(FileExists(folder + "\\IN.DAT"), kDosNo);
  ASSERT_EQ(MakeDir(folder), 0);
  EXPECT_EQ(DirectoryExists(folder), kDosYes);
}

TEST_F(DosServ, RelativeNamesResolveFromTheCurrentDirectory) {
  MakeDirs(dir / "Sub");
  WriteFile(dir / "Sub/a.txt", "a");
  // The current directory belongs to the whole process, so it is noted here and restored at the
  // end. Later tests, and the removal of the temporary folder, then do not run from inside it.
  std::string before = std::filesystem::current_path();
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  // The answer stays relative: no current directory is put in front of it. With "C:" and no
  // separator after it, the drive is dropped and the rest is resolved in the same way.
  EXPECT_EQ(HostName("SUB\\A.TXT"), "Sub/a.txt");
  EXPECT_EQ(HostName("C:SUB\\A.TXT"), "Sub/a.txt");
  EXPECT_EQ(FileExists("sub\\a.txt"), kDosYes);
  ASSERT_EQ(chdir(before.c_str()), 0);
}

TEST_F(DosServ, CreatedFilesKeepTheirCaseInsideResolvedParents) {
  MakeDirs(dir / "DB");
  DosHandle handle = kNoHandle;
  ASSERT_EQ(DosCreate(dir.path() + "\\db\\NewFile.Dat", DosShare::kCompat, handle), 0);
  DosClose(handle);
  EXPECT_TRUE(Exists(dir / "DB/NewFile.Dat"));
  ASSERT_EQ(MakeDir(dir.path() + "\\db\\Kivo.Tmp"), 0);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "DB/Kivo.Tmp"));
}

// A database folder shared by a group (the package's /var/lib/kivo, setgid and
// group-writable): every file a program makes there is its group's to write,
// whoever made it and whatever the umask; elsewhere, and for files that were
// there, nothing changes.
TEST_F(DosServ, FilesMadeInAGroupWritableFolderAreGroupWritable) {
  // With this umask an ordinary create gives 0666 & ~022 = 0644. The 0664 expected in SHARED can
  // therefore only come from the layer adding the group's write bit, whatever umask the tests were
  // started with.
  mode_t old_umask = umask(022);
  MakeDirs(dir / "SHARED");
  MakeDirs(dir / "OWN");
  // chmod is not subject to the umask, so the folders get exactly these modes. The group write bit
  // (020) is present in 02775 and absent in 0755, and that is the difference the test turns on.
  ASSERT_EQ(chmod((dir / "SHARED").c_str(), 02775), 0);
  ASSERT_EQ(chmod((dir / "OWN").c_str(), 0755), 0);
  WriteFile(dir / "SHARED/OLD.DAT", "there before");
  ASSERT_EQ(chmod((dir / "SHARED/OLD.DAT").c_str(), 0644), 0);
  // The check inside is an EXPECT because the lambda returns a value, which rules out ASSERT. The
  // mask 0777 drops the file type and the setgid bit, leaving the permissions to compare.
  auto mode = [&](const std::string& name) {
    struct stat info;
    EXPECT_EQ(stat((dir / name).c_str(), &info), 0) << name;
    return info.st_mode & 0777;
  };
  // The three calls that make files under their final name are tried in each folder: open or
  // create, create, and create new with its first content. Each has to apply the rule for itself.
  for (const char* folder : {"SHARED", "OWN"}) {
    DosHandle handle = kNoHandle;
    std::string base = dir.path() + "/" + folder;
    ASSERT_EQ(
        DosOpenOrCreate(base + "/KIVO.DAT", DosAccess::kReadWrite, DosShare::kDenyNone, handle), 0);
    DosClose(handle);
    ASSERT_EQ(DosCreate(base + "/KIVO.PTH", DosShare::kDenyNone, handle), 0);
    DosClose(handle);
    bool content_failed = false;
    ASSERT_EQ(
        DosCreateNew(base + "/KIVO.NDX", DosShare::kDenyNone, "header", handle, content_failed), 0);
    DosClose(handle);
  }
  for (const char* name : {"KIVO.DAT", "KIVO.PTH", "KIVO.NDX"}) {
    EXPECT_EQ(mode(std::string("SHARED/") + name), 0664u) << name;
    EXPECT_EQ(mode(std::string("OWN/") + name), 0644u) << name;
  }
  DosHandle handle = kNoHandle;
  // The file exists with 0644 in a group-writable folder. Opening it through the call that could
  // have created it must leave its mode alone, as it may have been set on purpose.
  ASSERT_EQ(
      DosOpenOrCreate(dir / "SHARED/OLD.DAT", DosAccess::kReadWrite, DosShare::kDenyNone, handle),
      0);
  DosClose(handle);
  EXPECT_EQ(mode("SHARED/OLD.DAT"), 0644u);
  umask(old_umask);
}

// A failure's DOS code comes with the host's own words for it.
TEST_F(DosServ, AFailureKeepsTheHostsReason) {
  DosHandle handle = kNoHandle;
  // The folder NO is missing, not just the file. The host has the same words for both cases, so
  // the difference is carried by the DOS code alone: kDosPathNotFound here, kDosFileNotFound where
  // the folder exists.
  EXPECT_EQ(DosOpen(dir / "NO/SUCH.DAT", DosAccess::kRead, DosShare::kCompat, handle),
            kDosPathNotFound);
  EXPECT_EQ(DosHostReason(), "No such file or directory");
  WriteFile(dir / "THERE.DAT", "x");
  ASSERT_EQ(DosOpen(dir / "THERE.DAT", DosAccess::kRead, DosShare::kCompat, handle), 0);
  EXPECT_EQ(DosHostReason(), "");  // a call that went well leaves none
  DosClose(handle);
}

TEST_F(DosServ, LongNamesAreUsedWhole) {
  // 150 bytes is more than a DOS path could hold but within the usual host limit of 255 for one
  // name. The second check cuts the name so that the full path is 79 bytes: with a folder path of
  // 20 bytes, 79 - 20 - 1 leaves 58 letters. That shorter name must not be found. The subtraction
  // is unsigned, so the folder's path has to stay below 78 bytes.
  std::string long_name(150, 'n');
  WriteFile(dir / long_name, "x");
  EXPECT_EQ(FileExists(dir / long_name), kDosYes);
  EXPECT_EQ(FileExists(dir / long_name.substr(0, 79 - dir.path().size() - 1)), kDosNo);
}

// ---------------------------------------------------------------------------
// Files and handles.

TEST_F(DosServ, ReadWriteSeekAndSizeThroughHandles) {
  DosHandle handle = kNoHandle;
  ASSERT_EQ(DosCreate(dir / "F.DAT", DosShare::kDenyNone, handle), 0);
  uint32_t done = 0;
  ASSERT_EQ(DosWrite(handle, "hello world", 11, done), 0);
  EXPECT_EQ(done, 11u);
  // Offset 6 is the 'w' of "hello world", so five bytes turn it into "hello WORLD" and the size
  // stays 11.
  ASSERT_EQ(DosWriteAt(handle, 6, "WORLD", 5, done), 0);
  int64_t position = -1;
  // The third argument chooses where the offset counts from: 0 the start, 1 the current position,
  // 2 the end. An offset of 0 from the current position just reads the position.
  ASSERT_EQ(DosSeek(handle, 0, 1, position), 0);
  EXPECT_EQ(position, 11) << "a positioned write leaves the position alone";
  ASSERT_EQ(DosSeek(handle, 0, 0, position), 0);
  char buffer[32] = {};
  ASSERT_EQ(DosRead(handle, buffer, sizeof buffer, done), 0);
  EXPECT_EQ(done, 11u) << "a short read at the end is no error";
  EXPECT_EQ(std::string(buffer, done), "hello WORLD");
  // Offset 100 lies past the 11 bytes of the file. This is success with a count of 0, so a caller
  // learns of the end from the count and not from the code.
  ASSERT_EQ(DosReadAt(handle, 100, buffer, 4, done), 0);
  EXPECT_EQ(done, 0u);
  int64_t size = 0;
  ASSERT_EQ(DosFileSize(handle, size), 0);
  EXPECT_EQ(size, 11);
  // Five bytes back from the end of an 11-byte file is position 6.
  ASSERT_EQ(DosSeek(handle, -5, 2, position), 0);
  EXPECT_EQ(position, 6);
  EXPECT_EQ(DosClose(handle), 0);
  // A closed handle must be refused by every later call, a second close included.
  EXPECT_EQ(DosClose(handle), kDosInvalidHandle);
  EXPECT_EQ(DosRead(handle, buffer, 1, done), kDosInvalidHandle);
}

TEST_F(DosServ, OpenOrCreateKeepsBytesAndCreateTruncates) {
  WriteFile(dir / "keep.dat", "12345");
  DosHandle handle = kNoHandle;
  ASSERT_EQ(DosOpenOrCreate(dir / "KEEP.DAT", DosAccess::kReadWrite, DosShare::kDenyBoth, handle),
            0);
  DosClose(handle);
  EXPECT_EQ(ReadFile(dir / "keep.dat"), "12345");
  ASSERT_EQ(DosOpenOrCreate(dir / "new.dat", DosAccess::kReadWrite, DosShare::kCompat, handle), 0);
  DosClose(handle);
  EXPECT_TRUE(Exists(dir / "new.dat"));
  // The name differs in case from keep.dat, so the create has to find the existing file and empty
  // it. A plain host create would have made a second file and left the five bytes where they were.
  ASSERT_EQ(DosCreate(dir / "Keep.Dat", DosShare::kCompat, handle), 0);
  DosClose(handle);
  EXPECT_EQ(ReadFile(dir / "keep.dat"), "");
}

TEST_F(DosServ, OpenFailuresCarryTheirDosCodes) {
  MakeDirs(dir / "sub");
  WriteFile(dir / "file", "x");
  struct Case {
    std::string name;
    int16_t expected;
  };
  // The host reports a missing file and a missing folder with the same error, and the layer has to
  // tell them apart. A component that is a file ("file/below") counts as a bad path. The directory
  // "sub" needs a check of its own, since the host lets a directory be opened for reading.
  const Case cases[] = {
      {dir / "missing.dat", kDosFileNotFound},
      {dir / "nodir/missing.dat", kDosPathNotFound},
      {dir / "file/below", kDosPathNotFound},
      {dir / "sub", kDosAccessDenied},
      {"", kDosPathNotFound},
  };
  for (const Case& c : cases) {
    DosHandle handle = kNoHandle;
    EXPECT_EQ(DosOpen(c.name, DosAccess::kRead, DosShare::kDenyNone, handle), c.expected) << c.name;
    EXPECT_EQ(handle, kNoHandle);
  }
}

// Also when the pages read are dropped from the program after every read.
TEST_F(DosServ, MappedReadsFollowTheFileAsItGrows) {
  // The first round keeps the mapped pages and the second drops them after every read. Both must
  // give the same bytes.
  for (uint32_t drop_every : {0u, 1u}) {
    DosDropMappedPagesEvery(drop_every);
    // The read of 810 bytes at 4000 ends at 4810, inside these 5000 bytes, and crosses a page
    // border where pages have 4096 bytes.
    std::string first(5000, 'a');
    WriteFile(dir / "ndx", first);
    DosHandle reader = kNoHandle, writer = kNoHandle;
    ASSERT_EQ(DosOpen(dir / "ndx", DosAccess::kRead, DosShare::kDenyNone, reader), 0);
    ASSERT_EQ(DosOpen(dir / "ndx", DosAccess::kReadWrite, DosShare::kDenyNone, writer), 0);
    DosEnableMappedReads(reader);
    char buffer[810];
    uint32_t got = 0;
    ASSERT_EQ(DosReadAt(reader, 4000, buffer, 810, got), 0);
    EXPECT_EQ(got, 810u);
    EXPECT_EQ(std::string(buffer, 810), std::string(810, 'a'));
    // Another handle's writes show at once, inside the mapping and past its end.
    uint32_t written = 0;
    ASSERT_EQ(DosWriteAt(writer, 4000, "BBBB", 4, written), 0);
    std::string grown(20000, 'c');
    // This write starts at the old end and takes the file to 25000 bytes, well past what was there
    // when the reader first read.
    ASSERT_EQ(DosWriteAt(writer, 5000, grown.data(), 20000, written), 0);
    ASSERT_EQ(DosReadAt(reader, 4000, buffer, 4, got), 0);
    EXPECT_EQ(std::string(buffer, 4), "BBBB");
    // 24190 + 810 is exactly 25000, so the read ends on the last byte of the file and must still
    // be complete.
    ASSERT_EQ(DosReadAt(reader, 24190, buffer, 810, got), 0);
    EXPECT_EQ(got, 810u);
    EXPECT_EQ(std::string(buffer, 810), std::string(810, 'c'));
    // A range passing the end of the file is a short read, as without the mapping.
    ASSERT_EQ(DosReadAt(reader, 24900, buffer, 810, got), 0);
    // From 24900 there are 100 bytes left up to the end at 25000, although 810 were asked for.
    EXPECT_EQ(got, 100u);
    DosClose(reader);
    DosClose(writer);
  }
  // The setting is not tied to a handle or to the fixture, so it is put back to 0 for the tests
  // that follow.
  DosDropMappedPagesEvery(0);
}

// ---------------------------------------------------------------------------
// The operations of the DOS programs and their edge cases.

TEST_F(DosServ, FileExistsAnswersOnlyForOpenableFiles) {
  WriteFile(dir / "a.zip", "a");
  MakeDirs(dir / "sub.zip");
  // A pattern is not expanded, so "a.zi?" is no even though a.zip would match it in a search. A
  // directory is no as well, whatever its name looks like.
  const std::pair<std::string, int16_t> cases[] = {
      {dir / "a.zip", kDosYes},   {dir / "A.ZIP", kDosYes},      {dir / "sub.zip", kDosNo},
      {dir / "*.zip", kDosNo},    {dir / "a.zi?", kDosNo},       {"", kDosNo},
      {dir / "gone.zip", kDosNo}, {dir / "nodir/a.zip", kDosNo},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(FileExists(name), expected) << name;
}

TEST_F(DosServ, KillFileCodes) {
  WriteFile(dir / "doomed.txt", "x");
  WriteFile(dir / "locked.txt", "x");
  // On the host, removing a name needs write permission on the folder, not on the file, so unlink
  // would succeed here. The refusal has to come from the layer's own look at the file's mode.
  chmod((dir / "locked.txt").c_str(), 0444);
  MakeDirs(dir / "sub");
  EXPECT_EQ(KillFile(dir / "DOOMED.TXT"), 0);
  EXPECT_FALSE(Exists(dir / "doomed.txt"));
  EXPECT_EQ(KillFile(dir / "doomed.txt"), kDosFileNotFound);
  EXPECT_EQ(KillFile(dir / "locked.txt"), kDosAccessDenied);
  EXPECT_TRUE(Exists(dir / "locked.txt")) << "a read-only file stays";
  EXPECT_EQ(KillFile(dir / "sub"), kDosAccessDenied);
  EXPECT_TRUE(Exists(dir / "sub"));
  EXPECT_EQ(KillFile(dir / "nodir/x"), kDosPathNotFound);
  EXPECT_EQ(KillFile(""), kDosPathNotFound);
}

TEST_F(DosServ, DirectoryCodes) {
  EXPECT_EQ(MakeDir(dir / "KIVO.TMP"), 0);
  // The host would gladly make kivo.tmp beside KIVO.TMP. The name must be resolved ignoring case
  // before the directory is made.
  EXPECT_EQ(MakeDir(dir / "kivo.tmp"), kDosAccessDenied) << "it exists, in another case";
  EXPECT_EQ(MakeDir(dir / "no/such"), kDosPathNotFound);
  EXPECT_EQ(MakeDir(""), kDosPathNotFound);
  WriteFile(dir / "KIVO.TMP/inner.zip", "x");
  EXPECT_EQ(RemoveDir(dir / "KIVO.TMP"), kDosAccessDenied);
  // The folder must be empty before it can go, so this step has to come between the two RemoveDir
  // calls. The name also mixes both separators.
  EXPECT_EQ(KillFile(dir / "kivo.tmp\\INNER.ZIP"), 0);
  EXPECT_EQ(RemoveDir(dir / "Kivo.Tmp\\"), 0);
  EXPECT_FALSE(Exists(dir / "KIVO.TMP"));
  // A directory that is gone answers "path not found", whereas KillFile answers "file not found"
  // for a missing file in an existing folder.
  EXPECT_EQ(RemoveDir(dir / "KIVO.TMP"), kDosPathNotFound);
  EXPECT_EQ(RemoveDir(""), kDosPathNotFound);

  MakeDirs(dir / "here");
  std::string before = std::filesystem::current_path();
  ASSERT_EQ(chdir((dir / "here").c_str()), 0);
  // Linux lets a process remove its own current directory when it is empty, so the layer must
  // recognise it first, here through another case and below through ".".
  EXPECT_EQ(RemoveDir(dir / "HERE"), kDosCurrentDirectory);
  EXPECT_EQ(RemoveDir("."), kDosCurrentDirectory);
  ASSERT_EQ(chdir(before.c_str()), 0);
  EXPECT_TRUE(Exists(dir / "here"));
}

// ---------------------------------------------------------------------------
// The wildcard search.

std::set<std::string> SearchAll(const std::string& pattern, int16_t& first_error) {
  // Collects every name of one search. The host lists a folder in no fixed order, so the names go
  // into a set and the tests compare without regard to order.
  std::set<std::string> names;
  first_error = FindFirst(pattern, 0);
  // FindNext takes no argument: it continues the one search in progress, so the body must not
  // start another. The code that ends the loop is dropped, while first_error keeps what FindFirst
  // said, which tells an empty result from a bad path.
  for (int16_t error = first_error; error == 0; error = FindNext()) {
    std::string name;
    int16_t length = 0;
    FoundName(name, length);
    EXPECT_EQ(length, static_cast<int16_t>(name.size()));
    names.insert(name);
  }
  return names;
}

TEST_F(DosServ, SearchFindsOrdinaryFilesMatchingIgnoringCase) {
  MakeDirs(dir / "DL1");
  for (const char* name :
       {"a.zip", "B.ZIP", "my.old.zip", "notes.txt", ".hidden.zip", "zip", "a.zipx"}) {
    WriteFile(dir / (std::string("DL1/") + name), "x");
  }
  MakeDirs(dir / "DL1/x.zip");
  symlink((dir / "DL1/a.zip").c_str(), (dir / "DL1/link.zip").c_str());
  symlink((dir / "DL1/x.zip").c_str(), (dir / "DL1/dirlink.zip").c_str());
  symlink((dir / "DL1/none").c_str(), (dir / "DL1/dangling.zip").c_str());
  int16_t error = -1;
  // The star also spans dots, so my.old.zip matches. Left out are the name with a leading dot,
  // "zip" without a dot, "a.zipx" with its longer ending, and the directory x.zip. Links are
  // judged by their target: link.zip leads to a file and counts, dirlink.zip leads to a directory
  // and dangling.zip to nothing.
  std::set<std::string> expected = {"a.zip", "B.ZIP", "my.old.zip", "link.zip"};
  EXPECT_EQ(SearchAll(DosForm(dir / "dl1/*.ZIP"), error), expected);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(FindNext(), kDosNoMoreFiles);
  // The question mark stands for exactly one character here, so link.zip and my.old.zip fall out.
  EXPECT_EQ(SearchAll(dir / "DL1/?.zip", error), (std::set<std::string>{"a.zip", "B.ZIP"}));
  // A path list line without its trailing separator joins onto the pattern.
  EXPECT_EQ(SearchAll(dir / "DL1/MY*.ZIP", error), (std::set<std::string>{"my.old.zip"}));
  EXPECT_EQ(SearchAll(dir / "DL1/*.arj", error), std::set<std::string>{});
  // A folder without a match and a missing folder both give an empty set, and only the code tells
  // them apart.
  EXPECT_EQ(error, kDosNoMoreFiles);
  EXPECT_EQ(SearchAll(dir / "missing/*.ZIP", error), std::set<std::string>{});
  EXPECT_EQ(error, kDosPathNotFound);
  EXPECT_EQ(FindFirst("", 0), kDosPathNotFound);
}

// The name of a found file, formed from the pattern's directory as written
// and the found name, is the host name of exactly that file, also where the
// directory was found ignoring case and names differ only in case.
TEST_F(DosServ, AFoundFileIsNamedAsTheSearchFoundIt) {
  MakeDirs(dir / "Area/Dl1");
  WriteFile(dir / "Area/Dl1/a.zip", "lower");
  WriteFile(dir / "Area/Dl1/A.ZIP", "upper");
  std::string prefix = DosForm(dir / "AREA/DL1/");
  std::map<std::string, std::string> contents;
  for (int16_t error = FindFirst(prefix + "*.ZIP", 0); error == 0; error = FindNext()) {
    std::string found;
    int16_t length = 0;
    FoundName(found, length);
    std::string host = HostName(prefix + found);
    EXPECT_EQ(host, dir / ("Area/Dl1/" + found));
    contents[found] = ReadFile(host);
    // Asked also while A.ZIP is the file found last. The exact name must win over both the found
    // one and the byte-wise smallest, which would be A.ZIP too. Resolving a name in between must
    // not disturb the search either, as the loop goes on afterwards.
    EXPECT_EQ(HostName(prefix + "a.zip"), dir / "Area/Dl1/a.zip");
  }
  EXPECT_EQ(contents, (std::map<std::string, std::string>{{"A.ZIP", "upper"}, {"a.zip", "lower"}}));
}

// A search for names finds the files the full search finds; the file found
// last is identified and opened through the search's folder, as it is now.
TEST_F(DosServ, ANamesOnlySearchFindsTheSameFilesAndOpensThem) {
  MakeDirs(dir / "DL1/x.zip");
  WriteFile(dir / "DL1/a.zip", "alpha");
  WriteFile(dir / "DL1/B.ZIP", "bravo!");
  WriteFile(dir / "DL1/notes.txt", "x");
  symlink((dir / "DL1/a.zip").c_str(), (dir / "DL1/link.zip").c_str());
  symlink((dir / "DL1/x.zip").c_str(), (dir / "DL1/dirlink.zip").c_str());
  symlink((dir / "DL1/none").c_str(), (dir / "DL1/dangling.zip").c_str());
  std::map<std::string, std::string> read;
  for (int16_t error = FindFirstNames(DosForm(dir / "dl1/*.ZIP")); error == 0; error = FindNext()) {
    std::string found;
    int16_t length = 0;
    FoundName(found, length);
    DosFileIdentity identity;
    ASSERT_EQ(IdentifyFound(identity), 0) << found;
    struct stat info;
    // stat follows links, so for link.zip it describes a.zip. The identity must therefore carry
    // the size and inode number of the target, not those of the link.
    ASSERT_EQ(stat((dir / ("DL1/" + found)).c_str(), &info), 0);
    EXPECT_EQ(identity.size, info.st_size) << found;
    EXPECT_EQ(identity.number, info.st_ino) << found;
    DosHandle handle = kNoHandle;
    int64_t size = -1;
    ASSERT_EQ(DosOpenFound(DosShare::kCompat, handle, size), 0) << found;
    EXPECT_EQ(size, info.st_size) << found;
    // Sixteen bytes are more than any file here holds (the longest has six), so the count read is
    // the whole content.
    std::string bytes(16, '\0');
    uint32_t got = 0;
    EXPECT_EQ(DosReadAt(handle, 0, bytes.data(), 16, got), 0);
    read[found] = bytes.substr(0, got);
    EXPECT_EQ(DosClose(handle), 0);
  }
  EXPECT_EQ(read, (std::map<std::string, std::string>{
                      {"B.ZIP", "bravo!"}, {"a.zip", "alpha"}, {"link.zip", "alpha"}}));

  // What became of the found file since the search met it is what counts.
  struct Case {
    const char* what;
    // A plain function pointer is enough, since the changes capture nothing and get the path as
    // their argument.
    void (*change)(const std::string& path);
    int16_t error;
  } cases[] = {
      {"gone", [](const std::string& path) { std::remove(path.c_str()); }, kDosFileNotFound},
      {"now a directory",
       [](const std::string& path) {
         std::remove(path.c_str());
         MakeDirs(path);
       },
       kDosAccessDenied},
  };
  for (const Case& c : cases) {
    MakeDirs(dir / "DL2");
    WriteFile(dir / "DL2/only.zip", "x");
    ASSERT_EQ(FindFirstNames(dir / "DL2/*.zip"), 0);
    // The change falls between the search finding the file and the calls that use it, so these
    // must look at the file again and not rely on what the search saw.
    c.change(dir / "DL2/only.zip");
    DosFileIdentity identity;
    EXPECT_EQ(IdentifyFound(identity), c.error) << c.what;
    DosHandle handle = kNoHandle;
    int64_t size = 0;
    EXPECT_EQ(DosOpenFound(DosShare::kCompat, handle, size), c.error) << c.what;
    EXPECT_EQ(handle, kNoHandle) << c.what;
    std::filesystem::remove_all(dir / "DL2");
  }
  MakeDirs(dir / "DL2");
  WriteFile(dir / "DL2/only.zip", "x");
  ASSERT_EQ(FindFirstNames(dir / "DL2/*.zip"), 0);
  // Armed after the search has begun, so that the failing host call is one made by DosOpenFound.
  // The search outlives that failure: FindNext then ends it in the normal way, because the folder
  // holds a single file.
  DosFailNextHostCall(EIO);
  DosHandle handle = kNoHandle;
  int64_t size = 0;
  EXPECT_EQ(DosOpenFound(DosShare::kCompat, handle, size), kDosGeneralFailure);
  EXPECT_EQ(FindNext(), kDosNoMoreFiles);
  DosFileIdentity identity;
  EXPECT_EQ(IdentifyFound(identity), kDosNoMoreFiles) << "no search in progress";
}

TEST_F(DosServ, SearchInTheCurrentDirectoryForAnEmptyPrefix) {
  WriteFile(dir / "here.zip", "x");
  std::string before = std::filesystem::current_path();
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  int16_t error = -1;
  EXPECT_EQ(SearchAll("*.ZIP", error), (std::set<std::string>{"here.zip"}));
  ASSERT_EQ(chdir(before.c_str()), 0);
}

TEST_F(DosServ, FoundDateIsTheLocalDateClampedToDosYears) {
  // A DOS date keeps its year in seven bits counted from 1980, which ends at 1980 + 127 = 2107.
  // Outside that range the whole date moves to the nearest end, not just the year: 3 March 1975
  // becomes 1 January 1980.
  struct Case {
    int year, month, day;
    int16_t want_year, want_month, want_day;
  };
  const Case cases[] = {{1995, 6, 15, 1995, 6, 15},
                        {2024, 2, 29, 2024, 2, 29},
                        {1975, 3, 3, 1980, 1, 1},
                        {2120, 7, 7, 2107, 12, 31}};
  for (const Case& c : cases) {
    WriteFile(dir / "dated.zip", "x");
    struct tm local = {};
    local.tm_year = c.year - 1900;
    local.tm_mon = c.month - 1;
    local.tm_mday = c.day;
    // Noon keeps the date clear of midnight, and -1 lets mktime work out for itself whether summer
    // time applied on that day. An hour's shift could then not move the file to a neighbouring
    // day.
    local.tm_hour = 12;
    local.tm_isdst = -1;
    struct utimbuf times = {mktime(&local), mktime(&local)};
    ASSERT_EQ(utime((dir / "dated.zip").c_str(), &times), 0);
    ASSERT_EQ(FindFirst(dir / "*.zip", 0), 0);
    int16_t month = 0, day = 0, year = 0;
    FoundDate(month, day, year);
    EXPECT_EQ(year, c.want_year) << c.year;
    EXPECT_EQ(month, c.want_month) << c.year;
    EXPECT_EQ(day, c.want_day) << c.year;
  }
}

// ---------------------------------------------------------------------------
// Host errors through the seam.

TEST_F(DosServ, HostErrorsMapToDosCodes) {
  WriteFile(dir / "victim", "x");
  struct Case {
    int host_errno;
    int16_t expected;
  };
  // The codes are written as numbers, which also pins the values of the constants: 12 is what
  // other tests call kDosGeneralFailure, 21 kDosDriveNotReady and 39 kDosDiskFull.
  const Case cases[] = {{ENXIO, 21}, {ENODEV, 21}, {ENOMEDIUM, 21}, {EIO, 12},
                        {EROFS, 19}, {EACCES, 5},  {EPERM, 5},      {EBUSY, 5},
                        {EMFILE, 4}, {ENFILE, 4},  {ENOSPC, 39}};
  for (const Case& c : cases) {
    // The failure is armed anew for each row, as it is used up by one host call. The victim has to
    // survive every row, or the next one would report a missing file instead of its own error.
    DosFailNextHostCall(c.host_errno);
    EXPECT_EQ(KillFile(dir / "victim"), c.expected) << "errno " << c.host_errno;
    EXPECT_TRUE(Exists(dir / "victim"));
  }
  EXPECT_EQ(KillFile(dir / "victim"), 0) << "the seam fails one call only";
}

TEST_F(DosServ, SeamReachesReadsWritesAndLaterCalls) {
  DosHandle handle = kNoHandle;
  ASSERT_EQ(DosCreate(dir / "F", DosShare::kDenyNone, handle), 0);
  // Starts at a value no write here could give, so that the 0 below shows the failed call set the
  // count itself.
  uint32_t done = 99;
  DosFailNextHostCall(ENOSPC);
  EXPECT_EQ(DosWrite(handle, "abc", 3, done), kDosDiskFull);
  EXPECT_EQ(done, 0u);
  ASSERT_EQ(DosWriteAt(handle, 0, "abc", 3, done), 0);
  char buffer[3];
  DosFailNextHostCall(EIO);
  EXPECT_EQ(DosReadAt(handle, 0, buffer, 3, done), kDosGeneralFailure);
  // A read from a mapping need not make a read call on the host, so the seam has to be asked on
  // this path separately.
  DosEnableMappedReads(handle);
  DosFailNextHostCall(EIO);
  EXPECT_EQ(DosReadAt(handle, 0, buffer, 3, done), kDosGeneralFailure) << "mapped reads too";
  // Calls 0 and 1 go through, 2 and 3 fail, then all is well again.
  DosFailHostCalls(2, 2, ENXIO);
  // The count runs across different operations: d1 is call 0, d2 call 1, d3 call 2 and the open
  // call 3. The second try at d3 is call 4 and succeeds. Each of them must therefore count as a
  // single call.
  EXPECT_EQ(MakeDir(dir / "d1"), 0);
  EXPECT_EQ(MakeDir(dir / "d2"), 0);
  EXPECT_EQ(MakeDir(dir / "d3"), kDosDriveNotReady);
  DosHandle other = kNoHandle;
  EXPECT_EQ(DosOpen(dir / "F", DosAccess::kRead, DosShare::kDenyNone, other), kDosDriveNotReady);
  EXPECT_EQ(MakeDir(dir / "d3"), 0);
  DosFailNextHostCall(EIO);
  EXPECT_EQ(FileExists(dir / "F"), kDosNo) << "FileExists answers no, never a code";
  DosClose(handle);
}

// ---------------------------------------------------------------------------
// Version, sharing module and the program's own path.

TEST_F(DosServ, VersionAndItsDos1AndDos2Paths) {
  int16_t major = 0, minor = 0;
  DosVersion(major, minor);
  EXPECT_EQ(major, 7);
  EXPECT_EQ(minor, 10);
  EXPECT_EQ(ShareLoaded(), kDosYes);
  std::string path;
  int16_t length = 0;
  OwnProgramPath(path, length);
  EXPECT_EQ(path, std::filesystem::canonical("/proc/self/exe").string()) << "in its own case";
  EXPECT_EQ(length, static_cast<int16_t>(path.size()));

  // Under DOS 2 there is neither a program path nor a sharing module to report. path still holds
  // the long name from above, so the call must empty it and not merely set the length to 0.
  DosSetVersionForTest(2, 11);
  DosVersion(major, minor);
  EXPECT_EQ(major, 2);
  OwnProgramPath(path, length);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(path, "");
  EXPECT_EQ(ShareLoaded(), kDosNo);

  DosSetRawVersionForTest(0, 0);
  DosVersion(major, minor);
  EXPECT_EQ(major, 1) << "DOS 1 answers 0";
}

// ---------------------------------------------------------------------------
// Pure helpers.

TEST(SplitPath, DrivesDirectoriesAndNames) {
  // The drive comes without its colon and the directory without its trailing separator, except for
  // the root, where the separator is all there is. A path that ends in a separator has an empty
  // name.
  struct Case {
    const char* path;
    const char* drive;
    const char* directory;
    const char* name;
  };
  const Case cases[] = {
      {"C:\\BBS\\KIVO\\KIVOFC15.EXE", "C", "\\BBS\\KIVO", "KIVOFC15.EXE"},
      {"C:\\KIVOFC15.EXE", "C", "\\", "KIVOFC15.EXE"},
      {"KIVOFC15.EXE", "", "", "KIVOFC15.EXE"},
      {"C:KIVO.CFG", "C", "", "KIVO.CFG"},
      {"\\BBS\\KIVO.CFG", "", "\\BBS", "KIVO.CFG"},
      {"\\KIVO.CFG", "", "\\", "KIVO.CFG"},
      {"/home/bbs/kivo/kivofc15", "", "/home/bbs/kivo", "kivofc15"},
      {"/kivofc15", "", "/", "kivofc15"},
      {"C:\\BBS\\", "C", "\\BBS", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    std::string drive, directory, name;
    // The starting values 9 and 99 match no expected result, so an output that was left unset
    // fails the comparison, also where 0 is expected.
    int16_t has_drive = 9, directory_length = 99, name_length = 99;
    SplitPath(c.path, drive, has_drive, directory, directory_length, name, name_length);
    EXPECT_EQ(drive, c.drive) << c.path;
    EXPECT_EQ(has_drive, drive.empty() ? 0 : 1) << c.path;
    EXPECT_EQ(directory, c.directory) << c.path;
    EXPECT_EQ(directory_length, static_cast<int16_t>(directory.size())) << c.path;
    EXPECT_EQ(name, c.name) << c.path;
    EXPECT_EQ(name_length, static_cast<int16_t>(name.size())) << c.path;
  }
}

TEST(TimeHelpers, ParseTimeAndPackTime) {
  struct Case {
    const char* text;
    int16_t hour, minute, second;
    // Hours times 2048, plus minutes times 32, plus half the seconds: 12:34:56 gives 24576 + 1088
    // + 28 = 25692. Odd seconds round down, so 00:00:01 packs to 0. The type must be unsigned, as
    // 16:00:00 is already 32768.
    uint16_t packed;
  };
  const Case cases[] = {
      {"12:34:56", 12, 34, 56, 12 * 2048 + 34 * 32 + 28},
      {"00:00:01", 0, 0, 1, 0},
      {"23:59:59", 23, 59, 59, 23 * 2048 + 59 * 32 + 29},
      {"16:00:00", 16, 0, 0, 0x8000},  // hours from 16 set the top bit
      {"09:05", 9, 5, 0, 9 * 2048 + 5 * 32},
      {"", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    int16_t hour = -1, minute = -1, second = -1;
    ParseTime(c.text, hour, minute, second);
    EXPECT_EQ(hour, c.hour) << c.text;
    EXPECT_EQ(minute, c.minute) << c.text;
    EXPECT_EQ(second, c.second) << c.text;
    uint16_t packed = 1;
    PackTime(hour, minute, second, packed);
    EXPECT_EQ(packed, c.packed) << c.text;
  }
  // The clock cannot be foreseen, so just the shape hh:mm:ss is checked.
  std::string now = TimeOfDay();
  ASSERT_EQ(now.size(), 8u);
  EXPECT_EQ(now[2], ':');
  EXPECT_EQ(now[5], ':');
}

TEST(FormatDate, WidthChoosesTheForm) {
  // Widths 8 and 9 give a two-digit year, 10 and more a four-digit one, and below 8 the text stays
  // as it was. Years under 1900 count from 1900, so 95 is 1995 and 100 is 2000. The date is
  // written over the start of the text: ten x's at width 8 keep their last two.
  struct Case {
    int16_t month, day, year, width;
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {6, 5, 1995, 8, "", "06/05/95"},
      {6, 5, 1995, 10, "", "06/05/1995"},
      {12, 31, 2007, 9, "", "12/31/07"},
      {1, 2, 95, 10, "", "01/02/1995"},
      {1, 2, 100, 10, "", "01/02/2000"},
      {1, 2, 2000, 8, "", "01/02/00"},
      {1, 2, 2107, 12, "", "01/02/2107"},
      {3, 4, 1999, 7, "kept", "kept"},
      {3, 4, 1999, 8, "xxxxxxxxxx", "03/04/99xx"},
  };
  for (const Case& c : cases) {
    std::string text = c.before;
    FormatDate(c.month, c.day, c.year, c.width, text);
    EXPECT_EQ(text, c.after) << c.month << "/" << c.day << "/" << c.year << " width " << c.width;
  }
}

TEST(ExitCodeAndTail, LowByteAndBlankJoinedArguments) {
  EXPECT_EQ(ExitCode(), 0);
  SetExitCode(3);
  EXPECT_EQ(ExitCode(), 3);
  // 0x1FF is 511, whose low byte is 255. The code is then set back to 0, which the first check of
  // this test relies on if it is run again in the same process.
  SetExitCode(0x1FF);
  EXPECT_EQ(ExitCode(), 255);
  SetExitCode(0);
  char program[] = "kivofc15", archive[] = "NEW.ZIP", mode[] = "UPLOAD", empty[] = "";
  char* argv[] = {program, archive, empty, mode};
  // The program's name is left out and the empty argument still gets its separating blank, hence
  // two blanks between NEW.ZIP and UPLOAD.
  EXPECT_EQ(CommandTail(4, argv), "NEW.ZIP  UPLOAD");
  EXPECT_EQ(CommandTail(1, argv), "");
}

TEST(DosErrorName, NamesTheCodesReportsShow) {
  EXPECT_EQ(DosErrorName(kDosFileNotFound), "File not found");
  EXPECT_EQ(DosErrorName(kDosPathNotFound), "Path not found");
  EXPECT_EQ(DosErrorName(kDosAccessDenied), "Access denied");
  EXPECT_EQ(DosErrorName(kDosDiskFull), "Disk full");
  // A code without a name of its own falls back to its number, so a report still shows which one
  // it was.
  EXPECT_EQ(DosErrorName(77), "DOS error 77");
}

}  // namespace
