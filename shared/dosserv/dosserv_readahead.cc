// Files read ahead of their use. A build reads tens of thousands of small
// archives one after another, and half its time went to opening, locking and
// reading them while the index waited; the layer's threads now do that a few
// files ahead, and the program finds each one's bytes in memory when it comes
// to it. Each file is opened, claimed and read as DosOpen and DosRead would,
// only earlier: what the program learns of it is what an open at that moment
// would have shown.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "dosserv_host.h"

namespace {

// Files and bytes read and not yet taken: enough to keep the program busy,
// little beside the memory a build holds anyway. One thread reads them, one
// after another: it reads a small archive in a fraction of the time the
// program spends on it, and more threads woke one another more than they read.
constexpr size_t kMostFilesAhead = 64;
constexpr uint64_t kMostBytesAhead = 4 * 1024 * 1024;
// The reader, once it waits for room, is woken when this many files more were
// taken (or when the program waits for a file): a wake-up for every file
// taken cost more than the reading it saved.
constexpr size_t kRefill = 16;

// A file of the listing, which the program keeps until the read-ahead ends.
struct AheadFile {
  const std::string* found = nullptr;  // its name in the folder
  bool wanted = false;                 // no larger than the read-ahead's most bytes, as listed
  uint64_t counted = 0;  // what it counts against the bound: its listed size, then its bytes
  // Set by the reader:
  bool done = false;
  bool held = false;  // bytes holds the whole file
  int host_errno = 0;
  int16_t error = 0;
  std::vector<uint8_t> bytes;
};

struct ReadAhead {
  std::mutex mutex;
  std::condition_variable room;   // the reader waits for the program to take files
  std::condition_variable ready;  // the program waits for its file
  bool program_waits = false;
  bool reader_waits = false;
  size_t reading = 0;  // the file the reader is at
  std::vector<AheadFile> files;
  std::string directory;  // the host folder, for the names of errors
  int folder_fd = -1;
  std::string prefix;  // the program asks for each file by the prefix + its found name
  DosShare share = DosShare::kDenyNone;
  uint64_t most_bytes = 0;
  size_t next = 0;          // the next file the program takes
  uint64_t bytes_held = 0;  // the listed sizes of the files read and not taken
  bool stopping = false;
  bool begun = false;
};

// Never destroyed: a thread may still wait on it when the program ends.
ReadAhead& ahead = *new ReadAhead;

// The whole contents of the regular file open on fd, up to most bytes: false
// when it holds more, or a read fails (the program's own read then meets it).
bool ReadWhole(int fd, uint64_t most, std::vector<uint8_t>& bytes) {
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (static_cast<uint64_t>(info.st_size) > most) return false;
  // One byte more than the file holds shows a file that grew since its status.
  bytes.resize(static_cast<size_t>(info.st_size) + 1);
  size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t got =
        pread(fd, bytes.data() + filled, bytes.size() - filled, static_cast<off_t>(filled));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    filled += static_cast<size_t>(got);
    if (filled > most) return false;
    if (filled == bytes.size()) bytes.resize(bytes.size() * 2);
  }
  bytes.resize(filled);
  return true;
}

// Opens and reads one file as DosOpen and DosRead would: a directory is
// refused, another open's sharing mode may refuse it, and the claim is held
// while the file is read.
void ReadOne(AheadFile& file) {
  int fd =
      openat(ahead.folder_fd, file.found->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    file.host_errno = errno;
    return;
  }
  struct stat info {};
  bool known = fstat(fd, &info) == 0;
  if (known && S_ISDIR(info.st_mode)) {
    file.error = kDosAccessDenied;
  } else if (known && S_ISREG(info.st_mode)) {
    int lock_fd = -1;
    file.error = dosserv::EnforceSharing(ahead.directory + *file.found, DosAccess::kRead,
                                         ahead.share, fd, lock_fd);
    if (file.error == 0) {
      file.held = ReadWhole(fd, ahead.most_bytes, file.bytes);
      if (!file.held) std::vector<uint8_t>().swap(file.bytes);
    }
  }
  // Anything else (a named pipe, a device) is the program's to open and refuse.
  close(fd);
}

// Whether the reader may read file i: it is the program's next, or within
// the bounds.
bool RoomFor(size_t i) {
  if (ahead.stopping || i == ahead.next) return true;
  return i < ahead.next + kMostFilesAhead &&
         ahead.bytes_held + ahead.files[i].counted <= kMostBytesAhead;
}

// The reader: every file in turn, as room is made. A file the stop came
// before is done with nothing read: the program opens it.
void ReadFiles(size_t) {
  for (size_t i = 0; i < ahead.files.size(); ++i) {
    AheadFile& file = ahead.files[i];
    bool stopped = false;
    {
      std::unique_lock<std::mutex> lock(ahead.mutex);
      ahead.reading = i;
      if (!RoomFor(i)) {
        ahead.reader_waits = true;
        ahead.room.wait(lock, [&] { return RoomFor(i); });
        ahead.reader_waits = false;
      }
      stopped = ahead.stopping;
      ahead.bytes_held += file.counted;
    }
    if (!stopped && file.wanted) ReadOne(file);
    std::lock_guard<std::mutex> lock(ahead.mutex);
    ahead.bytes_held -= file.counted;
    file.counted = file.bytes.size();
    ahead.bytes_held += file.counted;
    file.done = true;
    if (ahead.program_waits && i == ahead.next) ahead.ready.notify_one();
  }
}

void StopReader() {
  std::lock_guard<std::mutex> lock(ahead.mutex);
  ahead.stopping = true;
  ahead.room.notify_one();
}

}  // namespace

void DosStartReadingAhead(const std::string& pattern, const std::string& prefix,
                          const std::vector<DosFoundFile>& files, DosShare share,
                          uint64_t most_bytes) {
  DosStopReadingAhead();
  if (files.empty() || dosserv::HostErrorInjected()) return;
  std::string directory = dosserv::SearchDirectoryOf(pattern);
  int folder_fd =
      open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) return;
  struct stat info;
  if (fstat(folder_fd, &info) != 0 ||
      dosserv::FileSystemOfOpen(folder_fd, info) != dosserv::HostFileSystem::kLocal) {
    close(folder_fd);
    return;
  }
  ahead.files.clear();
  ahead.files.reserve(files.size());
  for (const DosFoundFile& found : files) {
    AheadFile file;
    file.found = &found.name;
    auto size = static_cast<uint64_t>(std::max<int64_t>(found.identity.size, 0));
    file.wanted = size <= most_bytes;
    file.counted = file.wanted ? size : 0;
    ahead.files.push_back(std::move(file));
  }
  ahead.directory = directory.empty() || directory.back() == '/' ? directory : directory + "/";
  ahead.folder_fd = folder_fd;
  ahead.prefix = prefix;
  ahead.share = share;
  ahead.most_bytes = most_bytes;
  ahead.next = 0;
  ahead.bytes_held = 0;
  ahead.stopping = false;
  ahead.reading = 0;
  ahead.begun = dosserv::StartSharedStoppable(1, ReadFiles, StopReader);
  if (!ahead.begun) DosStopReadingAhead();
}

bool DosTakeReadAhead(const std::string& name, int16_t& error, std::vector<uint8_t>& bytes) {
  error = 0;
  bytes.clear();
  if (!ahead.begun || ahead.next >= ahead.files.size()) return false;
  AheadFile& file = ahead.files[ahead.next];
  const std::string& found = *file.found;
  const std::string& prefix = ahead.prefix;
  if (name.size() != prefix.size() + found.size() || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(prefix.size(), found.size(), found) != 0) {
    return false;
  }
  {
    std::unique_lock<std::mutex> lock(ahead.mutex);
    if (!file.done) {
      // The file is being read, or waits for room (it is next now: it goes).
      ahead.program_waits = true;
      if (ahead.reader_waits) ahead.room.notify_one();
      ahead.ready.wait(lock, [&] { return file.done; });
      ahead.program_waits = false;
    }
    ahead.bytes_held -= file.counted;
    ++ahead.next;
    bool room_made = ahead.next % kRefill == 0 || ahead.reading == ahead.next;
    if (ahead.reader_waits && room_made) ahead.room.notify_one();
  }
  bool finished = ahead.next == ahead.files.size();
  bool taken = true;
  dosserv::NoteHostReason(0);
  if (file.host_errno != 0) {
    // Mapped here, on the program's thread, as a failed open of it now would be.
    error = dosserv::MapHostError(file.host_errno, ahead.directory + found);
  } else if (file.error != 0) {
    error = file.error;
  } else if (file.held) {
    bytes.swap(file.bytes);
  } else {
    taken = false;
  }
  std::vector<uint8_t>().swap(file.bytes);
  if (finished) DosStopReadingAhead();
  return taken;
}

void DosStopReadingAhead() {
  // Other work begun in the background stops the reader (StopReader) and
  // waits for it; else it is stopped and waited for here.
  if (ahead.begun && !ahead.stopping) dosserv::FinishShared();
  ahead.begun = false;
  ahead.files.clear();
  ahead.files.shrink_to_fit();
  if (ahead.folder_fd >= 0) close(ahead.folder_fd);
  ahead.folder_fd = -1;
}
