// Files read ahead of their use. A build reads tens of thousands of small
// archives one after another, and half its time went to opening, locking and
// reading them while the index waited; a thread of the layer's own now does
// that a few files ahead, and the program finds each one's bytes in memory when
// it comes to it. Each file is opened, claimed and read as DosOpen and DosRead
// would, only earlier: what the program learns of it is what an open at that
// moment would have shown.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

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

// A folder of the read-ahead: where its files are opened, and the prefix the
// program asks for them by.
struct AheadFolder {
  std::string directory;  // the host folder, with its "/", for the names of errors
  std::string prefix;
  int fd = -1;  // -1: its files are the program's to read (a network file system)
};

// A file of a listing, which the program keeps until the read-ahead ends.
struct AheadFile {
  const std::string* found = nullptr;  // its name in the folder
  uint32_t folder = 0;
  bool wanted = false;   // in a folder read ahead, and no larger than most bytes, as listed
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
  std::condition_variable work;   // the reader waits for a read-ahead to begin
  std::condition_variable room;   // the reader waits for the program to take files
  std::condition_variable ready;  // the program waits for its file, or the reader's end
  std::vector<AheadFolder> folders;
  std::vector<AheadFile> files;
  DosShare share = DosShare::kDenyNone;
  uint64_t most_bytes = 0;
  size_t next = 0;          // the next file the program takes
  uint64_t bytes_held = 0;  // what the files read and not taken count
  uint64_t round = 0;       // read-aheads begun
  bool reader_busy = false;
  bool program_waits = false;
  bool reader_waits = false;
  size_t reading = 0;  // the file the reader is at
  bool stopping = false;
  bool begun = false;
};

// Never destroyed: the reader waits on it until the program ends.
ReadAhead& ahead = *new ReadAhead;

// The whole contents of the regular file open on fd (info: its status), up to
// most bytes: false when it holds more, or a read fails (the program's own
// read then meets it).
bool ReadWhole(int fd, const struct stat& info, uint64_t most, std::vector<uint8_t>& bytes) {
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
  const AheadFolder& folder = ahead.folders[file.folder];
  int fd = openat(folder.fd, file.found->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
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
    file.error = dosserv::EnforceSharing(folder.directory + *file.found, DosAccess::kRead,
                                         ahead.share, fd, lock_fd);
    if (file.error == 0) {
      file.held = ReadWhole(fd, info, ahead.most_bytes, file.bytes);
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

// One read-ahead: every file in turn, as room is made. A file the stop came
// before is done with nothing read: the program opens it.
void ReadFiles() {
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

// The reader thread: one read-ahead after another, as they are begun.
void Reader() {
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(ahead.mutex);
      ahead.work.wait(lock, [&] { return ahead.round != seen; });
      seen = ahead.round;
    }
    ReadFiles();
    std::lock_guard<std::mutex> lock(ahead.mutex);
    ahead.reader_busy = false;
    ahead.ready.notify_one();
  }
}

// Whether the reader thread runs, started at the first read-ahead (none with
// one processor, nor in a forked child, which has none of its parent's).
bool HaveReader() {
  static const pid_t owner = getpid();
  static const bool running =
      std::thread::hardware_concurrency() > 1 && dosserv::StartLayerThread(Reader);
  return running && owner == getpid();
}

void CloseFolders() {
  for (AheadFolder& folder : ahead.folders) {
    if (folder.fd >= 0) close(folder.fd);
  }
  ahead.folders.clear();
}

// The folder of a pattern opened for the reader, on a local file system only.
AheadFolder OpenFolder(const DosReadAheadFolder& given) {
  AheadFolder folder;
  folder.prefix = given.prefix;
  std::string directory = dosserv::SearchDirectoryOf(given.pattern);
  folder.directory = directory.empty() || directory.back() == '/' ? directory : directory + "/";
  int fd = open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat info;
  if (fd >= 0 && (fstat(fd, &info) != 0 ||
                  dosserv::FileSystemOfOpen(fd, info) != dosserv::HostFileSystem::kLocal)) {
    close(fd);
    fd = -1;
  }
  folder.fd = fd;
  return folder;
}

}  // namespace

void DosStartReadingAhead(const std::vector<DosReadAheadFolder>& folders, DosShare share,
                          uint64_t most_bytes) {
  DosStopReadingAhead();
  if (folders.empty() || dosserv::HostErrorInjected() || !HaveReader()) return;
  for (uint32_t f = 0; f < folders.size(); ++f) {
    ahead.folders.push_back(OpenFolder(folders[f]));
    for (const DosFoundFile& found : *folders[f].files) {
      AheadFile file;
      file.found = &found.name;
      file.folder = f;
      auto size = static_cast<uint64_t>(std::max<int64_t>(found.identity.size, 0));
      file.wanted = ahead.folders.back().fd >= 0 && size <= most_bytes;
      file.counted = file.wanted ? size : 0;
      ahead.files.push_back(std::move(file));
    }
  }
  if (ahead.files.empty()) {
    CloseFolders();
    return;
  }
  std::lock_guard<std::mutex> lock(ahead.mutex);
  ahead.share = share;
  ahead.most_bytes = most_bytes;
  ahead.next = 0;
  ahead.bytes_held = 0;
  ahead.reading = 0;
  ahead.stopping = false;
  ahead.reader_busy = true;
  ahead.begun = true;
  ++ahead.round;
  ahead.work.notify_one();
}

bool DosTakeReadAhead(const std::string& name, int16_t& error, std::vector<uint8_t>& bytes) {
  error = 0;
  bytes.clear();
  if (!ahead.begun || ahead.next >= ahead.files.size()) return false;
  AheadFile& file = ahead.files[ahead.next];
  const AheadFolder& folder = ahead.folders[file.folder];
  const std::string& found = *file.found;
  const std::string& prefix = folder.prefix;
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
    error = dosserv::MapHostError(file.host_errno, folder.directory + found);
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
  if (ahead.begun) {
    std::unique_lock<std::mutex> lock(ahead.mutex);
    ahead.stopping = true;
    ahead.room.notify_one();
    ahead.ready.wait(lock, [] { return !ahead.reader_busy; });
  }
  ahead.begun = false;
  ahead.files.clear();
  ahead.files.shrink_to_fit();
  CloseFolders();
}
