// The run's work folder and the upload put into it under a fixed plain name:
// the tester is never handed the caller's name, which its DOS rules would read
// otherwise (upper-cased and matched ignoring case, "\" as "/", "*" and "?"
// refused), so it examines exactly the file the host named. The adapter reads
// the same work copy with the same ZIP module.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "host.h"

const char kWorkName[] = "UPLOAD.ZIP";
const char kKeptPrefix[] = "kivo-host-kept.";

std::string ProcName(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

namespace {

const char kWorkPrefix[] = "kivo-host.";

// A work folder younger than this may belong to a run that has made it but
// not yet locked it.
constexpr time_t kStartingSeconds = 5;

// The run's own work folder, locked while the run lives: the lock goes with
// the process, however it ends.
int work_lock = -1;

// Removes each work folder in parent whose run is gone: one of this user's,
// no younger than kStartingSeconds, whose lock can be taken.
void RemoveDeadWorkFolders(const std::string& parent) {
  DIR* dir = opendir(parent.c_str());
  if (dir == nullptr) return;
  const time_t now = time(nullptr);
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind(kWorkPrefix, 0) != 0) continue;
    struct stat info;
    if (fstatat(dirfd(dir), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(info.st_mode) || info.st_uid != geteuid() ||
        now - info.st_mtime < kStartingSeconds) {
      continue;
    }
    int fd = openat(dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code ignored;
      std::filesystem::remove_all(parent + "/" + name, ignored);
    }
    close(fd);
  }
  closedir(dir);
}

}  // namespace

bool MakeWorkFolder(const Options& options, std::string& folder, std::string& error) {
  RemoveDeadWorkFolders(options.work_parent);
  std::string pattern = options.work_parent + "/" + kWorkPrefix + "XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    error = "cannot make a work folder in " + options.work_parent + ": " + strerror(errno);
    return false;
  }
  folder = pattern;
  work_lock = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (work_lock < 0 || flock(work_lock, LOCK_EX) != 0) {
    error = "cannot lock the work folder " + folder + ": " + strerror(errno);
    RemoveWorkFolder(folder);
    return false;
  }
  return true;
}

void RemoveWorkFolder(const std::string& folder) {
  if (folder.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  if (work_lock >= 0) close(work_lock);
  work_lock = -1;
}

std::string KeepWorkFolder(const std::string& folder) {
  size_t slash = folder.rfind('/');
  std::string kept = folder.substr(0, slash + 1) + kKeptPrefix +
                     folder.substr(slash + 1 + std::strlen(kWorkPrefix));
  if (renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) != 0) {
    return folder;
  }
  return kept;
}

bool StageUpload(const std::string& upload, const std::string& folder, StagedUpload& staged,
                 std::string& error) {
  struct stat info;
  int in = OpenRegularFile(upload, info, error);
  if (in < 0) return false;
  staged.device = info.st_dev;
  staged.inode = info.st_ino;
  staged.mode = info.st_mode;
  const std::string target = folder + "/" + kWorkName;
  staged.linked =
      linkat(AT_FDCWD, ProcName(in).c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0;
  if (!staged.linked) {
    int code = 0;
    std::string why;
    if (!CopyToNewFile(in, 0, static_cast<uint64_t>(info.st_size), target, code, why)) {
      close(in);
      error = "cannot copy " + upload + " into the work folder: " + why;
      return false;
    }
  }
  close(in);
  staged.fd = open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (staged.fd < 0) {
    error = "cannot open the work copy of " + upload + ": " + strerror(errno);
    return false;
  }
  return true;
}

void CloseStaged(StagedUpload& staged) {
  if (staged.fd >= 0) close(staged.fd);
  staged.fd = -1;
}

UploadReading ReadUpload(int fd) {
  UploadReading reading;
  MemberTable table;
  DirectoryReading walk = ReadMemberDirectory(ProcName(fd), false, "", table);
  reading.error = walk.error;
  reading.zip = walk.zip;
  reading.complete = walk.complete;
  size_t count = std::min(table.entries.size(), static_cast<size_t>(table.next_free));
  reading.entries.assign(table.entries.begin(),
                         table.entries.begin() + static_cast<std::ptrdiff_t>(count));
  return reading;
}
