// A fault shim for the end-to-end tests, preloaded into a real program
// (LD_PRELOAD): it watches the positioned writes to one file and, at the N-th
// of them, stops the program, cuts the write short and stops it, or makes that
// write and every later one fail. Its settings come from the environment:
//
//   KIVO_FAULT_FILE    host path of the watched file
//   KIVO_FAULT_COUNT   a file that receives the number of watched writes so
//                      far, as decimal text, after each of them
//   KIVO_FAULT_LOG     a file that receives a line "N OFFSET LENGTH" for each
//                      watched write
//   KIVO_FAULT_AT      N: act at the N-th watched write (1 = the first);
//                      absent or 0: only count
//   KIVO_FAULT_ACTION  kill (SIGKILL), term (SIGTERM), hup (SIGHUP): the signal
//                      goes to the program itself before the write, and the
//                      write is then made if the program still runs; enospc:
//                      that write and every later one fails with ENOSPC, as on
//                      a full disk; cut: the write is cut at the first
//                      multiple of KIVO_FAULT_CUT bytes of the file that it
//                      crosses (the bytes before it are written, as Linux ends
//                      a write between two pages when SIGKILL comes, or a
//                      file-size limit in KiB ends it) and then SIGKILL comes;
//                      a write that crosses none is killed before it
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);

PwriteFn RealPwrite() {
  static PwriteFn real = reinterpret_cast<PwriteFn>(dlsym(RTLD_NEXT, "pwrite"));
  return real;
}

long writes_seen = 0;

long Setting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::atol(value) : 0;
}

bool ActionIs(const char* name) {
  const char* action = std::getenv("KIVO_FAULT_ACTION");
  return action != nullptr && std::strcmp(action, name) == 0;
}

bool Watched(int fd) {
  const char* path = std::getenv("KIVO_FAULT_FILE");
  if (path == nullptr) return false;
  struct stat file, watched;
  return fstat(fd, &file) == 0 && stat(path, &watched) == 0 && file.st_dev == watched.st_dev &&
         file.st_ino == watched.st_ino;
}

void WriteText(const char* path, int flags, const char* text, int length) {
  if (path == nullptr || length <= 0) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
  if (fd < 0) return;
  if (write(fd, text, static_cast<size_t>(length)) != length) {
    // A test that finds its count or log short fails on its own.
  }
  close(fd);
}

void RecordWrite(size_t count, off_t offset) {
  char text[64];
  int length = std::snprintf(text, sizeof text, "%ld\n", writes_seen);
  WriteText(std::getenv("KIVO_FAULT_COUNT"), O_TRUNC, text, length);
  length = std::snprintf(text, sizeof text, "%ld %lld %zu\n", writes_seen,
                         static_cast<long long>(offset), count);
  WriteText(std::getenv("KIVO_FAULT_LOG"), O_APPEND, text, length);
}

// The bytes of a write up to the first multiple of boundary it crosses: 0
// when it crosses none.
size_t BytesBeforeBoundary(size_t count, off_t offset, long boundary) {
  if (boundary <= 0) return 0;
  off_t next = (offset / boundary + 1) * boundary;
  return next < offset + static_cast<off_t>(count) ? static_cast<size_t>(next - offset) : 0;
}

ssize_t Pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  if (!Watched(fd)) return RealPwrite()(fd, buffer, count, offset);
  ++writes_seen;
  RecordWrite(count, offset);
  long n = Setting("KIVO_FAULT_AT");
  if (n <= 0 || writes_seen < n) return RealPwrite()(fd, buffer, count, offset);
  if (ActionIs("enospc")) {
    errno = ENOSPC;
    return -1;
  }
  if (writes_seen != n) return RealPwrite()(fd, buffer, count, offset);
  if (ActionIs("cut")) {
    size_t before = BytesBeforeBoundary(count, offset, Setting("KIVO_FAULT_CUT"));
    if (before > 0) RealPwrite()(fd, buffer, before, offset);
    kill(getpid(), SIGKILL);
  }
  if (ActionIs("kill")) kill(getpid(), SIGKILL);
  if (ActionIs("term")) kill(getpid(), SIGTERM);
  if (ActionIs("hup")) kill(getpid(), SIGHUP);
  return RealPwrite()(fd, buffer, count, offset);
}

}  // namespace

extern "C" {
ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  return Pwrite(fd, buffer, count, offset);
}
ssize_t pwrite64(int fd, const void* buffer, size_t count, off_t offset) {
  return Pwrite(fd, buffer, count, offset);
}
}
