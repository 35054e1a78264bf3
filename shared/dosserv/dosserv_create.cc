// Creating a file that appears whole: several programs may find a file absent at
// the same moment and create it (the first upload testers on a multi-line BBS
// after the sysop set up a new database). The file is written under a
// temporary name in its folder and linked into place, so no other program ever
// opens it half-written, and a file another program made first is never
// truncated.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "dosserv.h"
#include "dosserv_host.h"

namespace {

std::atomic<unsigned> temporary_counter{0};

// Writes all of content to fd: 0, or the DOS code of the failure.
int16_t WriteAllTo(int fd, const std::string& content, const std::string& host_name) {
  size_t done = 0;
  while (done < content.size()) {
    if (int injected = dosserv::InjectedHostError()) {
      return dosserv::MapHostError(injected, host_name);
    }
    ssize_t put = write(fd, content.data() + done, content.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return dosserv::MapHostError(errno, host_name);
    if (put == 0) return kDosDiskFull;
    done += static_cast<size_t>(put);
  }
  return 0;
}

}  // namespace

int16_t DosCreateNew(const std::string& name, DosShare share, const std::string& content,
                     DosHandle& handle, bool& content_failed) {
  handle = kNoHandle;
  content_failed = false;
  if (name.empty()) return kDosPathNotFound;
  std::string host_name = HostName(name);
  std::string temporary = dosserv::TemporaryNameBeside(host_name, temporary_counter++);
  if (int injected = dosserv::InjectedHostError()) {
    return dosserv::MapHostError(injected, host_name);
  }
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return dosserv::MapHostError(errno, host_name);
  dosserv::ShareFolderWrites(fd, host_name);
  int16_t error = WriteAllTo(fd, content, host_name);
  close(fd);
  if (error != 0) {
    unlink(temporary.c_str());
    content_failed = true;
    return error;
  }
  dosserv::ForgetUnmatchedName();
  int linked = link(temporary.c_str(), host_name.c_str());
  int link_errno = errno;
  unlink(temporary.c_str());
  if (linked != 0) {
    if (link_errno == EEXIST) return kDosFileExists;
    return dosserv::MapHostError(link_errno, host_name);
  }
  return dosserv::OpenHostFile(host_name, DosAccess::kReadWrite, share, 0, handle);
}
