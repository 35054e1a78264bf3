// Files taken for files on a network or FUSE file system (the layer's seam), on
// a local disk: appends by several processes stay whole, nothing is mapped,
// and what a lock makes the file system's client do changes no byte of the
// file. That another machine's writes are seen is shown on a real Gluster
// volume (tests/gluster).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "dosserv.h"
#include "dosserv_safe.h"
#include "testkit.h"

namespace {

using testkit::ReadFile;
using testkit::TempDir;
using testkit::WriteFile;

class NetworkFiles : public ::testing::Test {
 protected:
  void TearDown() override { DosSetFileSystemForTest(DosFileSystemForTest::kAsFound); }
  TempDir dir;
};

// A block of one writer's: its number and round, padded to 700 bytes, so that
// a block torn or written over shows.
std::string Block(int writer, int round) {
  std::string head = "<" + std::to_string(writer) + ":" + std::to_string(round) + ">";
  return head + std::string(700 - head.size() - 2, 'a' + static_cast<char>(writer)) + "\r\n";
}

TEST_F(NetworkFiles, AppendsOfSeveralProcessesStayWhole) {
  constexpr int kWriters = 6, kRounds = 40;
  const std::string report = dir / "report.txt";
  for (DosFileSystemForTest kind : {DosFileSystemForTest::kNetwork, DosFileSystemForTest::kFuse}) {
    SCOPED_TRACE(kind == DosFileSystemForTest::kFuse ? "fuse" : "network");
    WriteFile(report, "");
    std::vector<pid_t> writers;
    for (int w = 0; w < kWriters; ++w) {
      pid_t pid = fork();
      if (pid == 0) {
        DosSetFileSystemForTest(kind);
        DosHandle handle = kNoHandle;
        if (DosOpenOrCreate(report, DosAccess::kReadWrite, DosShare::kDenyNone, handle) != 0 ||
            DosAppendAtEnd(handle) != 0) {
          _exit(2);
        }
        for (int r = 0; r < kRounds; ++r) {
          std::string block = Block(w, r);
          uint32_t written = 0;
          if (DosWrite(handle, block.data(), static_cast<uint32_t>(block.size()), written) != 0 ||
              written != block.size()) {
            _exit(3);
          }
        }
        _exit(DosClose(handle) == 0 ? 0 : 4);
      }
      writers.push_back(pid);
    }
    for (pid_t pid : writers) {
      int status = 0;
      waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::string text = ReadFile(report);
    ASSERT_EQ(text.size(), size_t{kWriters} * kRounds * 700) << "a block was written over";
    std::map<std::string, int> seen;
    for (size_t at = 0; at < text.size(); at += 700) ++seen[text.substr(at, 700)];
    for (int w = 0; w < kWriters; ++w) {
      for (int r = 0; r < kRounds; ++r) EXPECT_EQ(seen[Block(w, r)], 1) << w << ":" << r;
    }
  }
}

bool MappedByThisProcess(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.size() >= path.size() &&
        line.compare(line.size() - path.size(), path.size(), path) == 0)
      return true;
  }
  return false;
}

TEST_F(NetworkFiles, NothingIsReadThroughAMapping) {
  const std::string index = dir / "kivo.ndx";
  WriteFile(index, std::string(8192, 'n'));
  for (bool network : {false, true}) {
    DosSetFileSystemForTest(network ? DosFileSystemForTest::kNetwork
                                    : DosFileSystemForTest::kAsFound);
    DosHandle handle = kNoHandle;
    ASSERT_EQ(DosOpen(index, DosAccess::kReadWrite, DosShare::kDenyNone, handle), 0);
    DosEnableMappedReads(handle);
    char bytes[810];
    uint32_t got = 0;
    ASSERT_EQ(DosReadAt(handle, 16, bytes, sizeof bytes, got), 0);
    EXPECT_EQ(got, sizeof bytes);
    // The mapping's pages would stay behind when the file catches up.
    EXPECT_EQ(MappedByThisProcess(index), !network) << (network ? "network" : "local");
    DosClose(handle);
  }
}

TEST_F(NetworkFiles, WhatALockMakesTheClientDoChangesNoByte) {
  // At its first read once a lock is held (or when the program asks for it),
  // a small file is given a fallocate of its first byte (through a handle that
  // may write, the reader's too), a large one a read past the page cache:
  // neither may change a byte or the size.
  const std::pair<const char*, size_t> files[] = {{"small.dat", 100},
                                                  {"large.dat", (size_t{1} << 20) + 4099}};
  DosSetFileSystemForTest(DosFileSystemForTest::kFuse);
  for (const auto& [name, size] : files) {
    SCOPED_TRACE(name);
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('A' + i % 23);
    WriteFile(dir / name, bytes);
    DosHandle lock = kNoHandle, reader = kNoHandle;
    ASSERT_EQ(DosOpen(dir / name, DosAccess::kReadWrite, DosShare::kDenyNone, lock), 0);
    ASSERT_EQ(DosOpen(dir / name, DosAccess::kRead, DosShare::kDenyNone, reader), 0);
    char first = 0;
    uint32_t got = 0;
    ASSERT_EQ(DosLockWriter(lock, 1), 0);
    ASSERT_EQ(DosReadAt(lock, 0, &first, 1, got), 0);
    ASSERT_EQ(DosLockAgainstWriters(reader, 0), kDosAccessDenied) << "the writer holds it";
    DosUnlockWriter(lock);
    ASSERT_EQ(DosLockAgainstWriters(reader, 1), 0);
    DosCatchUp({reader, lock});  // side by side, as a program about to use both asks
    ASSERT_EQ(DosReadAt(reader, 0, &first, 1, got), 0);
    EXPECT_EQ(first, 'A');
    DosUnlockAgainstWriters(reader);
    DosClose(reader);
    DosClose(lock);
    EXPECT_EQ(ReadFile(dir / name), bytes);
  }
}

TEST_F(NetworkFiles, WritesThatDoNotReachTheServerFailTheClose) {
  // The sync before the writer lock goes fails (the seam's EIO): the close
  // tells it. On a local disk nothing is synced, and the failure waits for
  // the next call instead.
  const std::string index = dir / "kivo.ndx";
  WriteFile(index, "index");
  for (bool network : {true, false}) {
    SCOPED_TRACE(network ? "network" : "local");
    DosSetFileSystemForTest(network ? DosFileSystemForTest::kNetwork
                                    : DosFileSystemForTest::kAsFound);
    DosHandle handle = kNoHandle;
    ASSERT_EQ(DosOpen(index, DosAccess::kReadWrite, DosShare::kDenyNone, handle), 0);
    ASSERT_EQ(DosLockWriter(handle, 1), 0);
    uint32_t written = 0;
    ASSERT_EQ(DosWriteAt(handle, 0, "INDEX", 5, written), 0);
    DosFailNextHostCall(EIO);
    DosUnlockWriter(handle);
    int64_t size = 0;
    EXPECT_EQ(DosFileSize(handle, size), network ? 0 : kDosGeneralFailure);
    EXPECT_EQ(DosClose(handle), network ? kDosGeneralFailure : 0);
    DosFailHostCalls(0, 0, 0);
  }
}

TEST_F(NetworkFiles, WritesOfManyPiecesChangeOnlyThePieces) {
  // On a network file system pieces that lie close together go in one write,
  // the bytes between written again as the file holds them: the file ends as
  // if each piece had been written alone, whatever their order and distance.
  struct Case {
    const char* what;
    std::vector<uint32_t> offsets;
  };
  const Case cases[] = {
      {"close together, out of order", {9000, 100, 5000, 2000}},
      {"far apart", {100, 60000, 150000}},
      {"one after another", {810, 1620, 0}},
      {"one", {4095}},
  };
  for (DosFileSystemForTest kind :
       {DosFileSystemForTest::kAsFound, DosFileSystemForTest::kNetwork}) {
    DosSetFileSystemForTest(kind);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) +
                   (kind == DosFileSystemForTest::kNetwork ? ", network" : ""));
      std::string expected(200000, '\0');
      for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<char>('a' + i % 26);
      WriteFile(dir / "kivo.ndx", expected);
      std::vector<std::string> bytes;
      bytes.reserve(c.offsets.size());  // the pieces point into them
      std::vector<DosBytes> pieces;
      for (uint32_t offset : c.offsets) {
        bytes.push_back(std::string(810, static_cast<char>('0' + bytes.size())));
        pieces.push_back({offset, bytes.back().data(), 810});
        expected.replace(offset, 810, bytes.back());
      }
      DosHandle handle = kNoHandle;
      ASSERT_EQ(DosOpen(dir / "kivo.ndx", DosAccess::kReadWrite, DosShare::kDenyNone, handle), 0);
      ASSERT_EQ(DosLockWriter(handle, 1), 0);
      EXPECT_EQ(DosWriteAtMany(handle, pieces.data(), pieces.size()), 0);
      EXPECT_EQ(DosClose(handle), 0);
      EXPECT_TRUE(ReadFile(dir / "kivo.ndx") == expected);
    }
  }
}

TEST_F(NetworkFiles, ClosingTheWriterLocksHandleSyncsEveryHandleFirst) {
  // The close of the handle that holds the writer lock lets the lock go: what
  // another handle wrote must reach the server before (the syncs side by side),
  // so the sync that the seam fails is that other handle's, and its close
  // tells it.
  DosSetFileSystemForTest(DosFileSystemForTest::kNetwork);
  WriteFile(dir / "kivo.ndx", "index");
  WriteFile(dir / "kivo.dat", "records");
  DosHandle index = kNoHandle, records = kNoHandle;
  ASSERT_EQ(DosOpen(dir / "kivo.ndx", DosAccess::kReadWrite, DosShare::kDenyNone, index), 0);
  ASSERT_EQ(DosOpen(dir / "kivo.dat", DosAccess::kReadWrite, DosShare::kDenyNone, records), 0);
  ASSERT_EQ(DosLockWriter(index, 1), 0);
  uint32_t written = 0;
  ASSERT_EQ(DosWriteAt(index, 5, "!", 1, written), 0);
  ASSERT_EQ(DosWriteAt(records, 7, "!", 1, written), 0);
  DosFailHostCalls(1, 1, EIO);  // the index's sync asks first, then the records'
  EXPECT_EQ(DosClose(index), 0);
  EXPECT_EQ(DosClose(records), kDosGeneralFailure);
  EXPECT_EQ(ReadFile(dir / "kivo.dat"), "records!");
  DosFailHostCalls(0, 0, 0);
}

}  // namespace
