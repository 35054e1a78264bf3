// Names, errors, file handles, reads and writes of the DOS services layer.

#include "dosserv.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "dosserv_host.h"
#include "dosserv_safe.h"

namespace dosserv {
namespace {

// The failure seam: calls to let through first, then calls to fail.
int seam_skip = 0;
int seam_fail = 0;
int seam_errno = 0;

}  // namespace

int InjectedHostError() {
  if (seam_fail == 0) return 0;
  if (seam_skip > 0) {
    --seam_skip;
    return 0;
  }
  --seam_fail;
  return seam_errno;
}

bool HostErrorInjected() { return seam_fail != 0; }

std::string HostParent(const std::string& host_name) {
  std::string name = host_name;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  size_t slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return name.substr(0, slash);
}

std::string TemporaryNameBeside(const std::string& host_name, unsigned attempt) {
  size_t slash = host_name.find_last_of('/');
  std::string base = slash == std::string::npos ? host_name : host_name.substr(slash + 1);
  return HostParent(host_name) + "/." + base + "." + std::to_string(getpid()) + "." +
         std::to_string(attempt) + ".new";
}

int16_t MapHostError(int host_errno, const std::string& host_name) {
  NoteHostReason(host_errno);
  switch (host_errno) {
    case ENOENT: {
      struct stat info;
      std::string parent = HostParent(host_name);
      bool parent_is_directory = stat(parent.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
      return parent_is_directory ? kDosFileNotFound : kDosPathNotFound;
    }
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return kDosPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EEXIST:
    case ENOTEMPTY:
    case EBUSY:
    case ETXTBSY:
      return kDosAccessDenied;
    case EMFILE:
    case ENFILE:
      return kDosTooManyOpenFiles;
    case EBADF:
      return kDosInvalidHandle;
    case EROFS:
      return kDosWriteProtected;
    case ENXIO:
    case ENODEV:
    case ENOMEDIUM:
      return kDosDriveNotReady;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return kDosDiskFull;
    default:
      return kDosGeneralFailure;
  }
}

std::string TranslateName(const std::string& dos_name) {
  std::string name = dos_name;
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    name.erase(0, 2);
  }
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  return name;
}

}  // namespace dosserv

using dosserv::HandleState;
using dosserv::InjectedHostError;
using dosserv::LookupHandle;
using dosserv::MapHostError;

std::string DosErrorName(int16_t code) {
  switch (code) {
    case kDosOk:
      return "No error";
    case kDosFileNotFound:
      return "File not found";
    case kDosPathNotFound:
      return "Path not found";
    case kDosTooManyOpenFiles:
      return "Too many open files";
    case kDosAccessDenied:
      return "Access denied";
    case kDosInvalidHandle:
      return "Invalid handle";
    case kDosGeneralFailure:
      return "General failure";
    case kDosCurrentDirectory:
      return "Attempt to remove the current directory";
    case kDosNoMoreFiles:
      return "No more files";
    case kDosWriteProtected:
      return "Write-protected disk";
    case kDosDriveNotReady:
      return "Drive not ready";
    case kDosDiskFull:
      return "Disk full";
    default:
      return "DOS error " + std::to_string(code);
  }
}

// ---------------------------------------------------------------------------
// Case-insensitive resolution.

namespace {

bool EqualIgnoringCase(const std::string& a, const char* b) {
  size_t length = std::strlen(b);
  if (a.size() != length) return false;
  for (size_t i = 0; i < length; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// The entry of directory that equals component ignoring case, the byte-wise
// smallest when several do; empty when none does. read tells whether the
// directory could be read at all.
std::string MatchIgnoringCase(const std::string& directory, const std::string& component,
                              bool& read) {
  DIR* dir = opendir(directory.c_str());
  read = dir != nullptr;
  if (dir == nullptr) return "";
  std::string best;
  while (dirent* entry = readdir(dir)) {
    if (!EqualIgnoringCase(component, entry->d_name)) continue;
    if (best.empty() || std::strcmp(entry->d_name, best.c_str()) < 0) best = entry->d_name;
  }
  closedir(dir);
  return best;
}

// The last name whose resolution found a component missing, and no entry of
// its folder that matched it ignoring case. Resolved again at once (a writer
// looks for the index's record to mend it, and then makes it), the component
// is looked up again, but the folder is not read again to find it in another
// case: on a network file system that is trips to the server, and nothing this
// program did since can have made the name in another case (it forgets the
// name when it makes or renames one). It is forgotten too when another name is
// resolved, when a lock is granted or let go (what another program made
// before it let its lock go must be found), and after a second.
constexpr auto kUnmatchedKept = std::chrono::seconds(1);

struct Unmatched {
  std::string name;  // the translated name resolved; empty when none is kept
  std::string folder;
  std::string component;
  std::chrono::steady_clock::time_point when;
};

// What the last resolution made of a name it found missing, for the one call
// that follows it (the open or the look that the name was resolved for): the
// name is not there, and need not be asked for again.
struct Missing {
  std::string resolved;  // empty when the last resolution found its name
  bool last = false;     // the missing component was the name's last
};

// Made at their first use: a name may be resolved before this file's statics
// are made (the programs' own statics, a test's child before its main).
Unmatched& LastUnmatched() {
  static Unmatched* last = new Unmatched;
  return *last;
}
Missing& JustMissing() {
  static Missing* missing = new Missing;
  return *missing;
}

bool KnownUnmatched(const std::string& name, const std::string& folder,
                    const std::string& component) {
  const Unmatched& last = LastUnmatched();
  return !last.name.empty() && last.name == name && last.folder == folder &&
         last.component == component &&
         std::chrono::steady_clock::now() - last.when < kUnmatchedKept;
}

// Set while a name is resolved for a call that makes it where nothing stands.
bool resolving_to_make = false;

// Resolves one component of name after the part resolved so far (a folder's
// name ending in "/", or empty for the current folder): the exact entry when it
// is there, else the one that equals it ignoring case (component then names
// it). False when neither is there; absent tells that it is missing from a
// folder that could be read.
bool ResolveComponent(const std::string& name, const std::string& resolved, std::string& component,
                      bool& absent) {
  const std::string folder = resolved.empty() ? "." : resolved;
  // A name about to be made only where nothing stands (O_EXCL) need not be
  // looked up again when it was just found missing: the making tells.
  if (resolving_to_make && KnownUnmatched(name, folder, component)) {
    absent = true;
    return false;
  }
  struct stat info;
  if (lstat((resolved + component).c_str(), &info) == 0) return true;
  bool no_entry = errno == ENOENT;
  if (no_entry && KnownUnmatched(name, folder, component)) {
    absent = true;
    return false;
  }
  bool read = false;
  std::string match = MatchIgnoringCase(folder, component, read);
  if (!match.empty()) {
    component = match;
    LastUnmatched().name.clear();
    return true;
  }
  // Only a name missing from a folder that could be read is kept.
  absent = no_entry && read;
  if (absent) LastUnmatched() = {name, folder, component, std::chrono::steady_clock::now()};
  return false;
}

}  // namespace

namespace dosserv {

void ForgetUnmatchedName() {
  LastUnmatched().name.clear();
  JustMissing().resolved.clear();
}

int16_t KnownMissing(const std::string& host_name) {
  Missing& missing = JustMissing();
  if (missing.resolved.empty() || missing.resolved != host_name) return 0;
  missing.resolved.clear();
  NoteHostReason(ENOENT);
  return missing.last ? kDosFileNotFound : kDosPathNotFound;
}

std::string ResolveHostName(const std::string& name) {
  JustMissing().resolved.clear();
  if (name.empty()) return name;
  if (LastUnmatched().name != name) LastUnmatched().name.clear();
  std::string resolved = name[0] == '/' ? "/" : "";
  bool resolving = true;  // once a component is missing, the rest is taken as given
  bool absent = false;    // the component that stopped it is not there
  bool later = false;     // a component follows the missing one
  size_t start = 0;
  while (start < name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string component = name.substr(start, end - start);
    start = end + 1;
    if (component.empty()) continue;
    if (!resolved.empty() && resolved.back() != '/') resolved += '/';
    later |= !resolving;
    if (resolving && component != "." && component != "..") {
      resolving = ResolveComponent(name, resolved, component, absent);
    }
    resolved += component;
  }
  if (name.back() == '/' && resolved.back() != '/') resolved += '/';
  if (absent) JustMissing() = {resolved, !later};
  return resolved;
}

}  // namespace dosserv

std::string HostName(const std::string& dos_name) {
  std::string translated = dosserv::TranslateName(dos_name);
  std::string found;
  if (dosserv::FoundFileHostName(translated, found)) return found;
  return dosserv::ResolveHostName(translated);
}

namespace dosserv {

std::string HostNameToMake(const std::string& dos_name) {
  resolving_to_make = true;
  std::string host_name = HostName(dos_name);
  resolving_to_make = false;
  return host_name;
}

}  // namespace dosserv

// ---------------------------------------------------------------------------
// Handles.

namespace {

std::vector<HandleState> handles;

HandleState& Register(int fd, DosAccess access) {
  if (static_cast<size_t>(fd) >= handles.size()) handles.resize(static_cast<size_t>(fd) + 1);
  HandleState& state = handles[static_cast<size_t>(fd)];
  state = HandleState{};
  state.open = true;
  state.access = access;
  return state;
}

// Opens host_name with flags; with O_CREAT, a file that is there is opened as
// it is first (the common case, one call), and one that is not is made with
// O_EXCL, so that only the open that makes a file gives it the group's write
// bit of its folder (an existing file keeps its mode).
int OpenOrMake(const std::string& host_name, int flags, bool& made) {
  made = false;
  if ((flags & O_CREAT) == 0) return open(host_name.c_str(), flags, 0666);
  dosserv::ForgetUnmatchedName();  // the name may be made
  if ((flags & O_EXCL) != 0) {     // made by this open, or refused
    int opened = open(host_name.c_str(), flags, 0666);
    made = opened >= 0;
    if (made) dosserv::ShareFolderWrites(opened, host_name);
    return opened;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    int opened = open(host_name.c_str(), flags & ~O_CREAT, 0666);
    if (opened >= 0 || errno != ENOENT) return opened;
    opened = open(host_name.c_str(), flags | O_EXCL, 0666);
    if (opened >= 0) {
      made = true;
      dosserv::ShareFolderWrites(opened, host_name);
      return opened;
    }
    if (errno != EEXIST) return opened;  // made meanwhile by another: open it
  }
  return open(host_name.c_str(), flags, 0666);
}

int OpenFlags(DosAccess access) {
  switch (access) {
    case DosAccess::kRead:
      return O_RDONLY;
    case DosAccess::kWrite:
      return O_WRONLY;
    case DosAccess::kReadWrite:
      return O_RDWR;
  }
  return O_RDONLY;
}

}  // namespace

namespace dosserv {

void ShareFolderWrites(int fd, const std::string& host_name) {
  struct stat folder, file;
  if (stat(HostParent(host_name).c_str(), &folder) != 0 || (folder.st_mode & S_IWGRP) == 0) return;
  if (fstat(fd, &file) != 0 || (file.st_mode & S_IWGRP) != 0) return;
  fchmod(fd, (file.st_mode & 07777) | S_IRGRP | S_IWGRP);
}

namespace {
int last_host_errno = 0;
}  // namespace

void NoteHostReason(int host_errno) { last_host_errno = host_errno; }

HandleState* LookupHandle(DosHandle handle) {
  if (handle < 0 || static_cast<size_t>(handle) >= handles.size()) return nullptr;
  HandleState& state = handles[static_cast<size_t>(handle)];
  return state.open ? &state : nullptr;
}

void ForEachHandle(const std::function<void(int fd, HandleState& state)>& visit) {
  for (size_t fd = 0; fd < handles.size(); ++fd) {
    if (handles[fd].open) visit(static_cast<int>(fd), handles[fd]);
  }
}

namespace {

// What every open does once the host has opened the file: a directory is
// refused, the sharing mode is checked and claimed, the handle registered.
int16_t TakeOpenedFile(int opened, const std::string& host_name, DosAccess access, DosShare share,
                       bool made, int& fd, struct stat& info) {
  info = {};
  if (fstat(opened, &info) == 0 && S_ISDIR(info.st_mode)) {
    close(opened);
    return kDosAccessDenied;
  }
  int lock_fd = -1;
  int16_t error = EnforceSharing(host_name, access, share, opened, lock_fd);
  if (error != 0) {
    close(opened);
    return error;
  }
  HandleState& state = Register(opened, access);
  state.lock_fd = lock_fd;
  NoteFileSystem(opened, info, made, state);
  fd = opened;
  return 0;
}

}  // namespace

int16_t OpenHostFile(const std::string& host_name, DosAccess access, DosShare share,
                     int extra_flags, int& fd) {
  fd = kNoHandle;
  NoteHostReason(0);
  if (host_name.empty()) return kDosPathNotFound;
  if (int injected = InjectedHostError()) return MapHostError(injected, host_name);
  if ((extra_flags & O_CREAT) == 0) {
    if (int16_t missing = KnownMissing(host_name)) return missing;
  }
  int flags = OpenFlags(access) | extra_flags | O_CLOEXEC | O_NOCTTY;
  bool made = false;
  int opened = OpenOrMake(host_name, flags, made);
  if (opened < 0) return MapHostError(errno, host_name);
  struct stat info;
  return TakeOpenedFile(opened, host_name, access, share, made, fd, info);
}

int16_t OpenHostFileIn(int folder_fd, const std::string& name, const std::string& host_name,
                       DosShare share, int& fd, struct stat& info) {
  fd = kNoHandle;
  NoteHostReason(0);
  if (int injected = InjectedHostError()) return MapHostError(injected, host_name);
  int opened = openat(folder_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (opened < 0) return MapHostError(errno, host_name);
  int16_t error = TakeOpenedFile(opened, host_name, DosAccess::kRead, share, false, fd, info);
  // A file of a network file system may have caught up with its server since.
  if (error == 0 && LookupHandle(fd)->file_system != HostFileSystem::kLocal) fstat(fd, &info);
  return error;
}

}  // namespace dosserv

std::string DosHostReason() {
  return dosserv::last_host_errno == 0 ? std::string() : strerror(dosserv::last_host_errno);
}

int16_t DosOpen(const std::string& name, DosAccess access, DosShare share, DosHandle& handle) {
  return dosserv::OpenHostFile(HostName(name), access, share, 0, handle);
}

int16_t DosOpenOrCreate(const std::string& name, DosAccess access, DosShare share,
                        DosHandle& handle) {
  return dosserv::OpenHostFile(HostName(name), access, share, O_CREAT, handle);
}

int16_t DosCreate(const std::string& name, DosShare share, DosHandle& handle) {
  // The file is cut to 0 bytes only once the sharing modes allow this open: a
  // file that another program holds deny-write keeps its contents.
  std::string host_name = HostName(name);
  int16_t error = dosserv::OpenHostFile(host_name, DosAccess::kReadWrite, share, O_CREAT, handle);
  if (error != 0) return error;
  if (int injected = InjectedHostError(); injected != 0 || ftruncate(handle, 0) != 0) {
    error = MapHostError(injected != 0 ? injected : errno, host_name);
    DosClose(handle);
    handle = kNoHandle;
  }
  return error;
}

int16_t DosAppendAtEnd(DosHandle handle) {
  HandleState* state = LookupHandle(handle);
  if (state == nullptr) return kDosInvalidHandle;
  // O_APPEND is atomic on one machine only: on a network file system every
  // write of the handle goes to the end under a lock of the file instead.
  if (state->file_system != dosserv::HostFileSystem::kLocal) {
    state->append_locked = true;
    return 0;
  }
  int flags = fcntl(handle, F_GETFL);
  if (flags == -1 || fcntl(handle, F_SETFL, flags | O_APPEND) == -1) {
    return MapHostError(errno, "");
  }
  return 0;
}

int16_t DosClose(DosHandle handle) {
  HandleState* state = LookupHandle(handle);
  if (state == nullptr) return kDosInvalidHandle;
  // The close lets go of the writer lock the handle holds: what every handle
  // wrote reaches the server first, as at DosUnlockWriter. What did not reach
  // the server is the close's failure.
  if (state->writer_lock_fd == handle) dosserv::SyncEveryHandle();
  dosserv::SyncWrites(handle, *state);
  int unsynced = state->sync_errno;
  dosserv::ReleaseMapping(*state);
  dosserv::DropReadCache(handle);
  if (state->lock_fd >= 0 && state->lock_fd != handle) close(state->lock_fd);
  state->open = false;
  int injected = InjectedHostError();
  if (close(handle) != 0 && injected == 0) injected = errno;
  if (unsynced != 0) return MapHostError(unsynced, "");
  return injected == 0 || injected == EINTR ? 0 : MapHostError(injected, "");
}

// ---------------------------------------------------------------------------
// Reads and writes. A short read is the end of the file, not an error.

namespace {

int16_t ReadLoop(int fd, bool positioned, uint64_t offset, void* buffer, uint32_t count,
                 uint32_t& got) {
  got = 0;
  dosserv::NoteHostReason(0);
  auto* bytes = static_cast<uint8_t*>(buffer);
  while (got < count) {
    if (int injected = InjectedHostError()) return MapHostError(injected, "");
    ssize_t n = positioned ? pread(fd, bytes + got, count - got, static_cast<off_t>(offset + got))
                           : read(fd, bytes + got, count - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return MapHostError(errno, "");
    if (n == 0) break;
    got += static_cast<uint32_t>(n);
  }
  return 0;
}

}  // namespace

namespace dosserv {

int16_t WriteHandle(int fd, bool positioned, uint64_t offset, const void* buffer, uint32_t count,
                    uint32_t& written) {
  written = 0;
  dosserv::NoteHostReason(0);
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  while (written < count) {
    int error = InjectedHostError();
    if (error == 0) {
      ssize_t n = positioned ? pwrite(fd, bytes + written, count - written,
                                      static_cast<off_t>(offset + written))
                             : write(fd, bytes + written, count - written);
      if (n > 0) {
        written += static_cast<uint32_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      error = n < 0 ? errno : ENOSPC;
    }
    return written > 0 ? 0 : MapHostError(error, "");
  }
  return 0;
}

}  // namespace dosserv

int16_t DosRead(DosHandle handle, void* buffer, uint32_t count, uint32_t& got) {
  got = 0;
  HandleState* state = LookupHandle(handle);
  if (state == nullptr) return kDosInvalidHandle;
  dosserv::CatchUpBeforeUse(handle, *state);
  return ReadLoop(handle, false, 0, buffer, count, got);
}

int16_t DosWrite(DosHandle handle, const void* buffer, uint32_t count, uint32_t& written) {
  written = 0;
  HandleState* state = LookupHandle(handle);
  if (state == nullptr) return kDosInvalidHandle;
  dosserv::DropReadCache(handle);  // the cache follows positioned writes only
  if (state->append_locked) return dosserv::AppendUnderLock(handle, *state, buffer, count, written);
  dosserv::CatchUpBeforeUse(handle, *state);
  dosserv::NoteWrite(*state);
  return dosserv::WriteHandle(handle, false, 0, buffer, count, written);
}

int16_t DosReadAt(DosHandle handle, uint64_t offset, void* buffer, uint32_t count, uint32_t& got) {
  got = 0;
  HandleState* state = LookupHandle(handle);
  if (state == nullptr) return kDosInvalidHandle;
  if (count == 0) return 0;
  dosserv::CatchUpBeforeUse(handle, *state);
  int16_t error = 0;
  if (dosserv::ReadFromCache(handle, offset, buffer, count)) {
    got = count;
    return 0;
  }
  if (dosserv::ReadMapped(handle, *state, offset, buffer, count, got, error)) return error;
  error = ReadLoop(handle, true, offset, buffer, count, got);
  if (error == 0 && got == count) dosserv::KeepRead(handle, offset, buffer, count);
  return error;
}

int16_t DosWriteAt(DosHandle handle, uint64_t offset, const void* buffer, uint32_t count,
                   uint32_t& written) {
  written = 0;
  HandleState* state = LookupHandle(handle);
  if (state == nullptr) return kDosInvalidHandle;
  dosserv::CatchUpBeforeUse(handle, *state);
  dosserv::NoteWrite(*state);
  int16_t error = dosserv::WriteHandle(handle, true, offset, buffer, count, written);
  dosserv::FollowWrite(handle, offset, buffer, count, error == 0 && written == count);
  return error;
}

int16_t DosWriteAtMany(DosHandle handle, const DosBytes* pieces, size_t count) {
  HandleState* state = LookupHandle(handle);
  if (state == nullptr) return kDosInvalidHandle;
  if (state->file_system != dosserv::HostFileSystem::kLocal) {
    return dosserv::WriteGathered(handle, *state, pieces, count);
  }
  for (size_t i = 0; i < count; ++i) {
    uint32_t written = 0;
    int16_t error = DosWriteAt(handle, pieces[i].offset, pieces[i].bytes, pieces[i].count, written);
    if (error == 0 && written != pieces[i].count) error = kDosDiskFull;
    if (error != 0) return error;
  }
  return 0;
}

int16_t DosSeek(DosHandle handle, int64_t offset, int origin, int64_t& position) {
  HandleState* state = LookupHandle(handle);
  if (state == nullptr) return kDosInvalidHandle;
  if (origin == 2) dosserv::CatchUpBeforeUse(handle, *state);
  int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : -1;
  if (whence < 0) return kDosGeneralFailure;
  if (int injected = InjectedHostError()) return MapHostError(injected, "");
  off_t at = lseek(handle, static_cast<off_t>(offset), whence);
  if (at < 0) return MapHostError(errno, "");
  position = at;
  return 0;
}

int16_t DosFileSize(DosHandle handle, int64_t& size) {
  HandleState* state = LookupHandle(handle);
  if (state == nullptr) return kDosInvalidHandle;
  dosserv::CatchUpBeforeUse(handle, *state);
  if (int injected = InjectedHostError()) return MapHostError(injected, "");
  struct stat info;
  if (fstat(handle, &info) != 0) return MapHostError(errno, "");
  size = info.st_size;
  return 0;
}

int16_t DosSetFileSize(DosHandle handle, int64_t size) {
  HandleState* state = LookupHandle(handle);
  if (state == nullptr) return kDosInvalidHandle;
  if (size < 0) return kDosGeneralFailure;
  dosserv::DropReadCache(handle);
  dosserv::CatchUpBeforeUse(handle, *state);
  dosserv::NoteWrite(*state);
  if (int injected = InjectedHostError()) return MapHostError(injected, "");
  if (ftruncate(handle, static_cast<off_t>(size)) != 0) return MapHostError(errno, "");
  return 0;
}

// ---------------------------------------------------------------------------
// The failure seams.

void DosFailNextHostCall(int host_errno) { DosFailHostCalls(0, 1, host_errno); }

void DosFailHostCalls(int after, int count, int host_errno) {
  dosserv::seam_skip = after;
  dosserv::seam_fail = count;
  dosserv::seam_errno = host_errno;
}
