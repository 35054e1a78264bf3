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

// The directory is read as the search goes, entry by entry, so that a folder of
// ten thousand archives costs no more memory than a folder of ten.
struct Search {
  std::string directory;   // host directory with its trailing "/", or empty
  std::string translated;  // the pattern's directory as translated, with its "/"
  std::string wildcard;    // the pattern's last component
  DIR* dir = nullptr;      // open while the search goes on
  std::string found_name;
  uint16_t found_date = 0;  // DOS date word
  DosFileIdentity found_identity;
};

Search search;

void EndSearch() {
  if (search.dir != nullptr) closedir(search.dir);
  search.dir = nullptr;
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
uint16_t DosDateOf(time_t when) {
  struct tm local;
  if (localtime_r(&when, &local) == nullptr) return 1 << 5 | 1;
  int year = local.tm_year + 1900;
  if (year < 1980) return 1 << 5 | 1;  // 1 January 1980
  if (year > 2107) return static_cast<uint16_t>(127 << 9 | 12 << 5 | 31);
  return static_cast<uint16_t>((year - 1980) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday);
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

int16_t FindFirst(const std::string& pattern, int16_t /*attribute_mask*/) {
  EndSearch();
  search = Search{};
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

int16_t FindNext() {
  if (int injected = InjectedHostError()) return MapHostError(injected, search.directory);
  while (search.dir != nullptr) {
    dirent* entry = readdir(search.dir);
    if (entry == nullptr) break;
    std::string name = entry->d_name;
    if (name[0] == '.' || !WildcardMatch(search.wildcard, name)) continue;
    // stat, not lstat: a link to a file counts as that file. Through the
    // folder's own descriptor: no walk of its path for every entry.
    struct stat info;
    if (fstatat(dirfd(search.dir), name.c_str(), &info, 0) != 0 || !S_ISREG(info.st_mode)) {
      continue;
    }
    search.found_name = name;
    search.found_date = DosDateOf(info.st_mtime);
    search.found_identity = IdentityOf(info);
    return 0;
  }
  EndSearch();
  return kDosNoMoreFiles;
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

void FoundDate(int16_t& month, int16_t& day, int16_t& year) {
  day = static_cast<int16_t>(search.found_date & 31);
  month = static_cast<int16_t>(search.found_date >> 5 & 15);
  year = static_cast<int16_t>(1980 + (search.found_date >> 9));
}
