// The folder search read in batches, and the listing of several folders at
// once, against what a plain walk of the folder gives, in real folders.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "dosserv.h"
#include "testkit.h"

namespace {

using testkit::MakeDirs;
using testkit::TempDir;
using testkit::WriteFile;

// What FindFirst and FindNext give for pattern, in their order.
DosFolderListing Searched(const std::string& pattern) {
  DosFolderListing listing;
  int16_t error = FindFirst(pattern, 0);
  for (; error == 0; error = FindNext()) {
    DosFoundFile file;
    int16_t length = 0, month = 0, day = 0, year = 0;
    FoundName(file.name, length);
    FoundDate(month, day, year);
    file.date = static_cast<uint16_t>((year - 1980) << 9 | month << 5 | day);
    FoundIdentity(file.identity);
    listing.files.push_back(file);
  }
  listing.error = error == kDosNoMoreFiles ? 0 : error;
  return listing;
}

void ExpectSame(const DosFolderListing& listed, const DosFolderListing& searched,
                const std::string& what) {
  EXPECT_EQ(listed.error, searched.error) << what;
  ASSERT_EQ(listed.files.size(), searched.files.size()) << what;
  for (size_t i = 0; i < listed.files.size(); ++i) {
    const DosFoundFile& a = listed.files[i];
    const DosFoundFile& b = searched.files[i];
    EXPECT_EQ(a.name, b.name) << what;
    EXPECT_EQ(a.date, b.date) << what << " " << a.name;
    EXPECT_EQ(a.identity.size, b.identity.size) << what << " " << a.name;
    EXPECT_EQ(a.identity.modified_ns, b.identity.modified_ns) << what << " " << a.name;
    EXPECT_EQ(a.identity.number, b.identity.number) << what << " " << a.name;
    EXPECT_EQ(a.identity.device, b.identity.device) << what << " " << a.name;
  }
}

// The matching names of a folder in the order readdir gives them.
std::vector<std::string> WalkedZipNames(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  for (dirent* entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".zip") == 0) names.push_back(name);
  }
  closedir(dir);
  return names;
}

void MakeMixedFolder(const std::string& folder) {
  MakeDirs(folder);
  for (const char* name : {"a.zip", "B.ZIP", "my.old.zip", "notes.txt", ".hidden.zip", "a.zipx"}) {
    WriteFile(folder + "/" + name, name);
  }
  MakeDirs(folder + "/x.zip");
  symlink((folder + "/a.zip").c_str(), (folder + "/link.zip").c_str());
  symlink((folder + "/none").c_str(), (folder + "/dangling.zip").c_str());
}

void MakeLargeFolder(const std::string& folder, int files) {
  MakeDirs(folder);
  for (int i = 0; i < files; ++i) WriteFile(folder + "/f" + std::to_string(i) + ".zip", "z");
}

TEST(FolderSearch, ALargeFolderIsSearchedWholeInItsOwnOrder) {
  TempDir dir;
  MakeLargeFolder(dir / "big", 1300);  // more than one batch of names
  std::vector<std::string> found;
  for (const DosFoundFile& file : Searched(dir / "big/*.ZIP").files) found.push_back(file.name);
  EXPECT_EQ(found, WalkedZipNames(dir / "big"));
  // The search for names alone meets the same names, also past a batch.
  std::vector<std::string> names;
  for (int16_t error = FindFirstNames(dir / "big/*.ZIP"); error == 0; error = FindNext()) {
    std::string name;
    int16_t length = 0;
    FoundName(name, length);
    names.push_back(name);
  }
  EXPECT_EQ(names, found);
}

TEST(FolderListing, HoldsWhatTheSearchFindsForEachPattern) {
  TempDir dir;
  MakeMixedFolder(dir / "Mixed");
  MakeLargeFolder(dir / "large", 700);
  MakeDirs(dir / "empty");
  const std::vector<std::string> patterns = {dir / "MIXED/*.ZIP",
                                             dir / "large/*.zip",
                                             dir / "large/F1?.ZIP",
                                             dir / "empty/*.ZIP",
                                             dir / "missing/*.ZIP",
                                             dir / "Mixed/MY*.ZIP",
                                             ""};
  std::vector<DosFolderListing> listings;
  DosListFolders(patterns, listings);
  ASSERT_EQ(listings.size(), patterns.size());
  for (size_t i = 0; i < patterns.size(); ++i) {
    ExpectSame(listings[i], Searched(patterns[i]), "pattern " + patterns[i]);
  }
  EXPECT_EQ(listings[4].error, kDosPathNotFound);
  EXPECT_EQ(listings[6].error, kDosPathNotFound);
  EXPECT_EQ(listings[1].files.size(), 700u);
}

// A listing begun in the background gives what one made at once gives, also
// when the program searches a large folder meanwhile (whose names the
// layer's threads, busy with the listing, cannot share).
TEST(FolderListing, ABackgroundListingIsTheSameAsOneMadeAtOnce) {
  TempDir dir;
  MakeMixedFolder(dir / "mixed");
  MakeLargeFolder(dir / "large", 900);
  MakeLargeFolder(dir / "other", 700);
  const std::vector<std::string> patterns = {dir / "mixed/*.ZIP", dir / "large/*.ZIP",
                                             dir / "missing/*.ZIP"};
  std::vector<DosFolderListing> at_once, later;
  DosListFolders(patterns, at_once);
  DosStartListingFolders(patterns);
  std::vector<std::string> found;
  for (const DosFoundFile& file : Searched(dir / "other/*.ZIP").files) found.push_back(file.name);
  EXPECT_EQ(found, WalkedZipNames(dir / "other"));
  DosFinishListingFolders(later);
  ASSERT_EQ(later.size(), at_once.size());
  for (size_t i = 0; i < later.size(); ++i) ExpectSame(later[i], at_once[i], patterns[i]);
  DosFinishListingFolders(later);
  EXPECT_TRUE(later.empty()) << "a listing is finished once";
}

// A folder that cannot be read is said so, and stops no other folder.
TEST(FolderListing, AFolderThatCannotBeReadIsSaidSoAlone) {
  TempDir dir;
  MakeLargeFolder(dir / "one", 3);
  MakeLargeFolder(dir / "two", 4);
  DosFailNextHostCall(EACCES);
  std::vector<DosFolderListing> listings;
  DosListFolders({dir / "one/*.ZIP", dir / "two/*.ZIP"}, listings);
  EXPECT_EQ(listings[0].error, kDosAccessDenied);
  EXPECT_TRUE(listings[0].files.empty());
  EXPECT_EQ(listings[1].error, 0);
  EXPECT_EQ(listings[1].files.size(), 4u);
}

void SetTime(const std::string& name, time_t when) {
  struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
}

// The start of a local day, in the time zone set now.
time_t LocalMidnight(int year, int month, int day) {
  struct tm local = {};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_isdst = -1;
  return mktime(&local);
}

// The listing dates its files a quarter hour of UTC at a time; in every kind
// of time zone (whole hours, half and quarter hours, odd minutes and seconds,
// summer time) each file has the date the search gives it: files a second
// before and after local midnight, and files every 7 minutes 13 seconds over
// days when summer time began in America and in Europe.
TEST(FolderListing, DatesAreTheSearchsInEveryTimeZone) {
  TempDir dir;
  MakeDirs(dir / "midnight");
  MakeDirs(dir / "days");
  const int kAtMidnight = 64;
  for (int i = 0; i < kAtMidnight; ++i)
    WriteFile(dir / ("midnight/m" + std::to_string(i) + ".zip"), "m");
  int made = 0;
  for (time_t start : {time_t{1709942400}, time_t{1711756800}}) {
    for (time_t when = start; when < start + 3 * 86400; when += 433, ++made) {
      std::string name = dir / ("days/d" + std::to_string(made) + ".zip");
      WriteFile(name, "d");
      SetTime(name, when);
    }
  }
  const char* before = getenv("TZ");
  const std::string kept = before != nullptr ? before : "";
  for (const char* zone :
       {"UTC0", "IST-5:30", "NPT-5:45", "CHAST-12:45CHADT,M9.5.0/2:45,M4.1.0/3:45", "ODD-0:07:30",
        "LMT+0:19:32", "EST5EDT,M3.2.0,M11.1.0", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
    setenv("TZ", zone, 1);
    tzset();
    time_t midnight = LocalMidnight(2024, 3, 15);
    for (int i = 0; i < kAtMidnight; ++i) {
      SetTime(dir / ("midnight/m" + std::to_string(i) + ".zip"), midnight + (i % 2 ? 1 : -1));
    }
    std::vector<DosFolderListing> listings;
    DosListFolders({dir / "midnight/*.ZIP", dir / "days/*.ZIP"}, listings);
    ExpectSame(listings[0], Searched(dir / "midnight/*.ZIP"), zone);
    ExpectSame(listings[1], Searched(dir / "days/*.ZIP"), zone);
  }
  if (before != nullptr) {
    setenv("TZ", kept.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
