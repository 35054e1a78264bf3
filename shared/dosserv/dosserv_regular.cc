// Settings files that must be ordinary files: a named pipe would hang the open
// or the first read, a device such as /dev/zero would be read for ever.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "dosserv_host.h"
#include "dosserv_safe.h"

bool DosIsSpecialFile(const std::string& name) {
  if (name.empty()) return false;
  struct stat info;
  return stat(HostName(name).c_str(), &info) == 0 && !S_ISREG(info.st_mode);
}

int16_t DosOpenRegular(const std::string& name, DosAccess access, DosShare share,
                       DosHandle& handle) {
  handle = kNoHandle;
  // Looked at before the open, so that no device is opened at all; checked
  // again on the descriptor, since the name may change in between.
  if (DosIsSpecialFile(name)) return kDosAccessDenied;
  int16_t error = dosserv::OpenHostFile(HostName(name), access, share, O_NONBLOCK, handle);
  if (error != 0) return error;
  return dosserv::KeepIfOrdinary(handle, false);
}

int16_t DosHoldUpload(const std::string& given, const std::string& dos_name, DosShare share,
                      DosHeldFile& held) {
  held = DosHeldFile();
  struct stat info;
  bool exact = !given.empty() && stat(given.c_str(), &info) == 0;
  std::string host_name = exact ? given : HostName(dos_name);
  if (host_name.empty()) return kDosPathNotFound;
  // O_NONBLOCK: a named pipe is opened at once, then refused on its descriptor.
  int16_t error =
      dosserv::OpenHostFile(host_name, DosAccess::kRead, share, O_NONBLOCK, held.handle);
  if (error == 0) error = dosserv::KeepIfOrdinary(held.handle, false);
  if (error != 0) return error;
  held.name = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(held.handle);
  return 0;
}

namespace {

// The folders held, by the DOS name asked for: the held name and the folder's
// own host name, for messages.
struct HeldFolder {
  std::string dos_name;
  std::string held_name;
  std::string shown_name;
};
std::vector<HeldFolder> held_folders;

}  // namespace

std::string DosHoldFolder(const std::string& dos_name) {
  for (const HeldFolder& folder : held_folders) {
    if (folder.dos_name == dos_name) return folder.held_name;
  }
  std::string host_name = HostName(dos_name);
  if (dos_name.empty() || host_name.empty()) return std::string();
  int fd = open(host_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::string();
  std::string held = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
  held_folders.push_back(HeldFolder{dos_name, held, host_name});
  return held;
}

std::string DosShownName(const std::string& host_name) {
  for (const HeldFolder& folder : held_folders) {
    const std::string& held = folder.held_name;
    if (host_name.compare(0, held.size(), held) != 0) continue;
    if (host_name.size() > held.size() && host_name[held.size()] != '/') continue;
    std::string shown = folder.shown_name;
    if (!shown.empty() && shown.back() == '/') shown.pop_back();
    return shown + host_name.substr(held.size());
  }
  return host_name;
}

void DosReleaseUpload(DosHeldFile& held) {
  if (held.handle != kNoHandle) DosClose(held.handle);
  held = DosHeldFile();
}

namespace dosserv {

int16_t KeepIfOrdinary(DosHandle& handle, bool single_link) {
  struct stat info;
  int16_t error = 0;
  if (fstat(handle, &info) != 0 || !S_ISREG(info.st_mode)) {
    error = kDosAccessDenied;
  } else if (single_link && info.st_nlink != 1) {
    error = kDosLinkRefused;
  }
  if (error != 0) {
    DosClose(handle);
    handle = kNoHandle;
    return error;
  }
  int flags = fcntl(handle, F_GETFL);
  if (flags != -1) fcntl(handle, F_SETFL, flags & ~O_NONBLOCK);
  return 0;
}

}  // namespace dosserv
