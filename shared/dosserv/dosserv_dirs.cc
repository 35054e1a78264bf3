// File existence, deletion, directories and the wildcard search of the DOS
// services layer.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "dosserv.h"
#include "dosserv_host.h"

using dosserv::InjectedHostError;
using dosserv::MapHostError;

int16_t FileExists(const std::string& name) {
  if (name.empty() || name.find_first_of("*?") != std::string::npos) return kDosNo;
  int16_t major = 0, minor = 0;
  DosVersion(major, minor);
  DosShare share = major >= 3 ? DosShare::kDenyNone : DosShare::kCompat;
  // O_NONBLOCK: a named pipe must not hang the question.
  int fd = kNoHandle;
  if (dosserv::OpenHostFile(HostName(name), DosAccess::kRead, share, O_NONBLOCK, fd) != 0) {
    return kDosNo;
  }
  DosClose(fd);
  return kDosYes;
}

int16_t DirectoryExists(const std::string& name) {
  if (name.empty()) return kDosNo;
  struct stat info;
  return stat(HostName(name).c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? kDosYes : kDosNo;
}

int16_t KillFile(const std::string& name) {
  if (name.empty()) return kDosPathNotFound;
  std::string host_name = HostName(name);
  if (int injected = InjectedHostError()) return MapHostError(injected, host_name);
  struct stat info;
  if (lstat(host_name.c_str(), &info) != 0) return MapHostError(errno, host_name);
  // A directory is no file, and a file without its owner's write bit is
  // read-only, as the DOS attribute is: DOS refuses to delete either.
  if (S_ISDIR(info.st_mode)) return kDosAccessDenied;
  if (!S_ISLNK(info.st_mode) && (info.st_mode & S_IWUSR) == 0) return kDosAccessDenied;
  if (unlink(host_name.c_str()) != 0) return MapHostError(errno, host_name);
  return 0;
}

int16_t MakeDir(const std::string& name) {
  if (name.empty()) return kDosPathNotFound;
  std::string host_name = HostName(name);
  if (int injected = InjectedHostError()) return MapHostError(injected, host_name);
  dosserv::ForgetUnmatchedName();
  if (mkdir(host_name.c_str(), 0777) != 0) return MapHostError(errno, host_name);
  return 0;
}

int16_t RemoveDir(const std::string& name) {
  if (name.empty()) return kDosPathNotFound;
  std::string host_name = HostName(name);
  if (int injected = InjectedHostError()) return MapHostError(injected, host_name);
  // Linux would remove the directory a process stands in; DOS refuses.
  struct stat target, current;
  if (stat(host_name.c_str(), &target) == 0 && stat(".", &current) == 0 &&
      target.st_dev == current.st_dev && target.st_ino == current.st_ino) {
    return kDosCurrentDirectory;
  }
  if (rmdir(host_name.c_str()) != 0) {
    int error = errno;
    // A directory that is not there is a path not found, as DOS reports it.
    if (error == ENOENT) return kDosPathNotFound;
    if (error == EINVAL) return kDosAccessDenied;
    return MapHostError(error, host_name);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The wildcard search: one at a time, names taken in the directory's order.

namespace {

// The directory is read as the search goes, a batch of names at a time, so
// that a folder of ten thousand archives costs no more memory than a folder
// of a few hundred; the names of a batch are looked at all at once.
constexpr size_t kSearchBatch = 512;

struct Search {
  std::string directory;           // host directory with its trailing "/", or empty
  std::string translated;          // the pattern's directory as translated, with its "/"
  std::string wildcard;            // the pattern's last component
  DIR* dir = nullptr;              // open while the search goes on
  bool names_only = false;         // FindFirstNames: no status of regular files
  std::vector<std::string> batch;  // the matching names read, not yet returned
  std::vector<dosserv::NameStatus> statuses;
  std::vector<bool> unasked;  // a regular file of FindFirstNames: no status asked
  size_t next = 0;            // the next of the batch
  std::string found_name;
  uint16_t found_date = 0;  // DOS date word
  DosFileIdentity found_identity;
};

Search search;

void EndSearch() {
  if (search.dir != nullptr) closedir(search.dir);
  search.dir = nullptr;
  search.batch.clear();
  search.unasked.clear();
  search.next = 0;
}

char FoldCase(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// "*" any run of characters, "?" exactly one, everything else ignoring case.
bool WildcardMatch(const std::string& pattern, const std::string& name) {
  size_t p = 0, n = 0;
  size_t star = std::string::npos, star_n = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || FoldCase(pattern[p]) == FoldCase(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_n = n;
    } else if (star != std::string::npos) {
      p = star + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// The DOS date word of a local time, clamped to the years DOS can hold.
uint16_t DosDateOfLocal(const struct tm& local) {
  int year = local.tm_year + 1900;
  if (year < 1980) return 1 << 5 | 1;  // 1 January 1980
  if (year > 2107) return static_cast<uint16_t>(127 << 9 | 12 << 5 | 31);
  return static_cast<uint16_t>((year - 1980) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday);
}

uint16_t DosDateOf(time_t when) {
  struct tm local;
  if (localtime_r(&when, &local) == nullptr) return 1 << 5 | 1;
  return DosDateOfLocal(local);
}

DosFileIdentity IdentityOf(const struct stat& info) {
  DosFileIdentity identity;
  identity.size = static_cast<int64_t>(info.st_size);
  identity.modified_ns =
      static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  identity.number = static_cast<uint64_t>(info.st_ino);
  identity.device = static_cast<uint64_t>(info.st_dev);
  return identity;
}

}  // namespace

namespace {

int16_t StartSearch(const std::string& pattern, bool names_only) {
  EndSearch();
  search = Search{};
  search.names_only = names_only;
  std::string translated = dosserv::TranslateName(pattern);
  if (translated.empty()) return kDosPathNotFound;
  size_t slash = translated.rfind('/');
  search.wildcard = slash == std::string::npos ? translated : translated.substr(slash + 1);
  if (slash != std::string::npos) {
    search.translated = translated.substr(0, slash + 1);
    search.directory = dosserv::ResolveHostName(search.translated);
  }
  if (int injected = InjectedHostError()) return MapHostError(injected, search.directory);
  search.dir = opendir(search.directory.empty() ? "." : search.directory.c_str());
  if (search.dir == nullptr) {
    int error = errno;
    if (error == ENOENT || error == ENOTDIR) return kDosPathNotFound;
    return MapHostError(error, "");
  }
  int fd = dirfd(search.dir);
  if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);  // the extraction tool must not inherit it
  return FindNext();
}

}  // namespace

int16_t FindFirst(const std::string& pattern, int16_t /*attribute_mask*/) {
  return StartSearch(pattern, false);
}

int16_t FindFirstNames(const std::string& pattern) { return StartSearch(pattern, true); }

namespace {

// The next batch of matching names and their status; false at the end. A
// search for names asks no status of what the folder marks a regular file.
bool ReadSearchBatch() {
  search.batch.clear();
  search.unasked.clear();
  search.next = 0;
  while (search.batch.size() < kSearchBatch) {
    dirent* entry = readdir(search.dir);
    if (entry == nullptr) break;
    if (entry->d_name[0] == '.' || !WildcardMatch(search.wildcard, entry->d_name)) continue;
    search.batch.emplace_back(entry->d_name);
    search.unasked.push_back(search.names_only && entry->d_type == DT_REG);
  }
  if (search.batch.empty()) return false;
  // Through the folder's own descriptor: no walk of its path for every entry.
  if (!search.names_only) {
    dosserv::StatNamesIn(dirfd(search.dir), search.batch, search.statuses);
    return true;
  }
  std::vector<std::string> asked_names;
  std::vector<size_t> asked;
  for (size_t i = 0; i < search.batch.size(); ++i) {
    if (search.unasked[i]) continue;
    asked_names.push_back(search.batch[i]);
    asked.push_back(i);
  }
  std::vector<dosserv::NameStatus> got;
  dosserv::StatNamesIn(dirfd(search.dir), asked_names, got);
  search.statuses.assign(search.batch.size(), dosserv::NameStatus{});
  for (size_t k = 0; k < asked.size(); ++k) search.statuses[asked[k]] = got[k];
  return true;
}

}  // namespace

int16_t FindNext() {
  if (int injected = InjectedHostError()) return MapHostError(injected, search.directory);
  while (search.dir != nullptr) {
    if (search.next == search.batch.size() && !ReadSearchBatch()) break;
    size_t i = search.next++;
    if (search.unasked[i]) {
      search.found_name = std::move(search.batch[i]);
      search.found_date = 0;
      search.found_identity = DosFileIdentity{};
      return 0;
    }
    const dosserv::NameStatus& status = search.statuses[i];
    if (!status.ok || !S_ISREG(status.info.st_mode)) continue;
    search.found_name = std::move(search.batch[i]);
    search.found_date = DosDateOf(status.info.st_mtime);
    search.found_identity = IdentityOf(status.info);
    return 0;
  }
  EndSearch();
  return kDosNoMoreFiles;
}

namespace {

// Where a pattern searches: its host directory (with its trailing "/", or
// empty for the current one) and its last component.
struct SearchPlace {
  std::string translated;
  std::string directory;
  std::string wildcard;
  bool named = false;  // the pattern names something
};

SearchPlace PlaceOf(const std::string& pattern) {
  SearchPlace place;
  std::string translated = dosserv::TranslateName(pattern);
  if (translated.empty()) return place;
  place.named = true;
  size_t slash = translated.rfind('/');
  place.wildcard = slash == std::string::npos ? translated : translated.substr(slash + 1);
  if (slash != std::string::npos) {
    place.translated = translated.substr(0, slash + 1);
    place.directory = dosserv::ResolveHostName(place.translated);
  }
  return place;
}

}  // namespace

namespace dosserv {

std::string SearchDirectoryOf(const std::string& pattern) { return PlaceOf(pattern).directory; }

}  // namespace dosserv

namespace {

// The DOS dates of modification times. Where the local time stands a whole
// number of quarter hours from UTC (every time zone of today), the local date
// is the same throughout each quarter hour of UTC, and time zones change at
// the turn of a quarter hour: a run of files made about the same time costs
// one conversion.
class DateCache {
 public:
  uint16_t DateOf(int64_t modified_ns) {
    constexpr int64_t kQuarter = 900;
    int64_t seconds = FloorDivide(modified_ns, 1000000000);
    int64_t quarter = FloorDivide(seconds, kQuarter);
    if (known_ && quarter == quarter_) return date_;
    time_t when = static_cast<time_t>(seconds);
    struct tm local;
    if (localtime_r(&when, &local) == nullptr) return 1 << 5 | 1;
    date_ = DosDateOfLocal(local);
    int64_t into_quarter = (local.tm_min * 60 + local.tm_sec) % kQuarter;
    known_ = into_quarter == seconds - quarter * kQuarter;  // else a zone of odd minutes
    quarter_ = quarter;
    return date_;
  }

 private:
  static int64_t FloorDivide(int64_t value, int64_t by) {
    return value / by - (value % by < 0 ? 1 : 0);
  }

  bool known_ = false;
  int64_t quarter_ = 0;
  uint16_t date_ = 0;
};

// Reads one folder whole: 0 or the errno that stopped it. Runs beside other
// folders' readings: it notes nothing of its own.
int ReadFolder(const SearchPlace& place, std::vector<DosFoundFile>& files) {
  DIR* dir = opendir(place.directory.empty() ? "." : place.directory.c_str());
  if (dir == nullptr) return errno;
  std::vector<std::string> names;
  for (dirent* entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
    if (entry->d_name[0] == '.' || !WildcardMatch(place.wildcard, entry->d_name)) continue;
    names.emplace_back(entry->d_name);
  }
  for (std::string& name : names) {
    struct stat info;
    if (fstatat(dirfd(dir), name.c_str(), &info, 0) != 0 || !S_ISREG(info.st_mode)) continue;
    files.push_back(DosFoundFile{std::move(name), 0, IdentityOf(info)});  // dated afterwards
  }
  closedir(dir);
  return 0;
}

}  // namespace

namespace {

// The listing begun by DosStartListingFolders: its folders are read in the
// background, into listings, by the layer's threads.
struct Listing {
  std::vector<SearchPlace> places;
  std::vector<int> errors;
  std::vector<DosFolderListing> listings;
  bool begun = false;
};

Listing& listing = *new Listing;  // never destroyed: the threads may still use it at the end

}  // namespace

void DosStartListingFolders(const std::vector<std::string>& patterns) {
  dosserv::FinishShared();
  listing.places.clear();
  listing.errors.assign(patterns.size(), 0);
  listing.listings.assign(patterns.size(), DosFolderListing{});
  for (size_t i = 0; i < patterns.size(); ++i) {
    listing.places.push_back(PlaceOf(patterns[i]));
    listing.errors[i] = listing.places[i].named ? InjectedHostError() : ENOENT;
  }
  listing.begun = true;
  dosserv::StartShared(patterns.size(), [](size_t i) {
    if (listing.errors[i] == 0) {
      listing.errors[i] = ReadFolder(listing.places[i], listing.listings[i].files);
    }
  });
}

void DosFinishListingFolders(std::vector<DosFolderListing>& listings) {
  listings.clear();
  if (!listing.begun) return;
  dosserv::FinishShared();
  listing.begun = false;
  // The local time is the C library's to give, under a lock of its own: the
  // dates are had here, one thread, most of them from the one before.
  DateCache dates;
  for (DosFolderListing& folder : listing.listings) {
    for (DosFoundFile& file : folder.files) file.date = dates.DateOf(file.identity.modified_ns);
  }
  for (size_t i = 0; i < listing.listings.size(); ++i) {
    int error = listing.errors[i];
    DosFolderListing& folder = listing.listings[i];
    if (error == ENOENT || error == ENOTDIR) {
      folder.error = kDosPathNotFound;
    } else if (error != 0) {
      folder.error = MapHostError(error, listing.places[i].directory);
    }
    if (folder.error != 0) folder.files.clear();
  }
  listings.swap(listing.listings);
  listing.listings.clear();
}

void DosListFolders(const std::vector<std::string>& patterns,
                    std::vector<DosFolderListing>& listings) {
  DosStartListingFolders(patterns);
  DosFinishListingFolders(listings);
}

namespace dosserv {

bool FoundFileHostName(const std::string& translated_name, std::string& host_name) {
  const std::string& name = search.found_name;
  if (search.dir == nullptr || name.empty()) return false;
  if (translated_name.size() != search.translated.size() + name.size() ||
      translated_name.compare(0, search.translated.size(), search.translated) != 0 ||
      translated_name.compare(search.translated.size(), name.size(), name) != 0) {
    return false;
  }
  host_name = search.directory + name;
  return true;
}

}  // namespace dosserv

void FoundName(std::string& name, int16_t& length) {
  name = search.found_name;
  length = static_cast<int16_t>(std::min<size_t>(name.size(), INT16_MAX));
}

void FoundIdentity(DosFileIdentity& identity) { identity = search.found_identity; }

int16_t IdentifyFound(DosFileIdentity& identity) {
  if (search.dir == nullptr || search.found_name.empty()) return kDosNoMoreFiles;
  std::string host_name = search.directory + search.found_name;
  if (int injected = InjectedHostError()) return MapHostError(injected, host_name);
  struct stat info;
  if (fstatat(dirfd(search.dir), search.found_name.c_str(), &info, 0) != 0) {
    return MapHostError(errno, host_name);
  }
  if (!S_ISREG(info.st_mode)) return kDosAccessDenied;
  identity = IdentityOf(info);
  return 0;
}

int16_t DosOpenFound(DosShare share, DosHandle& handle, int64_t& size) {
  handle = kNoHandle;
  if (search.dir == nullptr || search.found_name.empty()) return kDosNoMoreFiles;
  struct stat info;
  int16_t error =
      dosserv::OpenHostFileIn(dirfd(search.dir), search.found_name,
                              search.directory + search.found_name, share, handle, info);
  if (error == 0) size = static_cast<int64_t>(info.st_size);
  return error;
}

int16_t DosIdentify(const std::string& name, DosFileIdentity& identity) {
  if (name.empty()) return kDosPathNotFound;
  if (int injected = InjectedHostError()) return MapHostError(injected, name);
  std::string host_name = HostName(name);
  if (int16_t missing = dosserv::KnownMissing(host_name)) return missing;
  struct stat info;
  if (stat(host_name.c_str(), &info) != 0) return MapHostError(errno, host_name);
  identity = IdentityOf(info);
  return 0;
}

void UnpackDosDate(uint16_t date, int16_t& month, int16_t& day, int16_t& year) {
  day = static_cast<int16_t>(date & 31);
  month = static_cast<int16_t>(date >> 5 & 15);
  year = static_cast<int16_t>(1980 + (date >> 9));
}

void FoundDate(int16_t& month, int16_t& day, int16_t& year) {
  UnpackDosDate(search.found_date, month, day, year);
}
