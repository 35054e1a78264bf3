#include "dosname.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "unzip_central.h"

namespace pkunzip {
namespace {

bool Exists(const std::string& name) {
  struct stat info;
  return lstat(name.c_str(), &info) == 0;
}

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The entry of directory ("" for the current one) that equals component
// ignoring ASCII case, the byte-wise smallest when several do.
std::optional<std::string> EntryIgnoringCase(const std::string& directory,
                                             const std::string& component) {
  DIR* listing = opendir(directory.empty() ? "." : directory.c_str());
  if (listing == nullptr) return std::nullopt;
  std::optional<std::string> best;
  while (const dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (unzip::EqualIgnoringAsciiCase(name, component) && (!best || name < *best)) best = name;
  }
  closedir(listing);
  return best;
}

}  // namespace

std::string HostName(const std::string& written) {
  if (Exists(written)) return written;
  std::string name = written;
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name.size() >= 2 && IsAsciiLetter(name[0]) && name[1] == ':') name.erase(0, 2);
  if (name.empty()) return ".";
  // Separators are kept as written (a doubled or trailing one too); only the
  // components between them are resolved.
  std::string resolved;
  bool resolving = true;
  for (size_t at = 0; at < name.size();) {
    if (name[at] == '/') {
      resolved += '/';
      ++at;
      continue;
    }
    size_t end = std::min(name.find('/', at), name.size());
    std::string component = name.substr(at, end - at);
    at = end;
    if (resolving && !Exists(resolved + component)) {
      std::optional<std::string> entry = EntryIgnoringCase(resolved, component);
      if (entry) {
        component = *entry;
      } else {
        resolving = false;
      }
    }
    resolved += component;
  }
  return resolved;
}

}  // namespace pkunzip
