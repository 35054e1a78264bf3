// The run's work folder and the upload put into it under a fixed plain name:
// the tester is never handed the caller's name, which its DOS rules would read
// otherwise (upper-cased and matched ignoring case, "\" as "/", "*" and "?"
// refused), so it examines exactly the file the host named. The adapter reads
// the same work copy with the same ZIP module.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "host.h"

const char kWorkName[] = "UPLOAD.ZIP";

std::string ProcName(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool MakeWorkFolder(const Options& options, std::string& folder, std::string& error) {
  std::string pattern = options.work_parent + "/kivo-host.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    error = "cannot make a work folder in " + options.work_parent + ": " + strerror(errno);
    return false;
  }
  folder = pattern;
  return true;
}

void RemoveWorkFolder(const std::string& folder) {
  if (folder.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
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
