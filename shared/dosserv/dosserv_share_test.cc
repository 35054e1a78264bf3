// Sharing modes and the writer lock between real processes, and the extraction
// tool started without a shell.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "dosserv.h"
#include "testkit.h"

namespace {

using testkit::ReadFile;
using testkit::TempDir;
using testkit::WriteFile;

// A second process that opens a file (or takes its writer lock) and holds it
// until released; it reports the code of its open first.
class Holder {
 public:
  Holder(const std::string& name, DosAccess access, DosShare share, bool writer_lock = false) {
    if (pipe(report_) != 0 || pipe(release_) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) Hold(name, access, share, writer_lock);
    close(report_[1]);
    close(release_[0]);
    int16_t code = -1;
    if (read(report_[0], &code, sizeof code) != sizeof code) code = -1;
    code_ = code;
  }
  ~Holder() { Release(); }
  int16_t code() const { return code_; }
  void Release() {
    if (pid_ <= 0) return;
    close(release_[1]);
    close(report_[0]);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  [[noreturn]] void Hold(const std::string& name, DosAccess access, DosShare share,
                         bool writer_lock) {
    // Only the two pipe ends of this holder stay open, so that the release (the
    // parent closing its end) is seen as the end of the pipe.
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != report_[1] && fd != release_[0]) close(fd);
    }
    DosHandle handle = kNoHandle;
    int16_t code = DosOpen(name, access, share, handle);
    if (code == 0 && writer_lock) code = DosLockWriter(handle, 1);
    if (write(report_[1], &code, sizeof code) != sizeof code) _exit(2);
    char byte;
    while (read(release_[0], &byte, 1) > 0) {
    }
    _exit(0);
  }
  int report_[2];
  int release_[2];
  pid_t pid_ = 0;
  int16_t code_ = -1;
};

struct ShareCase {
  const char* what;
  DosAccess held_access;
  DosShare held_share;
  DosAccess access;
  DosShare share;
  int16_t expected;
};

using A = DosAccess;
using S = DosShare;

const ShareCase kShareCases[] = {
    {"deny-both keeps a reader out", A::kReadWrite, S::kDenyBoth, A::kRead, S::kDenyNone, 5},
    {"deny-both keeps a writer out", A::kRead, S::kDenyBoth, A::kWrite, S::kDenyNone, 5},
    {"deny-write refuses a second writer", A::kReadWrite, S::kDenyWrite, A::kReadWrite,
     S::kDenyNone, 5},
    {"deny-write lets readers in", A::kReadWrite, S::kDenyWrite, A::kRead, S::kDenyNone, 0},
    {"write refused while another holds deny-write", A::kRead, S::kDenyWrite, A::kWrite,
     S::kDenyNone, 5},
    {"deny-read keeps a reader out", A::kWrite, S::kDenyRead, A::kRead, S::kDenyNone, 5},
    {"deny-read lets a writer in", A::kWrite, S::kDenyRead, A::kWrite, S::kDenyNone, 0},
    {"two deny-none opens share", A::kReadWrite, S::kDenyNone, A::kReadWrite, S::kDenyNone, 0},
    {"own deny-write refused while another writes", A::kWrite, S::kDenyNone, A::kRead,
     S::kDenyWrite, 5},
    {"own deny-read refused while another reads", A::kRead, S::kDenyNone, A::kWrite, S::kDenyRead,
     5},
    {"own deny-both refused while another reads", A::kRead, S::kDenyNone, A::kRead, S::kDenyBoth,
     5},
    {"own deny-write fine beside a reader", A::kRead, S::kDenyNone, A::kRead, S::kDenyWrite, 0},
    {"compat ignores a held deny-both", A::kReadWrite, S::kDenyBoth, A::kReadWrite, S::kCompat, 0},
    {"compat holds nothing", A::kReadWrite, S::kCompat, A::kReadWrite, S::kDenyBoth, 0},
};

TEST(Sharing, SecondOpenFollowsTheDosSharingTable) {
  TempDir dir;
  WriteFile(dir / "kivo.dat", "records");
  for (const ShareCase& c : kShareCases) {
    Holder holder(dir / "KIVO.DAT", c.held_access, c.held_share);
    ASSERT_EQ(holder.code(), 0) << c.what;
    DosHandle handle = kNoHandle;
    EXPECT_EQ(DosOpen(dir / "KIVO.DAT", c.access, c.share, handle), c.expected) << c.what;
    if (handle != kNoHandle) DosClose(handle);
  }
  EXPECT_EQ(ReadFile(dir / "kivo.dat"), "records") << "locks never touch the contents";
}

TEST(Sharing, LocksGoWithTheHolder) {
  TempDir dir;
  WriteFile(dir / "f", "x");
  DosHandle handle = kNoHandle;
  {
    Holder holder(dir / "f", A::kReadWrite, S::kDenyBoth);
    EXPECT_EQ(DosOpen(dir / "f", A::kRead, S::kDenyNone, handle), 5);
    EXPECT_EQ(FileExists(dir / "f"), kDosNo) << "a file locked by another program";
  }
  EXPECT_EQ(FileExists(dir / "f"), kDosYes);
  ASSERT_EQ(DosOpen(dir / "f", A::kRead, S::kDenyNone, handle), 0);
  DosClose(handle);
  // A handle of this process that was closed leaves nothing behind either.
  ASSERT_EQ(DosOpen(dir / "f", A::kReadWrite, S::kDenyBoth, handle), 0);
  DosClose(handle);
  Holder after(dir / "f", A::kRead, S::kDenyNone);
  EXPECT_EQ(after.code(), 0);
}

TEST(Sharing, RefusedCreateLeavesTheFileWhole) {
  TempDir dir;
  WriteFile(dir / "kivo.pth", "labels");
  Holder holder(dir / "kivo.pth", A::kReadWrite, S::kDenyWrite);
  DosHandle handle = kNoHandle;
  EXPECT_EQ(DosCreate(dir / "KIVO.PTH", S::kDenyNone, handle), 5);
  EXPECT_EQ(ReadFile(dir / "kivo.pth"), "labels");
}

TEST(Sharing, ReadOnlyFilesAreStillShared) {
  TempDir dir;
  WriteFile(dir / "kivo.cfg", "cfg");
  chmod((dir / "kivo.cfg").c_str(), 0444);
  Holder holder(dir / "kivo.cfg", A::kRead, S::kDenyNone);
  ASSERT_EQ(holder.code(), 0);
  DosHandle handle = kNoHandle;
  ASSERT_EQ(DosOpen(dir / "KIVO.CFG", A::kRead, S::kDenyNone, handle), 0);
  DosClose(handle);
  if (geteuid() != 0) {  // root may write any file
    EXPECT_EQ(DosOpen(dir / "KIVO.CFG", A::kReadWrite, S::kDenyNone, handle), 5);
  }
}

TEST(WriterLock, OneWriterAtATime) {
  TempDir dir;
  WriteFile(dir / "kivo.ndx", "index");
  DosHandle handle = kNoHandle;
  ASSERT_EQ(DosOpen(dir / "kivo.ndx", A::kReadWrite, S::kDenyNone, handle), 0);
  {
    Holder writer(dir / "kivo.ndx", A::kReadWrite, S::kDenyNone, true);
    ASSERT_EQ(writer.code(), 0);
    EXPECT_EQ(DosLockWriter(handle, 0), kDosAccessDenied);
    char byte;
    uint32_t got = 0;
    EXPECT_EQ(DosReadAt(handle, 0, &byte, 1, got), 0) << "readers are never held up";
  }
  EXPECT_EQ(DosLockWriter(handle, 1), 0);
  Holder second(dir / "kivo.ndx", A::kReadWrite, S::kDenyNone, true);
  EXPECT_EQ(second.code(), kDosAccessDenied);
  second.Release();
  DosUnlockWriter(handle);
  Holder third(dir / "kivo.ndx", A::kReadWrite, S::kDenyNone, true);
  EXPECT_EQ(third.code(), 0);
  DosClose(handle);
}

// Two opens that conflict, made at the same moment by two processes, each held
// until both have answered: never both succeed; of a serialised open (one that
// denies, open for writing) and one that writes and denies nothing, one always
// gets the file. An open for reading only cannot serialise: beside it both may
// fail, never both succeed.
struct RaceCase {
  const char* what;
  DosAccess first_access;
  DosShare first_share;
  DosAccess second_access;
  DosShare second_share;
  bool one_gets_it;
};

const RaceCase kRaces[] = {
    {"deny-both against a writer denying nothing", A::kReadWrite, S::kDenyBoth, A::kReadWrite,
     S::kDenyNone, true},
    {"deny-both against deny-both", A::kReadWrite, S::kDenyBoth, A::kReadWrite, S::kDenyBoth, true},
    {"a reader denying writes against a writer", A::kRead, S::kDenyWrite, A::kReadWrite,
     S::kDenyNone, false},
};

// Opens name in a child once the parent says go, reports whether it got it,
// and holds it until the parent lets go.
pid_t RaceOpen(const std::string& name, DosAccess access, DosShare share, int go, int answer,
               int release) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  // Only its own pipe ends stay open, so that the release is seen as the end.
  for (int fd = 3; fd < 1024; ++fd) {
    if (fd != go && fd != answer && fd != release) close(fd);
  }
  char byte;
  if (read(go, &byte, 1) != 1) _exit(2);
  DosHandle handle = kNoHandle;
  char got = DosOpen(name, access, share, handle) == 0 ? 'y' : 'n';
  if (write(answer, &got, 1) != 1) _exit(2);
  while (read(release, &byte, 1) > 0) {
  }
  _exit(0);
}

TEST(Sharing, TwoOpensAtOnceNeverBothGetAConflictingFile) {
  TempDir dir;
  WriteFile(dir / "kivo.dat", "records");
  for (const RaceCase& race : kRaces) {
    SCOPED_TRACE(race.what);
    int both = 0, neither = 0;
    for (int round = 0; round < 100; ++round) {
      int go[2], answer[2], release[2];
      ASSERT_EQ(pipe(go), 0);
      ASSERT_EQ(pipe(answer), 0);
      ASSERT_EQ(pipe(release), 0);
      pid_t first = RaceOpen(dir / "KIVO.DAT", race.first_access, race.first_share, go[0],
                             answer[1], release[0]);
      pid_t second = RaceOpen(dir / "KIVO.DAT", race.second_access, race.second_share, go[0],
                              answer[1], release[0]);
      close(release[0]);
      ASSERT_EQ(write(go[1], "gg", 2), 2);
      char got[2] = {};
      ASSERT_EQ(read(answer[0], &got[0], 1), 1);
      ASSERT_EQ(read(answer[0], &got[1], 1), 1);
      both += got[0] == 'y' && got[1] == 'y';
      neither += got[0] == 'n' && got[1] == 'n';
      close(release[1]);
      waitpid(first, nullptr, 0);
      waitpid(second, nullptr, 0);
      for (int fd : {go[0], go[1], answer[0], answer[1]}) close(fd);
    }
    EXPECT_EQ(both, 0);
    if (race.one_gets_it) {
      EXPECT_EQ(neither, 0);
    }
  }
}

// ---------------------------------------------------------------------------
// The extraction tool. The tool is looked for beside the running program, so a
// copy of this test program runs from a folder holding a stand-in PKUNZIP.

[[noreturn]] void RunToolChild(const char* member) {
  int16_t code = RunExtractionTool("UP\\NEW.ZIP", "KIVO.TMP\\", member);
  std::_Exit(code);
}

const bool tool_child = [] {
  if (const char* member = std::getenv("KIVO_CHILD_MEMBER")) RunToolChild(member);
  return false;
}();

TEST(ExtractionTool, RunsWithoutAShellAndWithHostNames) {
  TempDir home;
  std::string program = home / "kivotest";
  std::filesystem::copy_file("/proc/self/exe", program);
  chmod(program.c_str(), 0755);
  // The stand-in writes its arguments and standard input into the output folder.
  WriteFile(home / "PkUnZip",
            "#!/bin/sh\n"
            "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$2/args\"\n"
            "readlink /proc/self/fd/0 >> \"$2/args\"\n"
            "echo noise; echo noise >&2\n"
            "exit 3\n");
  chmod((home / "PkUnZip").c_str(), 0755);
  TempDir work;
  testkit::MakeDirs(work / "up");
  testkit::MakeDirs(work / "kivo.tmp");
  WriteFile(work / "up/new.zip", "zip");
  const std::string member = "a b;$(touch pwned)'\".zip";
  setenv("KIVO_CHILD_MEMBER", member.c_str(), 1);
  testkit::RunResult result = testkit::Run(program, {}, work.path());
  unsetenv("KIVO_CHILD_MEMBER");
  EXPECT_EQ(result.status, 0) << "the tool ran; its own status is not the layer's";
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(ReadFile(work / "kivo.tmp/args"),
            "[up/new.zip]\n[kivo.tmp/]\n[" + member + "]\n/dev/null\n");
  EXPECT_FALSE(testkit::Exists(work / "pwned"));
}

TEST(ExtractionTool, MissingToolIsFileNotFound) {
  TempDir home;
  std::string program = home / "kivotest";
  std::filesystem::copy_file("/proc/self/exe", program);
  chmod(program.c_str(), 0755);
  TempDir empty_path;
  const char* old_path = std::getenv("PATH");
  std::string saved = old_path != nullptr ? old_path : "";
  setenv("PATH", empty_path.path().c_str(), 1);
  setenv("KIVO_CHILD_MEMBER", "x.zip", 1);
  testkit::RunResult result = testkit::Run(program, {}, home.path());
  unsetenv("KIVO_CHILD_MEMBER");
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(result.status, kDosFileNotFound);
}

}  // namespace
