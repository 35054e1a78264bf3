// Helpers of the host adapter's end-to-end tests: a site whose database the
// builder made, kivo-host installed beside the tester, an upload folder whose
// name holds a blank, and kivo-host called the way each BBS host calls a
// command (Synchronet's split at blanks, Mystic's sh -c, WWIV's bash -c, the
// argument lists of Maximus and of the plain contract).
#pragma once

#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kivofc15_kit.h"
#include "rawzip.h"

namespace host {

enum class Host { kSynchronet, kMystic, kWwiv, kMaximus, kPlain };

inline const char* HostName(Host host) {
  switch (host) {
    case Host::kSynchronet:
      return "synchronet";
    case Host::kMystic:
      return "mystic";
    case Host::kWwiv:
      return "wwiv";
    case Host::kMaximus:
      return "maximus";
    case Host::kPlain:
      return "plain";
  }
  return "";
}

inline std::vector<std::string> SplitAt(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

// The names in folder, sorted.
inline std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The database holds OLD.ZIP with OLD1.TXT and OLD2.TXT; duplicates are listed
// for deletion and an upload is declined from 50 % duplicates.
class HostSite : public fc::Site {
 public:
  // extra: more archives of the database's download folder.
  explicit HostSite(const std::vector<std::pair<std::string, fc::Members>>& extra = {}) {
    Configure("50", "Y");
    std::vector<std::pair<std::string, fc::Members>> archives = {
        {"OLD.ZIP", {{"OLD1.TXT", "old one"}, {"OLD2.TXT", "old two"}}}};
    archives.insert(archives.end(), extra.begin(), extra.end());
    BuildDatabase(archives);
    std::filesystem::copy_file(testkit::Bin("kivo-host"), bin() + "/kivo-host");
    testkit::MakeDirs(uploads());
    testkit::MakeDirs(quarantine());
  }
  std::string uploads() const { return path("up loads"); }
  std::string quarantine() const { return path("quarantine"); }
  std::string log() const { return path("kivo-host.log"); }
  std::string adapter() const { return bin() + "/kivo-host"; }

  // kivo-host called by host for the upload folder/name, with options (which
  // hold no blank) and the host's argument codes filled in.
  testkit::RunResult Call(Host host, const std::vector<std::string>& options,
                          const std::string& folder, const std::string& name,
                          int timeout_seconds = 120) const {
    std::string opts;
    for (const std::string& option : options) opts += " " + option;
    std::string program = adapter();
    std::vector<std::string> args;
    switch (host) {
      case Host::kSynchronet: {
        // A command without shell characters is split at every blank.
        std::vector<std::string> words =
            SplitAt(adapter() + " synchronet" + opts + " " + folder + "/" + name, ' ');
        program = words[0];
        args.assign(words.begin() + 1, words.end());
        break;
      }
      case Host::kMystic:
        program = "/bin/sh";
        args = {"-c", "'" + adapter() + "' mystic" + opts + " '" + folder + "/" + name + "'"};
        break;
      case Host::kWwiv:
        program = "/bin/bash";
        args = {"-c", "'" + adapter() + "' wwiv" + opts + " '" + folder + "' '" + name + "'"};
        break;
      case Host::kMaximus: {
        args = {"maximus"};
        args.insert(args.end(), options.begin(), options.end());
        size_t dot = name.rfind('.');
        std::string stem = name.substr(0, dot), ext = name.substr(dot + 1);
        for (std::string* part : {&stem, &ext}) {
          for (char& c : *part) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        args.insert(args.end(), {folder, stem, ext, path("misc"), "1"});
        break;
      }
      case Host::kPlain:
        args = {"plain"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(folder + "/" + name);
        break;
    }
    return testkit::Run(program, args, work(), "", timeout_seconds);
  }

  // Synchronet as a host that folds each run of blanks into one when it splits
  // the command line: "a  b.zip" reaches kivo-host as the words a and b.zip.
  testkit::RunResult CallFoldingBlanks(const std::vector<std::string>& options,
                                       const std::string& folder, const std::string& name) const {
    std::vector<std::string> args = {"synchronet"};
    args.insert(args.end(), options.begin(), options.end());
    for (const std::string& word : SplitAt(folder + "/" + name, ' ')) {
      if (!word.empty()) args.push_back(word);
    }
    return testkit::Run(adapter(), args, work());
  }

  // The options that every host takes, and the quarantine folder for those that
  // take one.
  std::vector<std::string> OptionsFor(Host host, std::vector<std::string> options = {}) const {
    options.insert(options.end(), {"--log", log()});
    if (host == Host::kSynchronet || host == Host::kWwiv || host == Host::kMaximus) {
      options.insert(options.end(), {"--quarantine", quarantine()});
    }
    return options;
  }

  // The fields of the log's lines, tab-separated.
  std::vector<std::vector<std::string>> LogLines() const {
    std::vector<std::vector<std::string>> lines;
    if (!testkit::Exists(log())) return lines;
    for (const std::string& line : SplitAt(testkit::ReadFile(log()), '\n')) {
      if (!line.empty()) lines.push_back(SplitAt(line, '\t'));
    }
    return lines;
  }

  std::vector<std::string> Quarantined() const { return FolderNames(quarantine()); }
};

// An archive of stored members and, after them, one more local header that
// the central directory does not name (the directory disagrees with the local
// headers).
inline std::string WithUnlistedMember(const std::vector<rawzip::Member>& members,
                                      const rawzip::Member& unlisted) {
  std::string bytes = rawzip::Stored(members);
  const size_t end_record = bytes.size() - 22;  // no comment
  uint32_t directory = 0;
  std::memcpy(&directory, bytes.data() + end_record + 16, 4);  // little-endian host
  std::string local = rawzip::LocalHeader(
      unlisted.name, rawzip::Crc32(unlisted.data), static_cast<uint32_t>(unlisted.data.size()),
      static_cast<uint16_t>(unlisted.name.size()), unlisted.data);
  bytes.insert(directory, local);
  bytes.replace(end_record + local.size() + 16, 4,
                testkit::Le32(directory + static_cast<uint32_t>(local.size())));
  return bytes;
}

// The archive with the central directory's copy of name (its last occurrence)
// spelt as other, of the same length.
inline std::string WithDirectoryName(std::string bytes, const std::string& name,
                                     const std::string& other) {
  bytes.replace(bytes.rfind(name), name.size(), other);
  return bytes;
}

// An upload the site declines (2 of its 3 members are in the database), and
// one it accepts without a word (none is).
inline const fc::Members kDeclinedUpload = {
    {"OLD1.TXT", "old one"}, {"OLD2.TXT", "old two"}, {"N.TXT", "n"}};
inline const fc::Members kCleanUpload = {{"N1.TXT", "n1"}, {"N2.TXT", "n2"}};

// The exit status of a declined upload for each host (mystic at pass level 0).
inline int DeclinedStatus(Host host) { return host == Host::kPlain ? 3 : 1; }

// A member as an archive's central directory holds it.
struct Member {
  std::string name;
  uint32_t crc = 0;
  time_t mtime = 0;
  std::string bytes;
  bool operator==(const Member&) const = default;
};

// Every member of archive, read with libzip; empty when it cannot be opened.
inline std::map<std::string, Member> Members(const std::string& archive) {
  std::map<std::string, Member> members;
  int error = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &error);
  if (zip == nullptr) return members;
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
    zip_stat_t stat;
    if (zip_stat_index(zip, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &stat) != 0) continue;
    Member member{stat.name, stat.crc, stat.mtime, std::string(stat.size, '\0')};
    zip_file_t* file = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
    if (file != nullptr) {
      zip_fread(file, member.bytes.data(), stat.size);
      zip_fclose(file);
    }
    members[member.name] = member;
  }
  zip_discard(zip);
  return members;
}

// unzip -t passes on archive.
inline bool UnzipTestPasses(const std::string& archive) {
  testkit::RunResult run = testkit::Run("/usr/bin/unzip", {"-t", "-qq", archive}, "/");
  return run.status == 0;
}

}  // namespace host
