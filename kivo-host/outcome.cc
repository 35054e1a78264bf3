// What the adapter leaves for the host and the sysop: the quarantined upload,
// the caller's text and the log line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host.h"

namespace {

// Numeric suffixes tried for a quarantined file whose name is taken.
constexpr int kMaxSuffix = 9999;

// Copies the regular file file to target, which must not exist; a named pipe,
// a device or a link is never read. On failure nothing is left at target.
bool CopyNew(const std::string& file, const std::string& target, int& code, std::string& error) {
  struct stat info;
  int in = OpenRegularFile(file, info, error);
  if (in < 0) {
    code = EINVAL;
    return false;
  }
  bool ok = CopyToNewFile(in, 0, static_cast<uint64_t>(info.st_size), target, code, error);
  close(in);
  return ok;
}

// Puts file at target, which must not exist, never replacing anything: a
// rename that refuses to replace (a hard link and an unlink where the file
// system has no such rename), else, on another file system, a copy and an
// unlink. Only the copy reads the file, and only a regular one; a rename or a
// link moves a named pipe or a link as it is.
bool MoveNew(const std::string& file, const std::string& target, int& code, std::string& error) {
  if (renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  code = errno;
  if (code == EINVAL || code == ENOSYS) {
    if (link(file.c_str(), target.c_str()) == 0) {
      if (unlink(file.c_str()) == 0) return true;
      code = errno;
      unlink(target.c_str());
      error = "cannot remove " + file + ": " + strerror(code);
      return false;
    }
    code = errno;
  }
  if (code != EXDEV && code != EPERM) {
    error = "cannot move " + file + " to " + target + ": " + strerror(code);
    return false;
  }
  if (!CopyNew(file, target, code, error)) return false;
  if (unlink(file.c_str()) != 0) {
    code = errno;
    unlink(target.c_str());
    error = "cannot remove " + file + ": " + strerror(code);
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
  if (slash == 0) return "/";
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// prefix + name + tail, name cut so that the whole fits a file name (255
// bytes): an upload's name may already be that long.
std::string FittedName(const std::string& prefix, const std::string& name,
                       const std::string& tail) {
  size_t room = kMaxNameBytes - prefix.size() - tail.size();
  return prefix + name.substr(0, std::min(name.size(), room)) + tail;
}

// Copies or moves file to folder/prefix+name+tail, or that with a numeric
// suffix when it is taken.
std::string PutUnder(const std::string& file, const std::string& folder, const std::string& prefix,
                     const std::string& name, const std::string& tail, bool keep_original,
                     std::string& error) {
  for (int suffix = 0; suffix <= kMaxSuffix; ++suffix) {
    std::string target =
        folder + "/" +
        FittedName(prefix, name, tail + (suffix == 0 ? "" : "." + std::to_string(suffix)));
    int code = 0;
    std::string why;
    bool ok = keep_original ? CopyNew(file, target, code, why) : MoveNew(file, target, code, why);
    if (ok) return target;
    if (code != EEXIST) {
      error = "cannot put " + file + " into " + folder + ": " + why;
      return std::string();
    }
  }
  error = "every name for " + name + " in " + folder + " is taken";
  return std::string();
}

}  // namespace

std::string Quarantine(const std::string& file, const std::string& folder, bool keep_original,
                       std::string& error) {
  return PutUnder(file, folder, "", BaseName(file), "", keep_original, error);
}

std::string MoveAside(const std::string& file, std::string& error) {
  return PutUnder(file, FolderOf(file), ".", BaseName(file), ".declined", false, error);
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

std::string WithMemberLines(const std::string& text, const std::vector<std::string>& removed,
                            const std::vector<std::string>& not_removed) {
  std::string lines;
  if (!removed.empty()) {
    lines = " Removed from your upload:";
    for (size_t i = 0; i < removed.size(); ++i) {
      lines += (i == 0 ? " " : ", ") + TextSafe(removed[i]);
    }
    lines += "\n";
  }
  for (const std::string& name : not_removed) lines += " Not removed: " + TextSafe(name) + "\n";
  if (lines.empty()) return text;
  // Before the closing line, which thanks or declines the caller.
  size_t end = text.find_last_not_of('\n');
  if (end == std::string::npos) return "\n" + lines;
  size_t begin = text.rfind('\n', end);
  begin = begin == std::string::npos ? 0 : begin + 1;
  return text.substr(0, begin) + lines + text.substr(begin);
}

bool AppendLog(const std::string& log, const std::string& line) {
  int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return false;
  std::string text = line + "\n";
  bool ok =
      WriteAll(fd, text.data(), text.size());  // one write: lines of concurrent runs never mix
  return close(fd) == 0 && ok;
}
