// A shim for the end-to-end tests, preloaded into a real program
// (LD_PRELOAD): each time the program lets a writer lock go (the unlock of
// the writer lock's byte of an index), it looks whether the index's record
// file (its name with ".JNL") still stands, and appends a line to the file
// KIVO_TURN_LOG: "free INDEX" when it is gone, "left INDEX" when it stands.
// A writer that leaves its record behind when it lets the lock go has it
// removed later, while another writer may be repairing from it.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using FcntlFn = int (*)(int, int, ...);

constexpr off_t kWriterLockByte = off_t{1} << 40;

FcntlFn Real() { return reinterpret_cast<FcntlFn>(dlsym(RTLD_NEXT, "fcntl")); }

std::string PathOf(int fd) {
  char link[64], path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

void NoteUnlock(int fd) {
  const char* log = std::getenv("KIVO_TURN_LOG");
  std::string index = PathOf(fd);
  if (log == nullptr || index.size() < 4 || index.compare(index.size() - 4, 4, ".NDX") != 0) return;
  struct stat info;
  bool left = lstat((index + ".JNL").c_str(), &info) == 0;
  std::string line = std::string(left ? "left " : "free ") + index + "\n";
  int out = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (out < 0) return;
  ssize_t written = write(out, line.data(), line.size());
  (void)written;
  close(out);
}

}  // namespace

extern "C" int fcntl(int fd, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  if (command == F_OFD_SETLK || command == F_OFD_SETLKW || command == F_SETLK) {
    const auto* lock = static_cast<const struct flock*>(argument);
    if (lock->l_type == F_UNLCK && lock->l_start == kWriterLockByte) NoteUnlock(fd);
  }
  return Real()(fd, command, argument);
}
