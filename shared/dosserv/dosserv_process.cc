// The version, the sharing module, the program's own path, path splitting,
// times and dates, the exit status, the command tail and the extraction tool.

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "dosserv.h"
#include "dosserv_host.h"

extern char** environ;

// ---------------------------------------------------------------------------
// Version and sharing module.

namespace {

// The version this host reports: DOS 7.10, so the programs look for KIVO.CFG in
// their home directory and open files with sharing modes.
constexpr int16_t kHostMajor = 7;
constexpr int16_t kHostMinor = 10;

bool version_overridden = false;
int16_t reported_major = kHostMajor;
int16_t reported_minor = kHostMinor;

// Open-file-description locks are the sharing module: asks the kernel once
// whether it knows them, on the program's own file.
bool HostHasOfdLocks() {
  static const bool supported = [] {
    int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock lock;
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    bool answered = fcntl(fd, F_OFD_GETLK, &lock) == 0;
    close(fd);
    return answered;
  }();
  return supported;
}

}  // namespace

void DosVersion(int16_t& major, int16_t& minor) {
  major = version_overridden ? reported_major : kHostMajor;
  minor = version_overridden ? reported_minor : kHostMinor;
  if (major == 0) major = 1;  // DOS 1 reports 0
}

int16_t ShareLoaded() {
  int16_t major = 0, minor = 0;
  DosVersion(major, minor);
  return major >= 3 && HostHasOfdLocks() ? kDosYes : kDosNo;
}

void DosSetVersionForTest(int16_t major, int16_t minor) {
  version_overridden = major != 0;
  reported_major = major;
  reported_minor = minor;
}

void DosSetRawVersionForTest(int16_t major, int16_t minor) {
  version_overridden = true;
  reported_major = major;
  reported_minor = minor;
}

// ---------------------------------------------------------------------------
// The program's own path and path splitting.

void OwnProgramPath(std::string& path, int16_t& length) {
  path.clear();
  length = 0;
  int16_t major = 0, minor = 0;
  DosVersion(major, minor);
  if (major < 3) return;
  std::vector<char> buffer(4096);
  ssize_t got = readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (got <= 0 || static_cast<size_t>(got) >= buffer.size()) return;
  path.assign(buffer.data(), static_cast<size_t>(got));
  length = static_cast<int16_t>(path.size());
}

void SplitPath(const std::string& path, std::string& drive, int16_t& has_drive,
               std::string& directory, int16_t& directory_length, std::string& file_name,
               int16_t& file_name_length) {
  drive.clear();
  directory.clear();
  file_name.clear();
  has_drive = directory_length = file_name_length = 0;
  size_t last = path.find_last_of("\\/:");
  if (last == std::string::npos) {
    file_name = path;
  } else {
    file_name = path.substr(last + 1);
    size_t colon = path[last] == ':' ? last : path.rfind(':', last);
    if (colon != std::string::npos && colon > 0) {
      drive = path.substr(colon - 1, 1);
      has_drive = 1;
    }
    if (path[last] != ':') {
      size_t start = colon == std::string::npos ? 0 : colon + 1;
      directory = path.substr(start, last - start);
      // A root directory is its separator alone, as the path wrote it.
      if (directory.empty()) directory = std::string(1, path[last]);
    }
  }
  directory_length = static_cast<int16_t>(std::min<size_t>(directory.size(), INT16_MAX));
  file_name_length = static_cast<int16_t>(std::min<size_t>(file_name.size(), INT16_MAX));
}

// ---------------------------------------------------------------------------
// Times and dates.

namespace {

// Two characters at index as a number, each digit its code minus 48; 0 when the
// text is too short to hold them.
int16_t TwoDigits(const std::string& text, size_t index) {
  if (text.size() < index + 2) return 0;
  return static_cast<int16_t>((static_cast<unsigned char>(text[index]) - 48) * 10 +
                              (static_cast<unsigned char>(text[index + 1]) - 48));
}

std::string TwoDigitText(int value) {
  value %= 100;
  if (value < 0) value = -value;
  return std::string{static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
}

struct tm LocalNow() {
  time_t now = time(nullptr);
  struct tm local;
  std::memset(&local, 0, sizeof local);
  localtime_r(&now, &local);
  return local;
}

}  // namespace

void ParseTime(const std::string& text, int16_t& hour, int16_t& minute, int16_t& second) {
  hour = TwoDigits(text, 0);
  minute = TwoDigits(text, 3);
  second = text.size() >= 8 ? TwoDigits(text, 6) : 0;
}

void PackTime(int16_t hour, int16_t minute, int16_t second, uint16_t& packed) {
  packed = static_cast<uint16_t>(hour * 2048 + (minute & 63) * 32 + ((second / 2) & 31));
}

void FormatDate(int16_t month, int16_t day, int16_t year, int16_t width, std::string& text) {
  if (width < 8) return;
  int full_year = year <= 100 ? 1900 + year : year;
  std::string date = TwoDigitText(month) + "/" + TwoDigitText(day) + "/";
  if (width >= 10) date += TwoDigitText(full_year / 100);
  date += TwoDigitText(full_year % 100);
  // The date is written over the start of the text; what lies beyond it stays.
  if (text.size() < date.size()) text.resize(date.size(), ' ');
  text.replace(0, date.size(), date);
}

std::string TimeOfDay() {
  struct tm local = LocalNow();
  return TwoDigitText(local.tm_hour) + ":" + TwoDigitText(local.tm_min) + ":" +
         TwoDigitText(local.tm_sec);
}

void DateToday(int16_t& month, int16_t& day, int16_t& year) {
  struct tm local = LocalNow();
  month = static_cast<int16_t>(local.tm_mon + 1);
  day = static_cast<int16_t>(local.tm_mday);
  year = static_cast<int16_t>(local.tm_year + 1900);
}

// ---------------------------------------------------------------------------
// Exit status and command tail.

namespace {
int exit_code = 0;
}

void SetExitCode(int16_t code) { exit_code = code & 0xFF; }
int ExitCode() { return exit_code; }

std::string CommandTail(int argc, char** argv) {
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  return tail;
}

// ---------------------------------------------------------------------------
// The extraction tool, started without a shell: member names come from
// uploaded archives and must never be read as commands.

namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// "pkunzip" in any case in directory, the byte-wise smallest when several.
std::string ToolIn(const std::string& directory) {
  DIR* dir = opendir(directory.empty() ? "." : directory.c_str());
  if (dir == nullptr) return "";
  std::string best;
  while (dirent* entry = readdir(dir)) {
    if (strcasecmp(entry->d_name, "pkunzip") != 0) continue;
    std::string candidate = directory + "/" + entry->d_name;
    if (!IsExecutableFile(candidate)) continue;
    if (best.empty() || candidate < best) best = candidate;
  }
  closedir(dir);
  return best;
}

std::string FindTool() {
  std::string own;
  int16_t length = 0;
  OwnProgramPath(own, length);
  if (!own.empty()) {
    std::string tool = ToolIn(dosserv::HostParent(own));
    if (!tool.empty()) return tool;
  }
  const char* search_path = std::getenv("PATH");
  std::string path = search_path != nullptr ? search_path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string tool = ToolIn(path.substr(start, end - start));
    if (!tool.empty()) return tool;
    start = end + 1;
  }
  return "";
}

std::string HostDirectoryArgument(const std::string& dos_directory) {
  std::string directory = HostName(dos_directory);
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  return directory == "/" ? directory : directory + "/";
}

}  // namespace

int16_t RunExtractionTool(const std::string& archive, const std::string& out_directory,
                          const std::string& member) {
  std::string tool = FindTool();
  if (tool.empty()) return kDosFileNotFound;
  std::vector<std::string> arguments = {tool, HostName(archive),
                                        HostDirectoryArgument(out_directory), member};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  int error = dosserv::InjectedHostError();
  if (error == 0)
    error = posix_spawn(&child, tool.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return dosserv::MapHostError(error, tool);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return 0;
}
