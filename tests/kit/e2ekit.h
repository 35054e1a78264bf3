// An installation of the suite for end-to-end tests: a temporary folder with
// the programs (and pkunzip) copied into bin/ beside their own KIVO.CFG, as a
// sysop installs them, a database folder and a working folder.
#pragma once

#include <string>
#include <vector>

#include "testkit.h"

namespace e2e {

class Installation {
 public:
  Installation();
  const std::string& root() const { return dir_.path(); }
  std::string bin() const { return dir_ / "bin"; }
  std::string db() const { return dir_ / "db"; }
  std::string work() const { return dir_ / "work"; }
  std::string path(const std::string& name) const { return dir_ / name; }

  // Writes bin/KIVO.CFG with these lines (CR LF line ends unless lf_only).
  void WriteConfig(const std::vector<std::string>& lines, bool lf_only = false) const;
  // The usual configuration: path list, database folder, switches and report.
  void WriteStandardConfig(const std::string& path_list, const std::string& threshold = "13",
                           const std::string& delete_dups = "N",
                           const std::string& delete_ads = "N") const;

  // Runs bin/PROGRAM with args in cwd (default: work()), stdin fed from input.
  testkit::RunResult Run(const std::string& program, const std::vector<std::string>& args = {},
                         const std::string& cwd = "", const std::string& input = "",
                         int timeout_seconds = 120) const;

 private:
  testkit::TempDir dir_;
};

// The bytes of a text file of lines, each ending in CR LF.
std::string CrLfLines(const std::vector<std::string>& lines);

// Every key of an index with its data, ascending, through KIVOIX15 LIST.
std::vector<std::pair<std::string, long>> ListIndex(const Installation& site,
                                                    const std::string& index_path);

}  // namespace e2e
