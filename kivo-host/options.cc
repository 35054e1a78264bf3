// The adapter's command line and how each host's arguments name the upload.
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

constexpr unsigned Bit(Host host) { return 1u << static_cast<unsigned>(host); }
constexpr unsigned kEveryHost = Bit(Host::kSynchronet) | Bit(Host::kMystic) | Bit(Host::kWwiv) |
                                Bit(Host::kMaximus) | Bit(Host::kPlain);

enum class Kind { kFlag, kText, kNumber, kChoice };

// One option of the command line: the value it takes, the hosts for which it
// does something (refused for the others, so that a sysop never relies on
// it), an option it does nothing beside or without, and the field it sets.
struct OptionRule {
  const char* name;
  Kind kind;
  unsigned hosts;
  const char* why_not = "";  // the refusal's reason under another host
  const char* not_with = nullptr;
  const char* needs = nullptr;
  const char* why_not_with = "";
  bool Options::*flag = nullptr;  // kFlag: set; kChoice: whether the value is yes
  std::string Options::*text = nullptr;
  int Options::*number = nullptr;
  int low = 0, high = 0;
  const char* yes = nullptr;  // kChoice: the value that sets flag, and the other
  const char* no = nullptr;
  const char* takes = "";  // kNumber: the values it takes, in words
};

const OptionRule kOptionRules[] = {
    {.name = "--work", .kind = Kind::kText, .hosts = kEveryHost, .text = &Options::work_parent},
    {.name = "--timeout",
     .kind = Kind::kNumber,
     .hosts = kEveryHost,
     .number = &Options::timeout_seconds,
     .low = 1,
     .high = 86400,
     .takes = "whole seconds from 1 to 86400"},
    {.name = "--keep", .kind = Kind::kFlag, .hosts = kEveryHost, .flag = &Options::keep},
    {.name = "--remove-members",
     .kind = Kind::kFlag,
     .hosts = kEveryHost,
     .flag = &Options::remove_members},
    {.name = "--quarantine",
     .kind = Kind::kText,
     .hosts = Bit(Host::kSynchronet) | Bit(Host::kWwiv) | Bit(Host::kMaximus),
     .why_not = ": the host keeps or deletes the upload by the exit status",
     .text = &Options::quarantine},
    {.name = "--pass-level",
     .kind = Kind::kNumber,
     .hosts = Bit(Host::kMystic),
     .why_not = ", only for mystic",
     .number = &Options::pass_level,
     .low = 0,
     .high = 255,
     .takes = "0 to 255"},
    {.name = "--on-error",
     .kind = Kind::kChoice,
     .hosts = kEveryHost,
     .flag = &Options::accept_on_error,
     .yes = "accept",
     .no = "decline"},
    {.name = "--not-zip",
     .kind = Kind::kChoice,
     .hosts = kEveryHost,
     .flag = &Options::decline_not_zip,
     .yes = "decline",
     .no = "accept"},
    {.name = "--first",
     .kind = Kind::kText,
     .hosts = kEveryHost,
     .not_with = "--quiet",
     .why_not_with = ": no caller's text is written",
     .text = &Options::first_name},
    {.name = "--first",
     .kind = Kind::kText,
     .hosts = kEveryHost,
     .not_with = "--dropfile",
     .why_not_with = ": the caller's name is the drop file's",
     .text = &Options::first_name},
    {.name = "--dropfile",
     .kind = Kind::kText,
     .hosts = kEveryHost,
     .not_with = "--quiet",
     .why_not_with = ": no caller's text is written",
     .text = &Options::dropfile},
    {.name = "--node",
     .kind = Kind::kNumber,
     .hosts = kEveryHost,
     .number = &Options::node,
     .low = 0,
     .high = 65535,
     .takes = "0 to 65535"},
    {.name = "--quiet", .kind = Kind::kFlag, .hosts = kEveryHost, .flag = &Options::quiet},
    {.name = "--log", .kind = Kind::kText, .hosts = kEveryHost, .text = &Options::log},
    {.name = "--syslog", .kind = Kind::kFlag, .hosts = kEveryHost, .flag = &Options::syslog},
    {.name = "--syslog-facility",
     .kind = Kind::kText,
     .hosts = kEveryHost,
     .needs = "--syslog",
     .text = &Options::syslog_facility},
    {.name = "--syslog-socket",
     .kind = Kind::kText,
     .hosts = kEveryHost,
     .needs = "--syslog",
     .text = &Options::syslog_socket},
};

// The rule of option (its first, where several rules name it), or nullptr.
const OptionRule* RuleOf(const std::string& option) {
  for (const OptionRule& rule : kOptionRules) {
    if (option == rule.name) return &rule;
  }
  return nullptr;
}

bool TakesValue(const std::string& option) {
  const OptionRule* rule = RuleOf(option);
  return rule != nullptr && rule->kind != Kind::kFlag;
}

// One option and its value, put where its rule says; false with a message in
// error when it is not one the adapter knows or its value is not one it takes.
bool TakeOption(const std::string& option, const std::string& value, Options& options,
                std::string& error) {
  const OptionRule* rule = RuleOf(option);
  if (rule == nullptr) {
    error = "unknown option " + option;
    return false;
  }
  options.given.push_back(option);
  switch (rule->kind) {
    case Kind::kFlag:
      options.*rule->flag = true;
      return true;
    case Kind::kText:
      options.*rule->text = value;
      return true;
    case Kind::kNumber:
      if (!ParseNumber(value, rule->low, rule->high, options.*rule->number)) {
        error = option + " takes " + rule->takes + ", not " + value;
        return false;
      }
      return true;
    case Kind::kChoice:
      if (value != rule->yes && value != rule->no) {
        error = option + " takes accept or decline, not " + value;
        return false;
      }
      options.*rule->flag = value == rule->yes;
      return true;
  }
  return false;
}

// Where the host's own arguments begin in a command line that could not be
// read as a whole (an unknown option may have taken a value, or a value be
// missing): WWIV's are its last two words; Maximus appends its five (or fewer)
// after the "--" of the recipe. words.size() when they cannot be told.
size_t HostArgumentsStart(Host host, const std::vector<std::string>& words) {
  if (host == Host::kWwiv) return words.size() >= 2 ? words.size() - 2 : words.size();
  if (host != Host::kMaximus) return words.size();
  size_t start = words.size();
  for (size_t i = words.size(); i > 0; --i) {
    if (words[i - 1] == "--") {
      start = i;
      break;
    }
  }
  if (start == words.size()) start = words.size() >= 5 ? words.size() - 5 : words.size();
  if (words.size() - start > 5) start = words.size() - 5;
  return ArgumentCountFits(host, words.size() - start) ? start : words.size();
}

// A command line the adapter refuses under WWIV or Maximus still leaves the
// upload to be moved out of the host's sight and the run to be logged: the
// host's arguments are taken from the end, and every option whose value can be
// read before them is taken, whatever else is wrong.
void RecoverForFailingClosed(const std::vector<std::string>& words, Options& options) {
  size_t start = HostArgumentsStart(options.host, words);
  options.arguments.assign(words.begin() + static_cast<std::ptrdiff_t>(start), words.end());
  for (size_t i = 0; i < start; ++i) {
    if (!TakesValue(words[i]) || i + 1 >= start) continue;
    std::string ignored;
    TakeOption(words[i], words[i + 1], options, ignored);
    ++i;
  }
}

// An option that does nothing for the chosen host, beside another option or
// without the one it serves, is refused, so that a sysop never relies on it.
bool OptionsFitHost(const Options& options, std::string& error) {
  for (const OptionRule& rule : kOptionRules) {
    if (!options.Given(rule.name)) continue;
    if ((rule.hosts & Bit(options.host)) == 0) {
      error = std::string(rule.name) + " does nothing for " + options.host_name + rule.why_not;
      return false;
    }
    if (rule.not_with != nullptr && options.Given(rule.not_with)) {
      error = std::string(rule.name) + " does nothing with " + rule.not_with + rule.why_not_with;
      return false;
    }
    if (rule.needs != nullptr && !options.Given(rule.needs)) {
      error = std::string(rule.name) + " does nothing without " + rule.needs;
      return false;
    }
  }
  bool moves = options.host == Host::kWwiv || options.host == Host::kMaximus;
  if (moves && options.quarantine.empty()) {
    error = options.host_name + " needs --quarantine DIR: a declined upload must leave its folder";
    return false;
  }
  if (!options.quarantine.empty() && !QuarantineUsable(options.quarantine)) {
    error = "quarantine folder " + options.quarantine + " is not a folder the adapter may write";
    return false;
  }
  if (options.syslog && SyslogFacility(options.syslog_facility) < 0) {
    error =
        "--syslog-facility takes a facility such as local0 or user, not " + options.syslog_facility;
    return false;
  }
  return true;
}

bool EntryExists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

bool IsFolder(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The names in folder that fit: equal to name ignoring ASCII case, or made of
// the words of name separated by runs of blanks (words: no blank inside).
std::vector<std::string> EntriesFitting(const std::string& folder,
                                        bool (*fits)(const std::string&, const std::string&),
                                        const std::string& name) {
  std::vector<std::string> found;
  DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return found;
  while (dirent* entry = readdir(dir)) {
    std::string candidate = entry->d_name;
    if (candidate != "." && candidate != ".." && fits(candidate, name)) found.push_back(candidate);
  }
  closedir(dir);
  return found;
}

bool EqualIgnoringCase(const std::string& candidate, const std::string& name) {
  return candidate.size() == name.size() && strcasecmp(candidate.c_str(), name.c_str()) == 0;
}

// candidate is the blank-separated words of pattern (one blank between each
// two) with each blank a run of one or more blanks.
bool WordsWithBlankRuns(const std::string& candidate, const std::string& pattern) {
  size_t c = 0;
  for (size_t p = 0; p < pattern.size(); ++p) {
    if (pattern[p] != ' ') {
      if (c >= candidate.size() || candidate[c] != pattern[p]) return false;
      ++c;
      continue;
    }
    if (c >= candidate.size() || candidate[c] != ' ') return false;
    while (c < candidate.size() && candidate[c] == ' ') ++c;
  }
  return c == candidate.size();
}

// Synchronet's %f split at every blank: the words joined with one blank each
// are the path when the host kept every blank (a run of blanks then shows as
// empty words). When it may have folded runs of blanks into one, each
// component holding a blank is looked for among the entries of its folder
// that have runs of blanks where the words have one; exactly one must fit.
bool RebuildSplitPath(const std::vector<std::string>& words, std::string& path,
                      std::string& error) {
  path.clear();
  bool kept_every_blank = false;
  for (size_t i = 0; i < words.size(); ++i) {
    path += (i > 0 ? " " : "") + words[i];
    if (words[i].empty()) kept_every_blank = true;
  }
  if (kept_every_blank || path.find(' ') == std::string::npos) return true;
  std::string rebuilt = path[0] == '/' ? "/" : "";
  size_t start = path[0] == '/' ? 1 : 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string component = path.substr(start, end - start);
    std::string folder = rebuilt;
    if (component.find(' ') != std::string::npos) {
      std::vector<std::string> found = EntriesFitting(folder, WordsWithBlankRuns, component);
      if (found.size() > 1) {
        error = "several files fit " + path + " with its blanks as runs of blanks";
        return false;
      }
      if (found.empty()) return true;  // no such upload: named as joined
      component = found[0];
    }
    rebuilt += component;
    if (end < path.size()) rebuilt += "/";
    start = end + 1;
  }
  path = rebuilt;
  return true;
}

// Maximus names the upload by its stem and extension, in a case of its own:
// the one entry of the folder that equals the name ignoring case. Several
// (GAME.ZIP beside game.zip) cannot be told apart: each is one the host may
// take for the upload.
void FindIgnoringCase(const std::string& folder, const std::string& name, Upload& upload) {
  std::vector<std::string> found = EntriesFitting(folder, EqualIgnoringCase, name);
  upload.path = folder + "/" + (found.size() == 1 ? found[0] : name);
  for (const std::string& entry : found) upload.sighted.push_back(folder + "/" + entry);
}

}  // namespace

bool Options::Given(const std::string& option) const {
  return std::find(given.begin(), given.end(), option) != given.end();
}

bool QuarantineUsable(const std::string& folder) {
  return IsFolder(folder) && access(folder.c_str(), W_OK | X_OK) == 0;
}

bool ParseOptions(const std::vector<std::string>& args, Options& options, std::string& error) {
  if (args.empty()) {
    error = "no HOST given (kivo-host --help lists them)";
    return false;
  }
  options.host_name = args[0];
  for (const HostName& host : kHosts) {
    if (args[0] == host.name) {
      options.host = host.host;
      options.host_known = true;
    }
  }
  if (!options.host_known) {
    error = "unknown HOST " + args[0] + " (synchronet, mystic, wwiv, maximus or plain)";
    return false;
  }
  const char* tmpdir = std::getenv("TMPDIR");
  options.work_parent = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  const std::vector<std::string> words(args.begin() + 1, args.end());
  size_t i = 0;
  // Options are the words beginning with "--" up to "--" or the first other
  // word: a path beginning with "-" is an argument.
  for (; i < words.size() && words[i].rfind("--", 0) == 0 && error.empty(); ++i) {
    const std::string& option = words[i];
    if (option == "--") {
      ++i;
      break;
    }
    std::string value;
    if (TakesValue(option)) {
      if (i + 1 >= words.size()) {
        error = option + " needs a value";
        break;
      }
      value = words[++i];
    }
    TakeOption(option, value, options, error);
  }
  options.arguments.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
  if (error.empty() && !ArgumentCountFits(options.host, options.arguments.size())) {
    error = "wrong arguments for " + options.host_name + " (kivo-host --help shows them)";
  }
  if (error.empty() && !OptionsFitHost(options, error)) return false;
  if (error.empty()) return true;
  if (options.host == Host::kWwiv || options.host == Host::kMaximus) {
    RecoverForFailingClosed(words, options);
  }
  return false;
}

bool FindUpload(const Options& options, Upload& upload, std::string& error) {
  const std::vector<std::string>& args = options.arguments;
  upload = Upload{};
  if (!ArgumentCountFits(options.host, args.size())) {
    error = "no upload named by the arguments";
    return false;
  }
  switch (options.host) {
    case Host::kSynchronet:
      if (!RebuildSplitPath(args, upload.path, error)) return false;
      break;
    case Host::kMystic:
    case Host::kPlain:
      upload.path = args[0];
      break;
    case Host::kWwiv:
      upload.path = args[0] + "/" + args[1];
      break;
    case Host::kMaximus: {
      FindIgnoringCase(args[0], args[1] + (args[2].empty() ? "" : "." + args[2]), upload);
      break;
    }
  }
  if (upload.path.empty()) {
    error = "no upload named by the arguments";
    return false;
  }
  if (upload.path[0] != '/') {
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) {
      error = "cannot read the current folder for " + upload.path;
      return false;
    }
    upload.path = std::string(cwd) + "/" + upload.path;
    for (std::string& sighted : upload.sighted) sighted = std::string(cwd) + "/" + sighted;
    std::free(cwd);
  }
  upload.path = NormalPath(upload.path);
  for (std::string& sighted : upload.sighted) sighted = NormalPath(sighted);
  if (upload.sighted.empty() && EntryExists(upload.path)) upload.sighted.push_back(upload.path);
  if (upload.sighted.size() > 1) {
    error = "several files equal " + upload.path + " ignoring case: which is the upload is unknown";
    return false;
  }
  if (upload.sighted.empty()) {
    error = "no such upload: " + upload.path;
    return false;
  }
  return true;
}
