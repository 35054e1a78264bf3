// Result files written in the current folder, which may be an upload folder
// that callers can write to: a symbolic or hard link planted there under a
// result file's name must never carry the program's writes to another file.
// Files written anew go under a temporary name and are renamed into place;
// files appended to refuse a link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include "dosserv_host.h"
#include "dosserv_safe.h"

namespace {

constexpr int kMostNameAttempts = 100;

struct Replacement {
  std::string temporary;  // host names
  std::string final_name;
};

// The files being written under their temporary names, by handle.
std::map<DosHandle, Replacement>& Pending() {
  static std::map<DosHandle, Replacement> pending;
  return pending;
}

// A program that stops (a fatal report) before its close leaves no temporary
// file behind; the file it was to replace stays as it was.
void RemovePendingFiles() {
  for (const auto& [handle, replacement] : Pending()) unlink(replacement.temporary.c_str());
}

}  // namespace

const char kLinkRefusedText[] = "Refused, a linked file";

int16_t DosCreateReplacing(const std::string& name, DosShare share, DosHandle& handle) {
  handle = kNoHandle;
  if (name.empty()) return kDosPathNotFound;
  std::string host_name = HostName(name);
  if (int injected = dosserv::InjectedHostError()) {
    return dosserv::MapHostError(injected, host_name);
  }
  struct stat info;
  if (lstat(host_name.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return kDosAccessDenied;
  static bool cleanup_registered = false;
  if (!cleanup_registered) cleanup_registered = std::atexit(RemovePendingFiles) == 0;
  int16_t error = kDosAccessDenied;
  for (int attempt = 0; attempt < kMostNameAttempts; ++attempt) {
    std::string temporary = dosserv::TemporaryNameBeside(host_name, static_cast<unsigned>(attempt));
    error = dosserv::OpenHostFile(temporary, DosAccess::kReadWrite, share,
                                  O_CREAT | O_EXCL | O_NOFOLLOW, handle);
    if (error == 0) {
      Pending()[handle] = {temporary, host_name};
      return 0;
    }
    if (errno != EEXIST) break;
  }
  return error;
}

int16_t DosCloseReplacing(DosHandle handle) {
  auto found = Pending().find(handle);
  if (found == Pending().end()) return DosClose(handle);
  Replacement replacement = found->second;
  Pending().erase(found);
  int16_t error = DosClose(handle);
  dosserv::ForgetUnmatchedName();
  if (error == 0 && rename(replacement.temporary.c_str(), replacement.final_name.c_str()) != 0) {
    error = dosserv::MapHostError(errno, replacement.final_name);
  }
  if (error != 0) unlink(replacement.temporary.c_str());
  return error;
}

int16_t DosOpenUnlinked(const std::string& name, DosAccess access, DosShare share,
                        DosHandle& handle) {
  handle = kNoHandle;
  if (name.empty()) return kDosPathNotFound;
  std::string host_name = HostName(name);
  struct stat info;
  if (lstat(host_name.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) return kDosLinkRefused;
  // O_NOFOLLOW holds if a link is put there now; O_NONBLOCK lets a named pipe
  // be refused below instead of waited on.
  int16_t error =
      dosserv::OpenHostFile(host_name, access, share, O_CREAT | O_NOFOLLOW | O_NONBLOCK, handle);
  if (error != 0) return errno == ELOOP ? kDosLinkRefused : error;
  return dosserv::KeepIfOrdinary(handle, true);
}
