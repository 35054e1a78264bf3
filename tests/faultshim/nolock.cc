// A shim for the end-to-end tests, preloaded into a real program
// (LD_PRELOAD): every open-file-description lock call fails with ENOLCK, as
// on a network file system that cannot lock. Other fcntl calls pass.
#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>

namespace {

using FcntlFn = int (*)(int, int, ...);

FcntlFn Real(const char* name) { return reinterpret_cast<FcntlFn>(dlsym(RTLD_NEXT, name)); }

bool IsLockCall(int command) {
  return command == F_OFD_SETLK || command == F_OFD_SETLKW || command == F_OFD_GETLK ||
         command == F_SETLK || command == F_SETLKW || command == F_GETLK;
}

int Call(const char* name, int fd, int command, void* argument) {
  if (IsLockCall(command)) {
    errno = ENOLCK;
    return -1;
  }
  static FcntlFn real_fcntl = Real("fcntl");
  static FcntlFn real_fcntl64 = Real("fcntl64");
  FcntlFn real = name[5] == '6' && real_fcntl64 != nullptr ? real_fcntl64 : real_fcntl;
  return real(fd, command, argument);
}

}  // namespace

extern "C" int fcntl(int fd, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  return Call("fcntl", fd, command, argument);
}

extern "C" int fcntl64(int fd, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  return Call("fcntl64", fd, command, argument);
}
