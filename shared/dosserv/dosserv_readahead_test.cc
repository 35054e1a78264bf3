// Files of a folder listing read ahead by the layer's threads, against what
// the program's own open and read of each would give, in real folders.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "dosserv.h"
#include "testkit.h"

namespace {

using testkit::MakeDirs;
using testkit::ReadFile;
using testkit::TempDir;
using testkit::WriteFile;

constexpr uint64_t kMostBytes = 64 * 1024;

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The listing of the folder's archives, and its prefix as a program asks by.
struct Listed {
  std::string pattern;
  std::string prefix;
  DosFolderListing listing;
};

Listed ListArchives(const std::string& folder) {
  Listed listed;
  listed.prefix = folder + "/";
  listed.pattern = listed.prefix + "*.ZIP";
  std::vector<DosFolderListing> listings;
  DosListFolders({listed.pattern}, listings);
  listed.listing = listings.at(0);
  return listed;
}

// Stops the read-ahead when a test ends, however it ends: its reader must not
// go on reading from listings the test let go.
struct StopReadingAheadAtEnd {
  ~StopReadingAheadAtEnd() { DosStopReadingAhead(); }
};

void StartReadingAhead(const Listed& listed) {
  DosStartReadingAhead({{listed.pattern, listed.prefix, &listed.listing.files}},
                       DosShare::kDenyNone, kMostBytes);
}

bool HasHelpers() { return std::thread::hardware_concurrency() > 1; }

// The error DosOpen gives for name now (0 when it opens).
int16_t OpenError(const std::string& name) {
  DosHandle handle = kNoHandle;
  int16_t error = DosOpen(name, DosAccess::kRead, DosShare::kDenyNone, handle);
  if (error == 0) DosClose(handle);
  return error;
}

// Files of many sizes, empty to just past the bound, in the folder's own
// order; and more of them than the read-ahead holds at once, in bytes too.
TEST(ReadAhead, EachFileIsTakenInTurnWithTheBytesItHolds) {
  if (!HasHelpers()) GTEST_SKIP() << "one processor: nothing is read ahead";
  TempDir dir;
  MakeDirs(dir / "area");
  const std::vector<size_t> sizes = {0, 1, 100, 4096, kMostBytes, kMostBytes + 1, 60000};
  for (int i = 0; i < 210; ++i) {
    size_t size = sizes[static_cast<size_t>(i) % sizes.size()];
    WriteFile(dir / ("area/f" + std::to_string(i) + ".zip"),
              std::string(size, static_cast<char>('a' + i % 26)));
  }
  Listed listed = ListArchives(dir / "area");
  ASSERT_EQ(listed.listing.files.size(), 210u);
  StopReadingAheadAtEnd stop_at_end;
  StartReadingAhead(listed);
  for (const DosFoundFile& file : listed.listing.files) {
    std::string name = listed.prefix + file.name;
    int16_t error = -1;
    std::vector<uint8_t> bytes;
    bool taken = DosTakeReadAhead(name, error, bytes);
    if (static_cast<uint64_t>(file.identity.size) > kMostBytes) {
      EXPECT_FALSE(taken) << name << ": larger than the bound, the program reads it";
      continue;
    }
    ASSERT_TRUE(taken) << name;
    EXPECT_EQ(error, 0) << name;
    EXPECT_EQ(bytes, Bytes(ReadFile(name))) << name;
  }
  int16_t error = 0;
  std::vector<uint8_t> bytes;
  EXPECT_FALSE(DosTakeReadAhead(listed.prefix + listed.listing.files[0].name, error, bytes))
      << "the read-ahead ended with its last file";
}

// A file that went after the listing, one that became a folder, one another
// open denies reading: each is the error DosOpen gives for it.
TEST(ReadAhead, AFileThatCannotBeOpenedGivesTheErrorOfItsOpen) {
  if (!HasHelpers()) GTEST_SKIP() << "one processor: nothing is read ahead";
  TempDir dir;
  MakeDirs(dir / "area");
  for (const char* name : {"a.zip", "gone.zip", "held.zip", "now-dir.zip", "z.zip"}) {
    WriteFile(dir / ("area/" + std::string(name)), name);
  }
  Listed listed = ListArchives(dir / "area");
  ASSERT_EQ(listed.listing.files.size(), 5u);
  StopReadingAheadAtEnd stop_at_end;
  unlink((dir / "area/gone.zip").c_str());
  unlink((dir / "area/now-dir.zip").c_str());
  MakeDirs(dir / "area/now-dir.zip");
  DosHandle held = kNoHandle;
  ASSERT_EQ(DosOpen(dir / "area/held.zip", DosAccess::kRead, DosShare::kDenyRead, held), 0);

  StartReadingAhead(listed);
  for (const DosFoundFile& file : listed.listing.files) {
    std::string name = listed.prefix + file.name;
    int16_t error = -1;
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(DosTakeReadAhead(name, error, bytes)) << name;
    EXPECT_EQ(error, OpenError(name)) << name;
    if (error == 0) {
      EXPECT_EQ(bytes, Bytes(file.name)) << name;
    }
  }
  EXPECT_EQ(OpenError(dir / "area/gone.zip"), kDosFileNotFound);
  EXPECT_EQ(OpenError(dir / "area/held.zip"), kDosAccessDenied);
  EXPECT_EQ(OpenError(dir / "area/now-dir.zip"), kDosAccessDenied);
  DosClose(held);
}

// Asked for a name that is not the next file, the read-ahead gives nothing
// and goes on where it was.
TEST(ReadAhead, ANameOutOfTurnIsTheProgramsToRead) {
  if (!HasHelpers()) GTEST_SKIP() << "one processor: nothing is read ahead";
  TempDir dir;
  MakeDirs(dir / "area");
  for (const char* name : {"one.zip", "two.zip"})
    WriteFile(dir / ("area/" + std::string(name)), name);
  Listed listed = ListArchives(dir / "area");
  ASSERT_EQ(listed.listing.files.size(), 2u);
  StopReadingAheadAtEnd stop_at_end;
  StartReadingAhead(listed);
  int16_t error = 0;
  std::vector<uint8_t> bytes;
  const std::string first = listed.prefix + listed.listing.files[0].name;
  const std::string second = listed.prefix + listed.listing.files[1].name;
  EXPECT_FALSE(DosTakeReadAhead(second, error, bytes));
  EXPECT_FALSE(DosTakeReadAhead(dir / "area/other.zip", error, bytes));
  EXPECT_TRUE(DosTakeReadAhead(first, error, bytes));
  EXPECT_EQ(bytes, Bytes(listed.listing.files[0].name));
  EXPECT_TRUE(DosTakeReadAhead(second, error, bytes));
  EXPECT_EQ(bytes, Bytes(listed.listing.files[1].name));
}

// The files of several folders in one run, while the layer's other threads
// list another folder in the background; stopped half-way, the files left are
// the program's, and the next read-ahead reads again.
TEST(ReadAhead, SeveralFoldersBesideABackgroundListingAndAStop) {
  if (!HasHelpers()) GTEST_SKIP() << "one processor: nothing is read ahead";
  TempDir dir;
  for (const char* folder : {"one", "two", "other"}) {
    MakeDirs(dir / folder);
    for (int i = 0; i < 150; ++i) {
      WriteFile(dir / (std::string(folder) + "/f" + std::to_string(i) + ".zip"),
                std::string(folder) + std::to_string(i));
    }
  }
  Listed one = ListArchives(dir / "one");
  Listed two = ListArchives(dir / "two");
  StopReadingAheadAtEnd stop_at_end;
  auto start = [&] {
    DosStartReadingAhead({{one.pattern, one.prefix, &one.listing.files},
                          {two.pattern, two.prefix, &two.listing.files}},
                         DosShare::kDenyNone, kMostBytes);
  };
  auto take_all = [](const Listed& listed, size_t most) {
    size_t taken = 0;
    for (const DosFoundFile& file : listed.listing.files) {
      if (taken == most) break;
      std::string name = listed.prefix + file.name;
      int16_t error = -1;
      std::vector<uint8_t> bytes;
      EXPECT_TRUE(DosTakeReadAhead(name, error, bytes)) << name;
      EXPECT_EQ(error, 0) << name;
      EXPECT_EQ(bytes, Bytes(ReadFile(name))) << name;
      ++taken;
    }
  };
  start();
  DosStartListingFolders({dir / "other/*.ZIP"});
  take_all(one, SIZE_MAX);
  take_all(two, SIZE_MAX);
  std::vector<DosFolderListing> listings;
  DosFinishListingFolders(listings);
  ASSERT_EQ(listings.size(), 1u);
  EXPECT_EQ(listings[0].files.size(), 150u);

  start();
  take_all(one, 3);
  DosStopReadingAhead();
  int16_t error = 0;
  std::vector<uint8_t> bytes;
  EXPECT_FALSE(DosTakeReadAhead(one.prefix + one.listing.files[3].name, error, bytes));
  start();
  take_all(one, SIZE_MAX);
}

}  // namespace
