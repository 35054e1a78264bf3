// The caller's name from the drop file a host writes for the node: the name
// never travels through a command line that a shell reads, where a caller's
// alias holding "'", ";" or "$(" would be a command.
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host.h"

namespace {

constexpr size_t kMaxDropFileBytes = 64 * 1024;

// Where each kind of drop file keeps the caller's name and the node (lines
// counted from 1; 0: not there). Where the first line gives no name, the
// second is read.
struct DropFileLayout {
  const char* pattern;  // the file's name, matched ignoring case
  int name_line;
  int other_name_line;
  int node_line;
};

constexpr DropFileLayout kLayouts[] = {
    {"door32.sys", 7, 6, 11},
    {"door.sys", 36, 10, 4},
    {"dorinfo*.def", 7, 0, 0},
    {"chain.txt", 2, 3, 0},
};

std::vector<std::string> TextLines(const std::string& bytes) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string Trimmed(const std::string& text) {
  size_t begin = text.find_first_not_of(' ');
  if (begin == std::string::npos) return std::string();
  size_t end = text.find_last_not_of(' ');
  return text.substr(begin, end - begin + 1);
}

std::string Line(const std::vector<std::string>& lines, int number) {
  if (number <= 0 || static_cast<size_t>(number) > lines.size()) return std::string();
  return Trimmed(lines[static_cast<size_t>(number) - 1]);
}

}  // namespace

bool ReadDropFile(const std::string& path, DropFile& drop, std::string& error) {
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const DropFileLayout* layout = nullptr;
  for (const DropFileLayout& candidate : kLayouts) {
    if (fnmatch(candidate.pattern, name.c_str(), FNM_CASEFOLD) == 0) layout = &candidate;
  }
  if (layout == nullptr) {
    error = "drop file " + path + " is none of DOOR32.SYS, DOOR.SYS, DORINFO*.DEF, CHAIN.TXT";
    return false;
  }
  struct stat info;
  std::string why;
  int fd = OpenRegularFile(path, info, why);
  if (fd < 0) {
    error = "cannot read the drop file: " + why;
    return false;
  }
  std::string bytes(std::min<uint64_t>(static_cast<uint64_t>(info.st_size), kMaxDropFileBytes),
                    '\0');
  ssize_t got = pread(fd, bytes.data(), bytes.size(), 0);
  int code = errno;
  close(fd);
  if (got < 0) {
    error = "cannot read the drop file " + path + ": " + strerror(code);
    return false;
  }
  bytes.resize(static_cast<size_t>(got));
  std::vector<std::string> lines = TextLines(bytes);
  drop.name = Line(lines, layout->name_line);
  if (drop.name.empty()) drop.name = Line(lines, layout->other_name_line);
  if (drop.name.size() > kMaxCallerNameBytes) drop.name.resize(kMaxCallerNameBytes);
  std::string node = Line(lines, layout->node_line);
  if (!node.empty() && node.size() <= 5 &&
      node.find_first_not_of("0123456789") == std::string::npos) {
    drop.node = std::atoi(node.c_str());
  }
  return true;
}
