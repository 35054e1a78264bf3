// What the adapter leaves for the host and the sysop: the quarantined upload,
// the caller's text and the log line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host.h"

namespace {

// Numeric suffixes tried for a quarantined file whose name is taken.
constexpr int kMaxSuffix = 9999;

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<size_t>(wrote);
  }
  return true;
}

// Copies file to target, which must not exist; on failure nothing is left at
// target.
bool CopyNew(const std::string& file, const std::string& target, int& error) {
  int in = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    error = errno;
    return false;
  }
  int out = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    error = errno;
    close(in);
    return false;
  }
  char buffer[65536];
  bool ok = true;
  for (;;) {
    ssize_t got = read(in, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    if (got <= 0) break;
    if (!WriteAll(out, std::string(buffer, static_cast<size_t>(got)))) {
      ok = false;
      break;
    }
  }
  if (!ok) error = errno;
  if (close(out) != 0 && ok) {
    ok = false;
    error = errno;
  }
  close(in);
  if (!ok) unlink(target.c_str());
  return ok;
}

// Puts file at target, which must not exist: a hard link then the unlink of
// the old name (never replacing anything), else a copy and the unlink.
bool MoveNew(const std::string& file, const std::string& target, int& error) {
  if (link(file.c_str(), target.c_str()) != 0) {
    error = errno;
    if (error == EEXIST) return false;
    if (!CopyNew(file, target, error)) return false;
  }
  if (unlink(file.c_str()) != 0) {
    error = errno;
    unlink(target.c_str());
    return false;
  }
  return true;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Copies or moves file to folder/name, or name with a numeric suffix when that
// is taken.
std::string PutUnder(const std::string& file, const std::string& folder, const std::string& name,
                     bool keep_original, std::string& error) {
  for (int suffix = 0; suffix <= kMaxSuffix; ++suffix) {
    std::string target = folder + "/" + name + (suffix == 0 ? "" : "." + std::to_string(suffix));
    int code = 0;
    bool ok = keep_original ? CopyNew(file, target, code) : MoveNew(file, target, code);
    if (ok) return target;
    if (code != EEXIST) {
      error = "cannot put " + file + " into " + folder + ": " + strerror(code);
      return std::string();
    }
  }
  error = "every name for " + name + " in " + folder + " is taken";
  return std::string();
}

}  // namespace

std::string Quarantine(const std::string& file, const std::string& folder, bool keep_original,
                       std::string& error) {
  return PutUnder(file, folder, BaseName(file), keep_original, error);
}

std::string MoveAside(const std::string& file, std::string& error) {
  return PutUnder(file, FolderOf(file), "." + BaseName(file) + ".declined", false, error);
}

std::string CallerText(const std::string& host_text, const std::string& first_name) {
  std::string text;
  for (char c : host_text) {
    if (c != '\r') text += c;
  }
  // Only the closing line's @FIRST@ is the host's: a member name holding it is
  // written as it stands.
  size_t end = text.find_last_not_of('\n');
  if (end == std::string::npos) return text;
  size_t begin = text.rfind('\n', end);
  begin = begin == std::string::npos ? 0 : begin + 1;
  size_t at = text.find("@FIRST@", begin);
  if (at != std::string::npos && at <= end) text.replace(at, 7, TextSafe(first_name));
  return text;
}

bool AppendLog(const std::string& log, const std::string& line) {
  int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, line + "\n");  // one write: lines of concurrent runs never mix
  return close(fd) == 0 && ok;
}
