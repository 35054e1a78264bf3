// A fault shim for the end-to-end tests, preloaded into a real program
// (LD_PRELOAD): it watches the positioned writes to one file and, before the
// N-th of them, stops the program or makes that write and every later one
// fail. Its settings come from the environment:
//
//   KIVO_FAULT_FILE    host path of the watched file
//   KIVO_FAULT_COUNT   a file that receives the number of watched writes so
//                      far, as decimal text, after each of them
//   KIVO_FAULT_AT      N: act before the N-th watched write (1 = the first);
//                      absent or 0: only count
//   KIVO_FAULT_ACTION  kill (SIGKILL), term (SIGTERM), hup (SIGHUP): the signal
//                      goes to the program itself and the write is then made if
//                      the program still runs; enospc: that write and every
//                      later one fails with ENOSPC, as on a full disk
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

bool Watched(int fd) {
  const char* path = std::getenv("KIVO_FAULT_FILE");
  if (path == nullptr) return false;
  struct stat file, watched;
  return fstat(fd, &file) == 0 && stat(path, &watched) == 0 && file.st_dev == watched.st_dev &&
         file.st_ino == watched.st_ino;
}

void RecordCount() {
  const char* path = std::getenv("KIVO_FAULT_COUNT");
  if (path == nullptr) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char text[32];
  int length = std::snprintf(text, sizeof text, "%ld\n", writes_seen);
  if (length > 0) RealPwrite()(fd, text, static_cast<size_t>(length), 0);
  close(fd);
}

// False when the write must fail.
bool BeforeWatchedWrite() {
  ++writes_seen;
  RecordCount();
  const char* at = std::getenv("KIVO_FAULT_AT");
  const char* action = std::getenv("KIVO_FAULT_ACTION");
  long n = at != nullptr ? std::atol(at) : 0;
  if (n <= 0 || action == nullptr || writes_seen < n) return true;
  if (std::strcmp(action, "enospc") == 0) return false;
  if (writes_seen != n) return true;
  if (std::strcmp(action, "kill") == 0) kill(getpid(), SIGKILL);
  if (std::strcmp(action, "term") == 0) kill(getpid(), SIGTERM);
  if (std::strcmp(action, "hup") == 0) kill(getpid(), SIGHUP);
  return true;
}

ssize_t Pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  if (Watched(fd) && !BeforeWatchedWrite()) {
    errno = ENOSPC;
    return -1;
  }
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
