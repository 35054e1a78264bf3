#include "unzip_outfile.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace unzip {
namespace {

constexpr int kMaxNameAttempts = 100;
constexpr mode_t kFileMode = 0666;  // narrowed by the umask, as any new file

// What the signal handler needs to remove the temporary file: plain data,
// set before the file exists and cleared after it is gone.
volatile sig_atomic_t cleanup_directory_fd = -1;
char cleanup_name[64];

void RemoveOnSignal(int signal_number) {
  if (cleanup_directory_fd >= 0) unlinkat(cleanup_directory_fd, cleanup_name, 0);
  _exit(128 + signal_number);
}

void InstallSignalCleanup() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = RemoveOnSignal;
  sigemptyset(&action.sa_mask);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &action, nullptr);
}

void Arm(int directory_fd, const std::string& name) {
  std::memset(cleanup_name, 0, sizeof cleanup_name);
  std::memcpy(cleanup_name, name.data(), std::min(name.size(), sizeof cleanup_name - 1));
  cleanup_directory_fd = directory_fd;
}

void Disarm() { cleanup_directory_fd = -1; }

// A dot name, which the programs' wildcard searches never return.
std::string TemporaryName(int attempt) {
  return ".pkunzip." + std::to_string(getpid()) + "." + std::to_string(attempt) + ".tmp";
}

}  // namespace

int OpenOutputDirectory(const std::string& directory, std::string& error) {
  // The directory itself must not be a symbolic link either (a trailing "/"
  // would follow one): the programs hand over a directory they checked.
  std::string path = directory;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) error = "cannot open the output directory: " + std::string(strerror(errno));
  return fd;
}

OutputFile::~OutputFile() { Discard(); }

bool OutputFile::Create(int directory_fd, bool remove_on_signal, std::string& error) {
  directory_fd_ = directory_fd;
  if (remove_on_signal) InstallSignalCleanup();
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    std::string name = TemporaryName(attempt);
    if (remove_on_signal) Arm(directory_fd_, name);
    fd_ = openat(directory_fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 kFileMode);
    if (fd_ >= 0) {
      temporary_name_ = name;
      return true;
    }
    Disarm();
    if (errno != EEXIST) break;
  }
  error = "cannot create a file in the output directory: " + std::string(strerror(errno));
  return false;
}

bool OutputFile::Commit(const std::string& final_name, std::string& error) {
  int closed = close(fd_);
  fd_ = -1;
  if (closed != 0) {
    error = "cannot write the member: " + std::string(strerror(errno));
    Discard();
    return false;
  }
  if (renameat(directory_fd_, temporary_name_.c_str(), directory_fd_, final_name.c_str()) != 0) {
    error = "cannot name the extracted file: " + std::string(strerror(errno));
    Discard();
    return false;
  }
  temporary_name_.clear();
  Disarm();
  return true;
}

void OutputFile::Discard() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!temporary_name_.empty()) unlinkat(directory_fd_, temporary_name_.c_str(), 0);
  temporary_name_.clear();
  Disarm();
}

}  // namespace unzip
