// The temporary directory of nested archives, KIVO.TMP in the current folder.
// The folder may be writable by callers, and a run may have been cut short: the
// directory is used only when it is a real directory that this run can have to
// itself, and the work inside it goes by its descriptor, so that a link swapped
// in meanwhile can redirect neither the tool's writes nor the deletes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "dosserv_host.h"
#include "dosserv_safe.h"

namespace {

constexpr mode_t kDirectoryMode = 0700;

bool IsDotEntry(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Deletes what an earlier run left in the directory (files, links, empty
// folders; a link is removed, never followed). Yes when it is empty then.
bool EmptyDirectory(int fd) {
  int listing_fd = dup(fd);
  if (listing_fd < 0) return false;
  DIR* listing = fdopendir(listing_fd);
  if (listing == nullptr) {
    close(listing_fd);
    return false;
  }
  bool empty = true;
  while (dirent* entry = readdir(listing)) {
    if (IsDotEntry(entry->d_name)) continue;
    if (unlinkat(fd, entry->d_name, 0) == 0) continue;
    if (errno == EISDIR && unlinkat(fd, entry->d_name, AT_REMOVEDIR) == 0) continue;
    empty = false;
  }
  closedir(listing);
  return empty;
}

// Opens host_name as a real directory of this run's own: not a link, not held
// by another running program (an exclusive lock on it, kept until the close),
// and empty once an earlier run's files are gone. -1 when it is not fit.
int ClaimDirectory(const std::string& host_name) {
  int fd = open(host_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !EmptyDirectory(fd)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Yes when host_name still names the directory open on fd.
bool NamesDirectory(const std::string& host_name, int fd) {
  struct stat named, held;
  return fstatat(AT_FDCWD, host_name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         fstat(fd, &held) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

// A directory of this run's own beside the shared name, held by an exclusive
// lock for as long as the run uses it.
int16_t MakePrivateDirectory(const std::string& host_name, DosWorkDirectory& directory) {
  std::string pattern = host_name + ".XXXXXX";
  dosserv::ForgetUnmatchedName();
  if (mkdtemp(pattern.data()) == nullptr) return dosserv::MapHostError(errno, host_name);
  int fd = open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int16_t error = dosserv::MapHostError(errno, pattern);
    if (fd >= 0) close(fd);
    rmdir(pattern.c_str());
    return error;
  }
  directory = {fd, pattern, true};
  return 0;
}

// A private directory is left behind when its run is killed, with whatever
// the tool had written (up to its bound). Once its lock is free and it is a
// little older than a run just making one, it is nobody's: it is removed.
constexpr time_t kLeftBehindSeconds = 60;

bool IsPrivateName(const std::string& entry, const std::string& base) {
  return entry.size() == base.size() + 7 && entry.compare(0, base.size() + 1, base + ".") == 0;
}

void RemoveLeftBehind(int folder_fd, const char* entry) {
  int fd = openat(folder_fd, entry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat info;
  bool old = fstat(fd, &info) == 0 && info.st_mtime + kLeftBehindSeconds < time(nullptr);
  if (old && flock(fd, LOCK_EX | LOCK_NB) == 0 && EmptyDirectory(fd)) {
    unlinkat(folder_fd, entry, AT_REMOVEDIR);
  }
  close(fd);  // the lock goes with it
}

// Looks once per run through the folder of the shared name for private
// directories whose runs are gone.
void RemoveLeftBehindOnce(const std::string& host_name) {
  static bool done = false;
  if (done) return;
  done = true;
  size_t slash = host_name.rfind('/');
  std::string folder = slash == std::string::npos ? "." : host_name.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? host_name : host_name.substr(slash + 1);
  int folder_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) return;
  int listing_fd = dup(folder_fd);
  DIR* listing = listing_fd >= 0 ? fdopendir(listing_fd) : nullptr;
  if (listing == nullptr && listing_fd >= 0) close(listing_fd);
  while (listing != nullptr) {
    dirent* entry = readdir(listing);
    if (entry == nullptr) break;
    if (IsPrivateName(entry->d_name, base)) RemoveLeftBehind(folder_fd, entry->d_name);
  }
  if (listing != nullptr) closedir(listing);
  close(folder_fd);
}

}  // namespace

int16_t DosOpenWorkDirectory(const std::string& name, DosWorkDirectory& directory) {
  directory = DosWorkDirectory{};
  if (name.empty()) return kDosPathNotFound;
  std::string host_name = HostName(name);
  if (int injected = dosserv::InjectedHostError()) {
    return dosserv::MapHostError(injected, host_name);
  }
  RemoveLeftBehindOnce(host_name);
  int fd = -1;
  struct stat info;
  if (lstat(host_name.c_str(), &info) != 0) {
    dosserv::ForgetUnmatchedName();
    if (mkdir(host_name.c_str(), kDirectoryMode) == 0) fd = ClaimDirectory(host_name);
  } else if (S_ISDIR(info.st_mode)) {
    fd = ClaimDirectory(host_name);
  }
  if (fd >= 0) {
    directory = {fd, host_name, false};
    return 0;
  }
  return MakePrivateDirectory(host_name, directory);
}

std::string DosWorkDirectoryFile(const DosWorkDirectory& directory, const std::string& file) {
  return "/proc/self/fd/" + std::to_string(directory.fd) + "/" + file;
}

bool DosWorkDirectoryHasFile(const DosWorkDirectory& directory, const std::string& file) {
  struct stat info;
  return directory.fd >= 0 &&
         fstatat(directory.fd, file.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(info.st_mode);
}

int16_t DosWorkDirectoryKill(const DosWorkDirectory& directory, const std::string& file) {
  if (directory.fd < 0) return kDosPathNotFound;
  if (int injected = dosserv::InjectedHostError()) {
    return dosserv::MapHostError(injected, file);
  }
  if (unlinkat(directory.fd, file.c_str(), 0) != 0) return dosserv::MapHostError(errno, file);
  return 0;
}

int16_t DosCloseWorkDirectory(DosWorkDirectory& directory) {
  if (directory.fd < 0) return kDosPathNotFound;
  int16_t error = 0;
  if (int injected = dosserv::InjectedHostError()) {
    error = dosserv::MapHostError(injected, directory.host_name);
  } else if (!NamesDirectory(directory.host_name, directory.fd)) {
    error = kDosAccessDenied;  // another directory stands there now: not this run's to remove
  } else if (unlinkat(AT_FDCWD, directory.host_name.c_str(), AT_REMOVEDIR) != 0) {
    error = errno == ENOENT ? kDosPathNotFound : kDosAccessDenied;
  }
  close(directory.fd);  // the lock goes with it
  directory = DosWorkDirectory{};
  return error;
}
