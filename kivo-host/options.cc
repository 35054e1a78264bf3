// The adapter's command line and how each host's arguments name the upload.
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "host.h"

namespace {

struct HostName {
  const char* name;
  Host host;
};
constexpr HostName kHosts[] = {{"synchronet", Host::kSynchronet},
                               {"mystic", Host::kMystic},
                               {"wwiv", Host::kWwiv},
                               {"maximus", Host::kMaximus},
                               {"plain", Host::kPlain}};

bool ParseNumber(const std::string& text, int low, int high, int& value) {
  if (text.empty() || text.size() > 6) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  value = std::atoi(text.c_str());
  return value >= low && value <= high;
}

bool ArgumentCountFits(Host host, size_t count) {
  switch (host) {
    case Host::kSynchronet:
      return count >= 1;
    case Host::kMystic:
    case Host::kPlain:
      return count == 1;
    case Host::kWwiv:
      return count == 2;
    case Host::kMaximus:
      return count >= 3 && count <= 5;
  }
  return false;
}

bool IsRegularFile(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The entry of folder whose name equals name ignoring ASCII case (the exact
// name first; the byte-wise smallest of several); empty when none.
std::string FindIgnoringCase(const std::string& folder, const std::string& name) {
  if (IsRegularFile(folder + "/" + name)) return name;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return std::string();
  std::string found;
  while (dirent* entry = readdir(dir)) {
    std::string candidate = entry->d_name;
    if (strcasecmp(candidate.c_str(), name.c_str()) != 0) continue;
    if (!IsRegularFile(folder + "/" + candidate)) continue;
    if (found.empty() || candidate < found) found = candidate;
  }
  closedir(dir);
  return found;
}

}  // namespace

bool ParseOptions(const std::vector<std::string>& args, Options& options, std::string& error) {
  if (args.empty()) {
    error = "no HOST given (kivo-host --help lists them)";
    return false;
  }
  options.host_name = args[0];
  bool known = false;
  for (const HostName& host : kHosts) {
    if (args[0] == host.name) {
      options.host = host.host;
      known = true;
    }
  }
  if (!known) {
    error = "unknown HOST " + args[0] + " (synchronet, mystic, wwiv, maximus or plain)";
    return false;
  }
  const char* tmpdir = std::getenv("TMPDIR");
  options.work_parent = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  size_t i = 1;
  // Options are the words beginning with "--" up to "--" or the first other
  // word: a path beginning with "-" is an argument.
  for (; i < args.size() && args[i].rfind("--", 0) == 0; ++i) {
    const std::string& option = args[i];
    if (option == "--") {
      ++i;
      break;
    }
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) {
        error = option + " needs a value";
        return false;
      }
      out = args[++i];
      return true;
    };
    std::string text;
    if (option == "--keep") {
      options.keep = true;
    } else if (option == "--remove-members") {
      options.remove_members = true;
    } else if (option == "--quiet") {
      options.quiet = true;
    } else if (option == "--work") {
      if (!value(options.work_parent)) return false;
    } else if (option == "--quarantine") {
      if (!value(options.quarantine)) return false;
    } else if (option == "--first") {
      if (!value(options.first_name)) return false;
    } else if (option == "--log") {
      if (!value(options.log)) return false;
    } else if (option == "--timeout") {
      if (!value(text)) return false;
      if (!ParseNumber(text, 1, 86400, options.timeout_seconds)) {
        error = "--timeout takes whole seconds from 1 to 86400, not " + text;
        return false;
      }
    } else if (option == "--pass-level") {
      if (!value(text)) return false;
      if (!ParseNumber(text, 0, 255, options.pass_level)) {
        error = "--pass-level takes 0 to 255, not " + text;
        return false;
      }
    } else if (option == "--on-error") {
      if (!value(text)) return false;
      if (text != "accept" && text != "decline") {
        error = "--on-error takes accept or decline, not " + text;
        return false;
      }
      options.accept_on_error = text == "accept";
    } else {
      error = "unknown option " + option;
      return false;
    }
  }
  options.arguments.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  if (!ArgumentCountFits(options.host, options.arguments.size())) {
    error = "wrong arguments for " + options.host_name + " (kivo-host --help shows them)";
    return false;
  }
  bool needs_quarantine = options.host == Host::kWwiv || options.host == Host::kMaximus;
  if (needs_quarantine && options.quarantine.empty()) {
    error = options.host_name + " needs --quarantine DIR: a declined upload must leave its folder";
    return false;
  }
  struct stat info;
  if (!options.quarantine.empty() &&
      (stat(options.quarantine.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))) {
    error = "quarantine folder " + options.quarantine + " is not a folder";
    return false;
  }
  return true;
}

bool FindUpload(const Options& options, std::string& upload, std::string& error) {
  const std::vector<std::string>& args = options.arguments;
  switch (options.host) {
    case Host::kSynchronet:
      upload.clear();
      for (size_t i = 0; i < args.size(); ++i) upload += (i > 0 ? " " : "") + args[i];
      break;
    case Host::kMystic:
    case Host::kPlain:
      upload = args[0];
      break;
    case Host::kWwiv:
      upload = args[0] + "/" + args[1];
      break;
    case Host::kMaximus: {
      std::string name = args[1] + (args[2].empty() ? "" : "." + args[2]);
      std::string found = FindIgnoringCase(args[0], name);
      upload = args[0] + "/" + (found.empty() ? name : found);
      break;
    }
  }
  if (!IsRegularFile(upload)) {
    error = "no such upload: " + upload;
    return false;
  }
  if (upload[0] != '/') {
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) {
      error = "cannot read the current folder for " + upload;
      return false;
    }
    upload = std::string(cwd) + "/" + upload;
    std::free(cwd);
  }
  return true;
}
