// Removing the entries the tester listed for deletion from the upload. The
// upload is read once, by the suite's own ZIP module, the reading the tester
// made: the tester names each listed entry by its place (KIVO-DEL.POS), and an
// entry is removed by its local header's offset, never by a name that two
// entries may share, that the tester shortened (a nested archive under a
// folder) or that the central directory spells otherwise.
//
// libzip only writes the new archive. Its index i is the central directory's
// i-th entry, so an entry maps to libzip through the directory entry whose
// local header offset is the entry's. An entry the directory does not name
// (it disagrees with the local headers) vanishes when libzip writes the
// archive anew, since libzip copies only what the directory names: the
// rewrite is forced then. An upload with bytes before the archive that the
// directory's offsets do not count (a stub put in front), which libzip cannot
// open, is handed to libzip without them and so written anew without its stub.
//
// libzip writes in the work folder; the result is copied beside the upload
// under a short name of the adapter's own (.kivo-XXXXXX, so an upload name of
// 255 bytes is no obstacle), flushed, checked with the module (its walk must be
// the old walk less the removed entries, and its central directory must name
// every walked entry), and renamed over the upload only then, and only while
// the upload is still the file tested. Any failure leaves the upload as it
// was.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <set>
#include <type_traits>

#include "host.h"

namespace {

const char kRewriteName[] = "REWRITE.ZIP";

// libzip is loaded when a removal needs it, not linked: linking it loads it
// and its compression and crypto libraries on every run, which would more
// than double the adapter's own start-up time.
struct Libzip {
  decltype(&zip_close) close = nullptr;
  decltype(&zip_delete) delete_index = nullptr;
  decltype(&zip_discard) discard = nullptr;
  decltype(&zip_error_fini) error_fini = nullptr;
  decltype(&zip_error_init_with_code) error_init_with_code = nullptr;
  decltype(&zip_error_strerror) error_strerror = nullptr;
  decltype(&zip_file_add) file_add = nullptr;
  decltype(&zip_get_name) get_name = nullptr;
  decltype(&zip_get_num_entries) get_num_entries = nullptr;
  decltype(&zip_open) open = nullptr;
  decltype(&zip_source_buffer) source_buffer = nullptr;
  decltype(&zip_source_free) source_free = nullptr;
  decltype(&zip_strerror) strerror = nullptr;
};

// The loaded library, or nullptr with a message in error.
const Libzip* LoadLibzip(std::string& error) {
  static Libzip lib;
  static bool loaded = false;
  if (loaded) return &lib;
  void* handle = dlopen(KIVO_LIBZIP_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    error = std::string("cannot load libzip: ") + dlerror();
    return nullptr;
  }
  bool complete = true;
  auto find = [&](auto& function, const char* name) {
    function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(handle, name));
    if (function == nullptr) complete = false;
  };
  find(lib.close, "zip_close");
  find(lib.delete_index, "zip_delete");
  find(lib.discard, "zip_discard");
  find(lib.error_fini, "zip_error_fini");
  find(lib.error_init_with_code, "zip_error_init_with_code");
  find(lib.error_strerror, "zip_error_strerror");
  find(lib.file_add, "zip_file_add");
  find(lib.get_name, "zip_get_name");
  find(lib.get_num_entries, "zip_get_num_entries");
  find(lib.open, "zip_open");
  find(lib.source_buffer, "zip_source_buffer");
  find(lib.source_free, "zip_source_free");
  find(lib.strerror, "zip_strerror");
  if (!complete) {
    error = "the libzip found lacks a function the adapter uses";
    return nullptr;
  }
  loaded = true;
  return &lib;
}

std::string LibzipError(const Libzip& z, int code) {
  zip_error_t error;
  z.error_init_with_code(&error, code);
  std::string text = z.error_strerror(&error);
  z.error_fini(&error);
  return text;
}

// One line of KIVO-DEL.POS: "ENTRY OFFSET CRC WHERE".
struct Place {
  uint64_t offset = 0;
  std::string crc_text;
  bool in_upload = false;  // WHERE "U"; "N": in a nested archive
};

bool IsDecimal(const std::string& text) {
  if (text.empty() || text.size() > 19) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ParsePlace(const std::string& line, Place& place) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (start <= line.size()) {
    size_t blank = line.find(' ', start);
    if (blank == std::string::npos) blank = line.size();
    fields.push_back(line.substr(start, blank - start));
    start = blank + 1;
  }
  if (fields.size() != 4 || !IsDecimal(fields[0]) || !IsDecimal(fields[1])) return false;
  if (fields[2].size() != 8 || (fields[3] != "U" && fields[3] != "N")) return false;
  place.offset = std::stoull(fields[1]);
  place.crc_text = fields[2];
  place.in_upload = fields[3] == "U";
  return true;
}

bool IsNestedArchive(const std::string& name) {
  return name.size() >= 4 && strcasecmp(name.c_str() + name.size() - 4, ".zip") == 0;
}

// The walked entries of the upload itself that the tester listed, by index;
// the lines that name no such entry go to not_removed with the reason. A
// listed member of a nested archive stays, unless every nested archive of the
// upload goes (it then goes with its own).
std::set<size_t> ChooseEntries(const UploadReading& reading, const std::vector<std::string>& lines,
                               const std::vector<std::string>& places, Removal& result) {
  std::set<size_t> chosen;
  std::vector<std::string> nested;
  for (size_t i = 0; i < lines.size(); ++i) {
    Place place;
    if (i >= places.size() || !ParsePlace(places[i], place)) {
      result.not_removed.push_back(lines[i] + " (the tester gave no place)");
      continue;
    }
    if (!place.in_upload) {
      nested.push_back(lines[i] + " (in a nested archive)");
      continue;
    }
    size_t found = reading.entries.size();
    for (size_t j = 0; j < reading.entries.size(); ++j) {
      const MemberEntry& entry = reading.entries[j];
      if (entry.offset == place.offset && entry.crc_text == place.crc_text) found = j;
    }
    if (found == reading.entries.size()) {
      result.not_removed.push_back(lines[i] + " (not in the upload where the tester read it)");
    } else {
      chosen.insert(found);
    }
  }
  bool every_nested_goes = true;
  for (size_t j = 0; j < reading.entries.size(); ++j) {
    if (IsNestedArchive(reading.entries[j].name) && chosen.count(j) == 0) every_nested_goes = false;
  }
  if (!every_nested_goes) {
    result.not_removed.insert(result.not_removed.end(), nested.begin(), nested.end());
  }
  return chosen;
}

// Name and CRC of every entry of a walk, sorted: libzip writes the entries in
// directory order and may write the dates anew (through time_t), so order and
// dates are not compared.
std::vector<std::pair<std::string, std::string>> Contents(const std::vector<MemberEntry>& entries,
                                                          const std::set<size_t>& except) {
  std::vector<std::pair<std::string, std::string>> contents;
  for (size_t j = 0; j < entries.size(); ++j) {
    if (except.count(j) == 0) contents.emplace_back(entries[j].name, entries[j].crc_text);
  }
  std::sort(contents.begin(), contents.end());
  return contents;
}

// The archive libzip rewrites, in the work folder: the upload's bytes (a hard
// link to the work copy), or without a stub that the offsets do not count.
bool PrepareRewrite(const StagedUpload& staged, uint64_t shift, const std::string& target,
                    std::string& error) {
  struct stat info;
  if (fstat(staged.fd, &info) != 0) {
    error = std::string("cannot read the work copy: ") + strerror(errno);
    return false;
  }
  if (shift == 0 && linkat(AT_FDCWD, ProcName(staged.fd).c_str(), AT_FDCWD, target.c_str(),
                           AT_SYMLINK_FOLLOW) == 0) {
    return true;
  }
  uint64_t size = static_cast<uint64_t>(info.st_size);
  if (shift > size) {
    error = "the central directory lies outside the upload";
    return false;
  }
  int code = 0;
  return CopyToNewFile(staged.fd, shift, size - shift, target, code, error);
}

// Deletes with libzip the directory entries at the chosen entries' offsets and
// writes the archive anew; false with a message in error.
bool RewriteWithLibzip(const Libzip& z, const std::string& archive, const CentralListing& listing,
                       const std::set<uint64_t>& offsets, std::string& error) {
  int code = 0;
  zip_t* zip = z.open(archive.c_str(), 0, &code);
  if (zip == nullptr) {
    error = "libzip cannot read the upload: " + LibzipError(z, code);
    return false;
  }
  auto fail = [&](const std::string& why) {
    error = why;
    z.discard(zip);
    return false;
  };
  zip_int64_t count = z.get_num_entries(zip, 0);
  if (count != static_cast<zip_int64_t>(listing.entries.size())) {
    return fail("libzip reads another central directory than the adapter's");
  }
  std::set<uint64_t> named;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    const CentralPlace& place = listing.entries[i];
    const char* name = z.get_name(zip, i, ZIP_FL_ENC_RAW);
    if (name == nullptr || place.name != name) {
      return fail("libzip reads another central directory than the adapter's");
    }
    named.insert(place.local_offset);
    if (offsets.count(place.local_offset) == 0) continue;
    if (z.delete_index(zip, i) != 0) return fail(std::string("libzip: ") + z.strerror(zip));
  }
  // An entry the directory does not name: adding an entry and deleting it
  // again makes libzip write the archive anew, leaving the entry out.
  bool forced = std::any_of(offsets.begin(), offsets.end(),
                            [&](uint64_t offset) { return named.count(offset) == 0; });
  if (forced) {
    zip_source_t* empty = z.source_buffer(zip, nullptr, 0, 0);
    zip_int64_t added = -1;
    for (int n = 0; empty != nullptr && added < 0 && n < 100; ++n) {
      added = z.file_add(zip, (".kivo-rewrite-" + std::to_string(n)).c_str(), empty, 0);
    }
    if (added < 0) {
      if (empty != nullptr) z.source_free(empty);
      return fail(std::string("libzip: ") + z.strerror(zip));
    }
    if (z.delete_index(zip, static_cast<zip_uint64_t>(added)) != 0) {
      return fail(std::string("libzip: ") + z.strerror(zip));
    }
  }
  if (z.close(zip) != 0)
    return fail(std::string("cannot write the upload anew: ") + z.strerror(zip));
  return true;
}

// The new archive as the module reads it is the old walk less the removed
// entries, and its central directory names every walked entry.
bool NewArchiveHolds(int fd, const UploadReading& old_reading, const std::set<size_t>& removed,
                     std::string& error) {
  UploadReading reading = ReadUpload(fd);
  if (reading.error != 0 || !reading.zip || !reading.complete) {
    error = "the new archive cannot be read whole";
    return false;
  }
  if (Contents(reading.entries, {}) != Contents(old_reading.entries, removed)) {
    error = "the new archive does not hold the upload's other members";
    return false;
  }
  CentralListing listing;
  if (ReadCentralListing(ProcName(fd), false, listing) != 0 || !listing.found) {
    error = "the new archive has no central directory";
    return false;
  }
  std::set<uint64_t> named;
  for (const CentralPlace& place : listing.entries) named.insert(place.local_offset);
  for (const MemberEntry& entry : reading.entries) {
    if (named.count(entry.offset) == 0) {
      error = "the new archive's central directory leaves out " + TextSafe(entry.name);
      return false;
    }
  }
  return true;
}

bool SameFile(const std::string& path, const StagedUpload& staged) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && info.st_dev == staged.device &&
         info.st_ino == staged.inode;
}

// The name of a fallback temporary file, for the signal handler to remove:
// empty while there is none.
char pending_temporary[4096];

void RemovePendingAndStop(int signal_number) {
  if (pending_temporary[0] != '\0') unlink(pending_temporary);
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

constexpr int kCleanUpSignals[] = {SIGTERM, SIGHUP, SIGINT};
struct sigaction saved_actions[std::size(kCleanUpSignals)];

void ForgetPending() {
  pending_temporary[0] = '\0';
  for (size_t i = 0; i < std::size(kCleanUpSignals); ++i) {
    sigaction(kCleanUpSignals[i], &saved_actions[i], nullptr);
  }
}

// The new archive's file in folder, not yet linked into it: an O_TMPFILE file
// that no name shows and that vanishes with the process, whatever ends it.
// Where the file system refuses O_TMPFILE, a named temporary file instead
// (temporary), removed on SIGTERM, SIGHUP and SIGINT. -1 with errno.
int OpenUnnamed(const std::string& folder, std::string& temporary) {
  temporary.clear();
  int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  temporary = (folder == "/" ? "" : folder) + "/.kivo-XXXXXX";
  if (temporary.size() >= sizeof pending_temporary) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(pending_temporary, temporary.c_str(), temporary.size() + 1);
  struct sigaction clean_up {};
  clean_up.sa_handler = RemovePendingAndStop;
  for (size_t i = 0; i < std::size(kCleanUpSignals); ++i) {
    sigaction(kCleanUpSignals[i], &clean_up, &saved_actions[i]);
  }
  fd = mkostemp(pending_temporary, O_CLOEXEC);
  if (fd < 0) {
    int code = errno;
    ForgetPending();
    errno = code;
    return -1;
  }
  temporary = pending_temporary;
  return fd;
}

// Gives the unnamed file fd a fresh hidden name in folder (a named
// temporary file has one already); the name, or empty with errno. linkat
// never replaces a file, so a name taken is only tried again.
std::string LinkIntoFolder(int fd, const std::string& folder, const std::string& temporary) {
  if (!temporary.empty()) return temporary;
  const std::string stem =
      (folder == "/" ? "" : folder) + "/.kivo-" + std::to_string(getpid()) + "-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = stem + std::to_string(attempt);
    if (linkat(AT_FDCWD, ProcName(fd).c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return name;
    }
    if (errno != EEXIST) return std::string();
  }
  errno = EEXIST;
  return std::string();
}

// Copies the rewritten archive into the upload's folder, unnamed, checks it,
// links it in under a hidden name and renames that over the upload.
bool ReplaceUpload(const std::string& upload, const std::string& rewritten,
                   const StagedUpload& staged, const UploadReading& reading,
                   const std::set<size_t>& removed, std::string& error) {
  struct stat info;
  int in = OpenRegularFile(rewritten, info, error);
  if (in < 0) return false;
  size_t slash = upload.rfind('/');
  std::string folder = slash == 0 ? "/" : upload.substr(0, slash);
  std::string temporary;
  int out = OpenUnnamed(folder, temporary);
  if (out < 0) {
    error = "cannot write the upload anew: " + std::string(strerror(errno));
    close(in);
    return false;
  }
  bool ok = CopyRange(in, 0, static_cast<uint64_t>(info.st_size), out, error) &&
            fchmod(out, staged.mode & 0777) == 0 && fsync(out) == 0;
  if (!ok && error.empty()) error = std::string(strerror(errno));
  if (!ok) error = "cannot write the upload anew: " + error;
  close(in);
  ok = ok && NewArchiveHolds(out, reading, removed, error);
  if (ok && !SameFile(upload, staged)) {
    ok = false;
    error = "the upload changed while it was tested";
  }
  std::string named;
  if (ok) {
    named = LinkIntoFolder(out, folder, temporary);
    if (named.empty()) {
      ok = false;
      error = "cannot write the upload anew: " + std::string(strerror(errno));
    }
  }
  if (ok && rename(named.c_str(), upload.c_str()) != 0) {
    ok = false;
    error = "cannot write the upload anew: " + std::string(strerror(errno));
  }
  close(out);
  if (!ok && !named.empty()) unlink(named.c_str());
  if (!ok && !temporary.empty()) unlink(temporary.c_str());
  if (!temporary.empty()) ForgetPending();
  if (!ok) return false;
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

}  // namespace

std::string TextSafe(const std::string& text) {
  std::string safe = text;
  for (char& c : safe) {
    if (static_cast<unsigned char>(c) < 0x20) c = '_';
  }
  return safe;
}

Removal RemoveListed(const std::string& upload, const std::string& work_folder,
                     const StagedUpload& staged, const UploadReading& reading,
                     const std::vector<std::string>& lines,
                     const std::vector<std::string>& places) {
  Removal result;
  std::set<size_t> chosen = ChooseEntries(reading, lines, places, result);
  if (chosen.empty()) return result;
  auto fail = [&](const std::string& why) {
    result.failed = true;
    result.error = why;
    return result;
  };
  if (!reading.complete) return fail("the upload's members could not all be read");
  if (chosen.size() >= reading.entries.size()) {
    result.left_empty = true;
    return result;
  }
  CentralListing listing;
  if (ReadCentralListing(ProcName(staged.fd), false, listing) != 0 || !listing.found) {
    return fail("the upload has no central directory to write it anew from");
  }
  const Libzip* z = LoadLibzip(result.error);
  if (z == nullptr) return fail(result.error);
  std::set<uint64_t> offsets;
  for (size_t j : chosen) offsets.insert(reading.entries[j].offset);
  const std::string rewritten = work_folder + "/" + kRewriteName;
  std::string error;
  if (!PrepareRewrite(staged, listing.shift, rewritten, error) ||
      !RewriteWithLibzip(*z, rewritten, listing, offsets, error) ||
      !ReplaceUpload(upload, rewritten, staged, reading, chosen, error)) {
    return fail(error);
  }
  for (size_t j : chosen) result.removed.push_back(reading.entries[j].name);
  return result;
}
