// The adapter's own reads and copies of an upload: only a regular file is ever
// read, through a descriptor opened without following a symbolic link and
// without waiting on a named pipe, and a copy takes at most the bytes the file
// held when it was opened, never more than kMaxCopyBytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "host.h"

namespace {

constexpr size_t kCopyBufferBytes = 1u << 20;

}  // namespace

bool WriteAll(int fd, const char* bytes, size_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t wrote = write(fd, bytes + done, count - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<size_t>(wrote);
  }
  return true;
}

std::string KindOfFile(unsigned mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISSOCK(mode)) return "a socket";
  return "no ordinary file";
}

int OpenRegularFile(const std::string& path, struct stat& info, std::string& error) {
  struct stat named;
  if (lstat(path.c_str(), &named) != 0) {
    error = "no such upload: " + path;
    return -1;
  }
  if (!S_ISREG(named.st_mode)) {
    error = path + " is " + KindOfFile(named.st_mode) + ", not a regular file";
    return -1;
  }
  // Never a link followed, never a wait for a writer: the name may have been
  // swapped since the lstat.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open " + path + ": " + strerror(errno);
    return -1;
  }
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_dev != named.st_dev ||
      info.st_ino != named.st_ino) {
    close(fd);
    error = path + " changed while it was opened";
    return -1;
  }
  return fd;
}

bool CopyRange(int in, uint64_t offset, uint64_t length, int out, std::string& error) {
  if (length > kMaxCopyBytes) {
    error = "the file is larger than the " + std::to_string(kMaxCopyBytes >> 30) +
            " GiB a copy may take";
    return false;
  }
  std::vector<char> buffer(static_cast<size_t>(std::min<uint64_t>(length, kCopyBufferBytes)) + 1);
  uint64_t done = 0;
  while (done < length) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(length - done, buffer.size()));
    ssize_t got = pread(in, buffer.data(), want, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = std::string("cannot read the file: ") + strerror(errno);
      return false;
    }
    if (got == 0) {
      error = "the file grew shorter while it was copied";
      return false;
    }
    if (!WriteAll(out, buffer.data(), static_cast<size_t>(got))) {
      error = std::string("cannot write the copy: ") + strerror(errno);
      return false;
    }
    done += static_cast<uint64_t>(got);
  }
  return true;
}

bool CopyToNewFile(int in, uint64_t offset, uint64_t length, const std::string& target, int& code,
                   std::string& error) {
  int out = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    code = errno;
    error = "cannot make " + target + ": " + strerror(code);
    return false;
  }
  bool ok = CopyRange(in, offset, length, out, error);
  if (ok && close(out) != 0) {
    ok = false;
    error = "cannot write " + target + ": " + strerror(errno);
  } else if (!ok) {
    close(out);
  }
  code = ok ? 0 : EIO;
  if (!ok) unlink(target.c_str());
  return ok;
}
