// Names, errors, file handles and sharing modes of the DOS services layer.

#include "dosserv.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

#include "dosserv_host.h"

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

std::string HostParent(const std::string& host_name) {
  std::string name = host_name;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  size_t slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return name.substr(0, slash);
}

int16_t MapHostError(int host_errno, const std::string& host_name) {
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

using dosserv::InjectedHostError;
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
// smallest when several do; empty when none does.
std::string MatchIgnoringCase(const std::string& directory, const std::string& component) {
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return "";
  std::string best;
  while (dirent* entry = readdir(dir)) {
    if (!EqualIgnoringCase(component, entry->d_name)) continue;
    if (best.empty() || std::strcmp(entry->d_name, best.c_str()) < 0) best = entry->d_name;
  }
  closedir(dir);
  return best;
}

}  // namespace

namespace dosserv {

std::string ResolveHostName(const std::string& name) {
  if (name.empty()) return name;
  std::string resolved = name[0] == '/' ? "/" : "";
  bool resolving = true;  // once a component is missing, the rest is taken as given
  size_t start = 0;
  while (start < name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string component = name.substr(start, end - start);
    start = end + 1;
    if (component.empty()) continue;
    if (!resolved.empty() && resolved.back() != '/') resolved += '/';
    struct stat info;
    if (resolving && component != "." && component != ".." &&
        lstat((resolved + component).c_str(), &info) != 0) {
      std::string match = MatchIgnoringCase(resolved.empty() ? "." : resolved, component);
      if (match.empty()) {
        resolving = false;
      } else {
        component = match;
      }
    }
    resolved += component;
  }
  if (name.back() == '/' && resolved.back() != '/') resolved += '/';
  return resolved;
}

}  // namespace dosserv

std::string HostName(const std::string& dos_name) {
  return dosserv::ResolveHostName(dosserv::TranslateName(dos_name));
}

// ---------------------------------------------------------------------------
// Handles.

namespace {

struct HandleState {
  bool open = false;
  DosAccess access = DosAccess::kRead;
  int lock_fd = -1;         // holds the sharing-mode locks; -1 when unenforced
  int writer_lock_fd = -1;  // the descriptor holding the writer lock
  bool mapped_reads = false;
  const uint8_t* map = nullptr;
  size_t map_capacity = 0;  // bytes of address space mapped
  size_t map_valid = 0;     // bytes of the file known to lie inside the mapping
};

std::vector<HandleState> handles;

HandleState* Lookup(DosHandle handle) {
  if (handle < 0 || static_cast<size_t>(handle) >= handles.size()) return nullptr;
  HandleState& state = handles[static_cast<size_t>(handle)];
  return state.open ? &state : nullptr;
}

HandleState& Register(int fd, DosAccess access) {
  if (static_cast<size_t>(fd) >= handles.size()) handles.resize(static_cast<size_t>(fd) + 1);
  HandleState& state = handles[static_cast<size_t>(fd)];
  state = HandleState{};
  state.open = true;
  state.access = access;
  return state;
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

// ---------------------------------------------------------------------------
// Sharing modes. Each enforced open holds shared locks on the bytes that say
// what it does and what it denies; another open tests them first.

constexpr off_t kShareBase = off_t{1} << 32;
constexpr off_t kHasReadByte = kShareBase + 0;
constexpr off_t kHasWriteByte = kShareBase + 1;
constexpr off_t kDeniesReadByte = kShareBase + 2;
constexpr off_t kDeniesWriteByte = kShareBase + 3;
constexpr off_t kSerialiseByte = kShareBase + 4;
constexpr off_t kWriterLockByte = off_t{1} << 40;

constexpr auto kSerialiseWait = std::chrono::seconds(2);
constexpr auto kLockRetry = std::chrono::milliseconds(2);

struct ShareClaim {
  bool reads = false;
  bool writes = false;
  bool denies_read = false;
  bool denies_write = false;
};

ShareClaim ClaimOf(DosAccess access, DosShare share) {
  ShareClaim claim;
  claim.reads = access != DosAccess::kWrite;
  claim.writes = access != DosAccess::kRead;
  claim.denies_read = share == DosShare::kDenyBoth || share == DosShare::kDenyRead;
  claim.denies_write = share == DosShare::kDenyBoth || share == DosShare::kDenyWrite;
  return claim;
}

enum class LockResult { kDone, kConflict, kUnsupported };

LockResult LockByte(int fd, int command, short type, off_t offset) {
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = offset;
  lock.l_len = 1;
  if (fcntl(fd, command, &lock) != 0) {
    if (errno == EAGAIN || errno == EACCES) return LockResult::kConflict;
    return LockResult::kUnsupported;
  }
  if (command == F_OFD_GETLK && lock.l_type != F_UNLCK) return LockResult::kConflict;
  return LockResult::kDone;
}

// Tests whether another open's bytes forbid this claim.
LockResult TestClaim(int fd, const ShareClaim& claim) {
  const std::pair<bool, off_t> tests[] = {{claim.reads, kDeniesReadByte},
                                          {claim.writes, kDeniesWriteByte},
                                          {claim.denies_read, kHasReadByte},
                                          {claim.denies_write, kHasWriteByte}};
  for (const auto& [wanted, byte] : tests) {
    if (!wanted) continue;
    LockResult result = LockByte(fd, F_OFD_GETLK, F_WRLCK, byte);
    if (result != LockResult::kDone) return result;
  }
  return LockResult::kDone;
}

LockResult TakeClaim(int fd, const ShareClaim& claim) {
  const std::pair<bool, off_t> bytes[] = {{claim.reads, kHasReadByte},
                                          {claim.writes, kHasWriteByte},
                                          {claim.denies_read, kDeniesReadByte},
                                          {claim.denies_write, kDeniesWriteByte}};
  for (const auto& [wanted, byte] : bytes) {
    if (!wanted) continue;
    LockResult result = LockByte(fd, F_OFD_SETLK, F_RDLCK, byte);
    if (result != LockResult::kDone) return result;
  }
  return LockResult::kDone;
}

bool TakeSerialiser(int fd) {
  auto deadline = std::chrono::steady_clock::now() + kSerialiseWait;
  while (true) {
    LockResult result = LockByte(fd, F_OFD_SETLK, F_WRLCK, kSerialiseByte);
    if (result == LockResult::kDone) return true;
    if (result == LockResult::kUnsupported) return false;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kLockRetry);
  }
}

// The test, the claim and a second test after the claim. The second test makes
// two opens that raced past each other's first test see each other (at worst
// both fail); the serialising byte keeps such races from happening at all.
LockResult ClaimSharing(int lock_fd, bool lock_fd_writable, const ShareClaim& claim) {
  bool serialised = lock_fd_writable && TakeSerialiser(lock_fd);
  LockResult result = TestClaim(lock_fd, claim);
  if (result == LockResult::kDone) result = TakeClaim(lock_fd, claim);
  if (result == LockResult::kDone) result = TestClaim(lock_fd, claim);
  if (serialised) LockByte(lock_fd, F_OFD_SETLK, F_UNLCK, kSerialiseByte);
  return result;
}

// Opens the descriptor that carries the sharing locks: a lock that excludes
// needs write access, a shared one read access, so read and write when allowed.
int OpenLockDescriptor(const std::string& host_name, bool& writable) {
  int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int fd = open(host_name.c_str(), O_RDWR | flags);
  writable = fd >= 0;
  if (fd < 0) fd = open(host_name.c_str(), O_RDONLY | flags);
  return fd;
}

// 0 with lock_fd holding the claim (or -1 when the host cannot enforce it), 5
// on a sharing conflict.
int16_t EnforceSharing(const std::string& host_name, DosAccess access, DosShare share,
                       int& lock_fd) {
  lock_fd = -1;
  if (share == DosShare::kCompat) return 0;
  bool writable = false;
  int fd = OpenLockDescriptor(host_name, writable);
  if (fd < 0) return 0;
  LockResult result = ClaimSharing(fd, writable, ClaimOf(access, share));
  if (result == LockResult::kDone) {
    lock_fd = fd;
    return 0;
  }
  close(fd);  // drops whatever part of the claim was taken
  return result == LockResult::kConflict ? kDosAccessDenied : 0;
}

void Unmap(HandleState& state) {
  if (state.map != nullptr) munmap(const_cast<uint8_t*>(state.map), state.map_capacity);
  state.map = nullptr;
  state.map_capacity = 0;
  state.map_valid = 0;
}

}  // namespace

namespace dosserv {

int16_t OpenHostFile(const std::string& host_name, DosAccess access, DosShare share,
                     int extra_flags, int& fd) {
  fd = kNoHandle;
  if (host_name.empty()) return kDosPathNotFound;
  if (int injected = InjectedHostError()) return MapHostError(injected, host_name);
  int opened =
      open(host_name.c_str(), OpenFlags(access) | extra_flags | O_CLOEXEC | O_NOCTTY, 0666);
  if (opened < 0) return MapHostError(errno, host_name);
  struct stat info;
  if (fstat(opened, &info) == 0 && S_ISDIR(info.st_mode)) {
    close(opened);
    return kDosAccessDenied;
  }
  int lock_fd = -1;
  int16_t error = EnforceSharing(host_name, access, share, lock_fd);
  if (error != 0) {
    close(opened);
    return error;
  }
  HandleState& state = Register(opened, access);
  state.lock_fd = lock_fd;
  fd = opened;
  return 0;
}

}  // namespace dosserv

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

int16_t DosClose(DosHandle handle) {
  HandleState* state = Lookup(handle);
  if (state == nullptr) return kDosInvalidHandle;
  Unmap(*state);
  if (state->lock_fd >= 0) close(state->lock_fd);
  state->open = false;
  int injected = InjectedHostError();
  if (close(handle) != 0 && injected == 0) injected = errno;
  return injected == 0 || injected == EINTR ? 0 : MapHostError(injected, "");
}

// ---------------------------------------------------------------------------
// Reads and writes. A short read is the end of the file, not an error.

namespace {

int16_t ReadLoop(int fd, bool positioned, uint64_t offset, void* buffer, uint32_t count,
                 uint32_t& got) {
  got = 0;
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

// A write that stops part-way reports what went; the error shows only when
// nothing went at all.
int16_t WriteLoop(int fd, bool positioned, uint64_t offset, const void* buffer, uint32_t count,
                  uint32_t& written) {
  written = 0;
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

// A mapped file that another program cuts shorter raises SIGBUS on the pages
// past its new end. The copy out of the mapping is guarded: the fault makes it
// fail, and the read goes to the file instead, where it comes back short.
// volatile: the stores around the copy must stay where they are.
sigjmp_buf* volatile copy_fault_jump = nullptr;

void OnCopyFault(int signal_number) {
  if (copy_fault_jump != nullptr) siglongjmp(*copy_fault_jump, 1);
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

void InstallCopyFaultHandler() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction action {};
  action.sa_handler = OnCopyFault;
  sigemptyset(&action.sa_mask);
  // Not blocked while it runs: the jump out of it then needs no saved mask,
  // which keeps the guard off the system calls.
  action.sa_flags = SA_NODEFER;
  sigaction(SIGBUS, &action, nullptr);
}

bool GuardedCopy(void* buffer, const uint8_t* source, size_t count) {
  sigjmp_buf jump;
  if (sigsetjmp(jump, 0) != 0) {
    copy_fault_jump = nullptr;
    return false;
  }
  copy_fault_jump = &jump;
  std::memcpy(buffer, source, count);
  copy_fault_jump = nullptr;
  return true;
}

// Makes the mapping cover end when the file has grown that far. The mapping
// reserves room beyond the file so that a growing file seldom needs a remap.
bool MapToCover(int fd, HandleState& state, uint64_t end) {
  struct stat info;
  if (fstat(fd, &info) != 0) return false;
  size_t size = static_cast<size_t>(info.st_size);
  if (end > size) return false;
  if (size > state.map_capacity) {
    constexpr size_t kSlack = size_t{16} << 20;
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t capacity = (size + std::max(size, kSlack) + page - 1) / page * page;
    Unmap(state);
    void* map = mmap(nullptr, capacity, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
      state.mapped_reads = false;
      return false;
    }
    state.map = static_cast<const uint8_t*>(map);
    state.map_capacity = capacity;
  }
  state.map_valid = size;
  return true;
}

}  // namespace

int16_t DosRead(DosHandle handle, void* buffer, uint32_t count, uint32_t& got) {
  got = 0;
  if (Lookup(handle) == nullptr) return kDosInvalidHandle;
  return ReadLoop(handle, false, 0, buffer, count, got);
}

int16_t DosWrite(DosHandle handle, const void* buffer, uint32_t count, uint32_t& written) {
  written = 0;
  if (Lookup(handle) == nullptr) return kDosInvalidHandle;
  return WriteLoop(handle, false, 0, buffer, count, written);
}

int16_t DosReadAt(DosHandle handle, uint64_t offset, void* buffer, uint32_t count, uint32_t& got) {
  got = 0;
  HandleState* state = Lookup(handle);
  if (state == nullptr) return kDosInvalidHandle;
  if (count == 0) return 0;
  if (state->mapped_reads) {
    uint64_t end = offset + count;
    if (end <= state->map_valid || MapToCover(handle, *state, end)) {
      if (int injected = InjectedHostError()) return MapHostError(injected, "");
      if (GuardedCopy(buffer, state->map + offset, count)) {
        got = count;
        return 0;
      }
      Unmap(*state);  // the file was cut shorter: read it from now on
      state->mapped_reads = false;
    }
  }
  return ReadLoop(handle, true, offset, buffer, count, got);
}

int16_t DosWriteAt(DosHandle handle, uint64_t offset, const void* buffer, uint32_t count,
                   uint32_t& written) {
  written = 0;
  if (Lookup(handle) == nullptr) return kDosInvalidHandle;
  return WriteLoop(handle, true, offset, buffer, count, written);
}

int16_t DosSeek(DosHandle handle, int64_t offset, int origin, int64_t& position) {
  if (Lookup(handle) == nullptr) return kDosInvalidHandle;
  int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : -1;
  if (whence < 0) return kDosGeneralFailure;
  if (int injected = InjectedHostError()) return MapHostError(injected, "");
  off_t at = lseek(handle, static_cast<off_t>(offset), whence);
  if (at < 0) return MapHostError(errno, "");
  position = at;
  return 0;
}

int16_t DosFileSize(DosHandle handle, int64_t& size) {
  if (Lookup(handle) == nullptr) return kDosInvalidHandle;
  if (int injected = InjectedHostError()) return MapHostError(injected, "");
  struct stat info;
  if (fstat(handle, &info) != 0) return MapHostError(errno, "");
  size = info.st_size;
  return 0;
}

namespace {
bool mapped_reads_allowed = true;
}  // namespace

void DosAllowMappedReads(bool allowed) { mapped_reads_allowed = allowed; }

void DosEnableMappedReads(DosHandle handle) {
  HandleState* state = Lookup(handle);
  if (mapped_reads_allowed && state != nullptr && state->access != DosAccess::kWrite) {
    InstallCopyFaultHandler();
    state->mapped_reads = true;
  }
}

// ---------------------------------------------------------------------------
// The writer lock.

int16_t DosLockWriter(DosHandle handle, int timeout_seconds) {
  HandleState* state = Lookup(handle);
  if (state == nullptr) return kDosInvalidHandle;
  // An exclusive lock needs a descriptor open for writing.
  int fd = state->access != DosAccess::kRead || state->lock_fd < 0 ? handle : state->lock_fd;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  while (true) {
    LockResult result = LockByte(fd, F_OFD_SETLK, F_WRLCK, kWriterLockByte);
    if (result == LockResult::kDone) {
      state->writer_lock_fd = fd;
      return 0;
    }
    if (result == LockResult::kUnsupported) return 0;  // the host cannot enforce it
    if (std::chrono::steady_clock::now() >= deadline) return kDosAccessDenied;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void DosUnlockWriter(DosHandle handle) {
  HandleState* state = Lookup(handle);
  if (state == nullptr || state->writer_lock_fd < 0) return;
  LockByte(state->writer_lock_fd, F_OFD_SETLK, F_UNLCK, kWriterLockByte);
  state->writer_lock_fd = -1;
}

// ---------------------------------------------------------------------------
// The failure seams.

void DosFailNextHostCall(int host_errno) { DosFailHostCalls(0, 1, host_errno); }

void DosFailHostCalls(int after, int count, int host_errno) {
  dosserv::seam_skip = after;
  dosserv::seam_fail = count;
  dosserv::seam_errno = host_errno;
}
