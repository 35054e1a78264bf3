// A file of the program's own beside a file it keeps, in a folder that others
// may write to: looked at before it is opened (a named pipe or a device there is
// never opened), opened without following a link, checked again on its
// descriptor, made only where nothing stands, and moved aside, never deleted,
// when it is not the program's own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "dosserv_host.h"
#include "dosserv_safe.h"

namespace {

constexpr int kMostAsideNames = 999;

DosNotOwn NotOwn(const struct stat& info) {
  if (S_ISLNK(info.st_mode)) return DosNotOwn::kLink;
  if (!S_ISREG(info.st_mode)) return DosNotOwn::kNotOrdinary;
  if (info.st_nlink != 1) return DosNotOwn::kOtherLinks;
  return DosNotOwn::kOwn;
}

int16_t RefusalCode(DosNotOwn why) {
  if (why == DosNotOwn::kNotOrdinary) return kDosAccessDenied;
  return kDosLinkRefused;
}

// Renames from to to unless something stands under to: 0, EEXIST, or the
// host's error. A file system without the kernel's no-replace rename is asked
// first whether to is free.
int RenameNoReplace(const std::string& from, const std::string& to) {
  dosserv::ForgetUnmatchedName();
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  struct stat info;
  if (lstat(to.c_str(), &info) == 0) return EEXIST;
  return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

int16_t DosOpenOwnFile(const std::string& name, DosHandle& handle, DosNotOwn& why) {
  handle = kNoHandle;
  why = DosNotOwn::kOwn;
  if (name.empty()) return kDosPathNotFound;
  std::string host_name = HostName(name);
  if (int injected = dosserv::InjectedHostError()) {
    return dosserv::MapHostError(injected, host_name);
  }
  if (int16_t missing = dosserv::KnownMissing(host_name)) return missing;
  struct stat info;
  if (lstat(host_name.c_str(), &info) != 0) return dosserv::MapHostError(errno, host_name);
  why = NotOwn(info);
  if (why != DosNotOwn::kOwn) return RefusalCode(why);
  // Whatever may have been put under the name since is looked at again on the
  // descriptor: O_NOFOLLOW refuses a link, O_NONBLOCK opens a named pipe at once.
  int16_t error = dosserv::OpenHostFile(host_name, DosAccess::kRead, DosShare::kCompat,
                                        O_NOFOLLOW | O_NONBLOCK, handle);
  if (error != 0) {
    if (errno == ELOOP) why = DosNotOwn::kLink;
    return why != DosNotOwn::kOwn ? RefusalCode(why) : error;
  }
  if (fstat(handle, &info) != 0) info.st_mode = 0;
  why = NotOwn(info);
  if (why != DosNotOwn::kOwn) {
    DosClose(handle);
    handle = kNoHandle;
    return RefusalCode(why);
  }
  int flags = fcntl(handle, F_GETFL);
  if (flags != -1) fcntl(handle, F_SETFL, flags & ~O_NONBLOCK);
  return 0;
}

int16_t DosCreateOwnFile(const std::string& name, DosHandle& handle) {
  handle = kNoHandle;
  if (name.empty()) return kDosPathNotFound;
  // O_EXCL with O_CREAT follows no link: a link standing there, even one that
  // leads nowhere, fails the open as any other name does.
  int16_t error = dosserv::OpenHostFile(dosserv::HostNameToMake(name), DosAccess::kReadWrite,
                                        DosShare::kCompat, O_CREAT | O_EXCL | O_NOFOLLOW, handle);
  if (error != 0 && errno == EEXIST) return kDosFileExists;
  return error;
}

int16_t DosKillOwnFile(DosHandle handle, const std::string& name) {
  dosserv::HandleState* state = dosserv::LookupHandle(handle);
  if (state == nullptr) return kDosInvalidHandle;
  std::string host_name = HostName(name);
  if (int injected = dosserv::InjectedHostError()) {
    return dosserv::MapHostError(injected, host_name);
  }
  struct stat own, there;
  if (fstat(handle, &own) != 0) return dosserv::MapHostError(errno, host_name);
  if (lstat(host_name.c_str(), &there) != 0) return dosserv::MapHostError(errno, host_name);
  if (own.st_dev != there.st_dev || own.st_ino != there.st_ino) return kDosAccessDenied;
  if (unlink(host_name.c_str()) != 0) return dosserv::MapHostError(errno, host_name);
  state->written = false;  // what a removed file held need not reach the server
  return 0;
}

int16_t DosRenameAside(const std::string& name, std::string& moved_to) {
  moved_to.clear();
  if (name.empty()) return kDosPathNotFound;
  std::string host_name = HostName(name);
  if (int injected = dosserv::InjectedHostError()) {
    return dosserv::MapHostError(injected, host_name);
  }
  for (int n = 1; n <= kMostAsideNames; ++n) {
    std::string aside = host_name + "." + std::to_string(n);
    int error = RenameNoReplace(host_name, aside);
    if (error == EEXIST) continue;
    if (error != 0) return dosserv::MapHostError(error, host_name);
    moved_to = aside;
    return 0;
  }
  return kDosAccessDenied;
}

int16_t DosFileNumber(DosHandle handle, uint64_t& number) {
  if (dosserv::LookupHandle(handle) == nullptr) return kDosInvalidHandle;
  if (int injected = dosserv::InjectedHostError()) return dosserv::MapHostError(injected, "");
  struct stat info;
  if (fstat(handle, &info) != 0) return dosserv::MapHostError(errno, "");
  number = static_cast<uint64_t>(info.st_ino);
  return 0;
}
