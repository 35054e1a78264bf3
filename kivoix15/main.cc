// KIVOIX15: the sysop's tool for examining and mending an index file by hand.
//
//   KIVOIX15 CHECK file              every fault of the tree, one line each
//   KIVOIX15 LIST file [prefix]      keys and data ascending (only those with the prefix)
//   KIVOIX15 RLIST file              keys and data descending
//   KIVOIX15 FIND file prefix        the first key with the prefix
//   KIVOIX15 INSERT file key data    adds a key
//   KIVOIX15 DELETE file key         removes a key
//   KIVOIX15 BACKUP folder           copies the database of KIVO.CFG into folder,
//                                    under the writer locks (a consistent copy)
//
// Command words are case-insensitive. A listed key is its K characters, a
// blank and the data in decimal. Exit status 0 on success; otherwise 1 with
// "index status N" (or the faults) on one line each, 2 for a bad command line.
// The key length and order are taken from the file's own header, so an index
// made with other parameters can be examined too. Only INSERT creates a file.
//
// INSERT and DELETE write as every writer of the database does: they take the
// writer lock (waiting up to 60 seconds for another writer to finish, then
// "Database in use by another writer"), mend what a writer stopped in the
// middle of an operation left, and only then change the index. CHECK reads the
// index as it stands; a fault it finds there may be another program's
// operation half made, so it looks again under the writer lock before it
// reports any (and says so, and how long it waited for the lock).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "backupcmd.h"
#include "coding.h"
#include "dosserv.h"
#include "dosserv_safe.h"
#include "dostext.h"
#include "fatal.h"
#include "index.h"
#include "index_journal.h"
#include "indexcheck.h"
#include "program.h"
#include "writerlock.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// Deeper than this system's trees ever grow: the tool examines any index.
constexpr int16_t kToolHeightFactor = 24;

int Usage() {
  std::fprintf(stderr,
               "usage: KIVOIX15 CHECK file | LIST file [prefix] | RLIST file | FIND file prefix"
               " | INSERT file key data | DELETE file key | BACKUP folder\n");
  return kExitUsage;
}

int StatusFailure(int16_t status) {
  std::fprintf(stderr, "index status %d\n", status);
  return kExitFailed;
}

// The key length and order of an existing index, from its header; the
// system's own when the file is missing or too short (IndexOpen then tells).
void ReadParameters(const std::string& name, int16_t& k, int16_t& n) {
  k = kIndexKeyLength;
  n = kIndexOrder;
  DosHandle handle = kNoHandle;
  if (DosOpen(name, DosAccess::kRead, DosShare::kDenyNone, handle) != kDosOk) return;
  uint8_t header[kIndexHeaderSize];
  uint32_t got = 0;
  if (DosReadAt(handle, 0, header, kIndexHeaderSize, got) == kDosOk && got == kIndexHeaderSize) {
    uint16_t key_length = DecodeFixed16(header + kHeaderKeyLengthOffset);
    uint16_t order = DecodeFixed16(header + kHeaderOrderOffset);
    if (key_length >= 1 && key_length <= 255 && order >= 1 && order <= 255) {
      k = static_cast<int16_t>(key_length);
      n = static_cast<int16_t>(order);
    }
  }
  DosClose(handle);
}

// The writer lock on an index: 0 when held; else 1 with the report on
// standard error ("Database in use by another writer", or the open's error).
int TakeWriterLock(const std::string& name, DosHandle& lock) {
  int16_t error = AcquireWriterLock(name, DosShare::kDenyNone, lock);
  if (error == 0) return 0;
  WriteErrorLine(error == kWriterLockTimedOut ? kWriterLockTimeout : DosErrorName(error), name);
  return kExitFailed;
}

struct Tool {
  IndexWorkArea work;
  int16_t k = kIndexKeyLength;
  int16_t n = kIndexOrder;
  bool open = false;
  DosHandle writer_lock = kNoHandle;

  // The index is closed (its record removed) before another writer may start.
  ~Tool() {
    Close();
    ReleaseWriterLock(writer_lock);
  }
  int16_t Open(const std::string& name) {
    ReadParameters(name, k, n);
    int16_t words = 0;
    IndexWorkSize(k, n, kToolHeightFactor, words);
    work.assign(static_cast<size_t>(words) + 1, 0);
    int16_t status = 0;
    IndexOpen(name, k, n, kToolHeightFactor, work, status);
    open = status == kIndexOk;
    return status;
  }
  void Close() {
    if (!open) return;
    int16_t status = 0;
    IndexClose(work, status);
    open = false;
  }
  // Takes the writer lock on the index open here, mends what a stopped writer
  // left and opens the index again: 0, else the exit status (reported).
  int OpenForWriting(const std::string& name) {
    if (int failed = TakeWriterLock(name, writer_lock); failed != 0) return failed;
    open = false;
    int16_t status = ReopenIndexWith(name, k, n, kToolHeightFactor, work);
    open = status == kIndexOk;
    return open ? 0 : StatusFailure(status);
  }
  // One listed key: its K characters (control bytes shown as "?"), a blank, the data.
  void Print(const std::string& key, int32_t data) const {
    std::string shown = key.substr(0, static_cast<size_t>(k));
    for (char& c : shown) {
      unsigned char b = static_cast<unsigned char>(c);
      if (b < 32 || b == 127) c = '?';
    }
    std::printf("%s %d\n", shown.c_str(), data);
  }
};

// A look again at what looked wrong, the faults of the second look, and how
// it was made (for the last line).
struct SecondLook {
  std::vector<std::string> faults;
  std::string how;
  int failed = 0;  // the exit status when no second look could be had (reported)
};

// Looks again once no writer writes: under the writer lock, waiting for it as
// a writer does. Where the lock cannot be had at all (no write access to the
// index), the index is looked at again a few times, and a fault is reported
// only when every look found it.
SecondLook LookAgain(const std::string& name, const std::vector<std::string>& first) {
  SecondLook look;
  auto start = std::chrono::steady_clock::now();
  DosHandle lock = kNoHandle;
  int16_t error = AcquireWriterLock(name, DosShare::kDenyNone, lock);
  if (error == 0) {
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    look.faults = IndexCheck(name);
    ReleaseWriterLock(lock);
    char text[80];
    std::snprintf(text, sizeof text, ", after waiting %.1f s for it", waited);
    look.how = std::string("checked again under the writer lock") + (waited >= 0.05 ? text : "");
    return look;
  }
  if (error == kWriterLockTimedOut) {
    WriteErrorLine(kWriterLockTimeout, name);
    look.failed = kExitFailed;
    return look;
  }
  constexpr int kLooks = 4;
  look.faults = first;
  for (int i = 1; i < kLooks && !look.faults.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    std::vector<std::string> again = IndexCheck(name);
    std::erase_if(look.faults, [&](const std::string& fault) {
      return std::find(again.begin(), again.end(), fault) == again.end();
    });
  }
  look.how = "checked again without the writer lock: only the faults of every look";
  return look;
}

// An operation's record left in progress beside the index (the next writer
// completes it): a line for the sysop when the faults stay.
bool RecordLeftBeside(const std::string& name) {
  DosHandle handle = kNoHandle;
  DosNotOwn why = DosNotOwn::kOwn;
  if (DosOpenOwnFile(IndexJournalName(name), handle, why) != kDosOk) return false;
  uint8_t head[8] = {};
  uint32_t got = 0;
  bool in_progress = DosReadAt(handle, 0, head, sizeof head, got) == kDosOk && got == sizeof head &&
                     DecodeFixed32(head + 4) == 1;
  DosClose(handle);
  return in_progress;
}

int Check(const std::string& name) {
  std::vector<std::string> faults = IndexCheck(name);
  if (faults.empty()) {
    std::printf("no faults\n");
    return 0;
  }
  // What looked wrong may be another program's operation half made.
  SecondLook look = LookAgain(name, faults);
  if (look.failed != 0) return look.failed;
  if (look.faults.empty()) {
    std::printf("no faults (%s)\n", look.how.c_str());
    return 0;
  }
  for (const std::string& fault : look.faults) std::printf("%s\n", fault.c_str());
  if (RecordLeftBeside(name)) {
    std::printf("an operation was left in progress (%s): the next writer completes it\n",
                HostName(IndexJournalName(name)).c_str());
  }
  std::printf("(%s)\n", look.how.c_str());
  return kExitFailed;
}

int List(Tool& tool, const std::string* prefix) {
  std::string key(static_cast<size_t>(tool.k), ' ');
  int32_t data = 0;
  int16_t status = 0;
  int16_t length = 0;
  if (prefix != nullptr) {
    key = *prefix + key;
    length = static_cast<int16_t>(std::min(prefix->size(), static_cast<size_t>(tool.k)));
  }
  // A prefix of length 0 finds the smallest key of the index.
  IndexFindPrefix(length, key, tool.work, data, status);
  while (status == kIndexOk) {
    tool.Print(key, data);
    if (prefix != nullptr) {
      IndexNextPrefix(key, tool.work, data, status);
    } else {
      IndexNext(key, tool.work, data, status);
    }
  }
  return status == kIndexAbsent ? 0 : StatusFailure(status);
}

int ReverseList(Tool& tool) {
  // A look-up past every key puts the cursor after the greatest one.
  std::string key(static_cast<size_t>(tool.k), '\xFF');
  int32_t data = 0;
  int16_t status = 0;
  IndexFind(key, tool.work, data, status);
  if (status == kIndexOk) tool.Print(key, data);
  if (status != kIndexOk && status != kIndexAbsent) return StatusFailure(status);
  for (;;) {
    IndexPrevious(key, tool.work, data, status);
    if (status != kIndexOk) break;
    tool.Print(key, data);
  }
  return status == kIndexAbsent ? 0 : StatusFailure(status);
}

int Find(Tool& tool, const std::string& prefix) {
  std::string key = prefix + std::string(static_cast<size_t>(tool.k), ' ');
  int32_t data = 0;
  int16_t status = 0;
  int16_t length = static_cast<int16_t>(std::min(prefix.size(), static_cast<size_t>(tool.k)));
  IndexFindPrefix(length, key, tool.work, data, status);
  if (status != kIndexOk) return StatusFailure(status);
  tool.Print(key, data);
  return 0;
}

bool ParseData(const std::string& text, int32_t& data) {
  if (text.empty()) return false;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  if (*end != '\0' || value < INT32_MIN || value > INT32_MAX) return false;
  data = static_cast<int32_t>(value);
  return true;
}

int Run(const std::vector<std::string>& args) {
  if (args.size() < 2) return Usage();
  std::string command = UpperCase(args[0]);
  const std::string& name = args[1];
  size_t extra = args.size() - 2;
  if (command == "CHECK" && extra == 0) return Check(name);
  if (command == "BACKUP" && extra == 0) return RunBackup(name);
  bool reads = command == "LIST" || command == "RLIST" || command == "FIND" || command == "DELETE";
  bool known = (command == "LIST" && extra <= 1) || (command == "RLIST" && extra == 0) ||
               (command == "FIND" && extra == 1) || (command == "INSERT" && extra == 2) ||
               (command == "DELETE" && extra == 1);
  if (!known) return Usage();
  int32_t data = 0;
  if (command == "INSERT" && !ParseData(args[3], data)) return Usage();
  if (reads && FileExists(name) != kDosYes) {
    std::fprintf(stderr, "%s: %s\n", HostName(name).c_str(),
                 DosErrorName(kDosFileNotFound).c_str());
    return kExitFailed;
  }
  Tool tool;
  int16_t status = tool.Open(name);
  if (status != kIndexOk) return StatusFailure(status);
  if (command == "LIST") return List(tool, extra == 1 ? &args[2] : nullptr);
  if (command == "RLIST") return ReverseList(tool);
  if (command == "FIND") return Find(tool, args[2]);
  if (int failed = tool.OpenForWriting(name); failed != 0) return failed;
  if (command == "INSERT") {
    IndexInsert(args[2], tool.work, data, status);
  } else {
    IndexDelete(args[2], tool.work, data, status);
  }
  return status == kIndexOk ? 0 : StatusFailure(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (!StartProgram(argc, argv, "KIVOIX15")) return 0;
  std::vector<std::string> args(argv + 1, argv + argc);
  return Run(args);
}
