// A shim for the end-to-end tests, preloaded into a real program
// (LD_PRELOAD): opens of a path ending in KIVO_FAIL_OPEN fail with the errno
// KIVO_FAIL_ERRNO, as a file the user may not read or write, or one on a
// read-only file system, fails for a user who is not root (the tests run as
// root, whom permissions do not stop). Every other open passes.
#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

bool Fails(const char* path) {
  const char* tail = std::getenv("KIVO_FAIL_OPEN");
  const char* code = std::getenv("KIVO_FAIL_ERRNO");
  if (tail == nullptr || code == nullptr || path == nullptr) return false;
  size_t path_length = std::strlen(path), tail_length = std::strlen(tail);
  if (path_length < tail_length || std::strcmp(path + path_length - tail_length, tail) != 0)
    return false;
  errno = std::atoi(code);
  return true;
}

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);

mode_t ModeOf(int flags, va_list arguments) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  mode_t mode = ModeOf(flags, arguments);
  va_end(arguments);
  if (Fails(path)) return -1;
  static OpenFn real = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "open"));
  return real(path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  mode_t mode = ModeOf(flags, arguments);
  va_end(arguments);
  if (Fails(path)) return -1;
  static OpenFn real = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "open64"));
  return real(path, flags, mode);
}

extern "C" int openat(int directory, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  mode_t mode = ModeOf(flags, arguments);
  va_end(arguments);
  if (Fails(path)) return -1;
  static OpenatFn real = reinterpret_cast<OpenatFn>(dlsym(RTLD_NEXT, "openat"));
  return real(directory, path, flags, mode);
}
