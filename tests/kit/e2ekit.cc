#include "e2ekit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

namespace e2e {

namespace {

const char* const kPrograms[] = {"KIVODB15", "KIVOFC15", "KIVOAB15", "KIVODR15", "KIVOIX15",
                                 "pkunzip"};

// Programs find KIVO.CFG beside their resolved own path, so they are copied (a
// symbolic link would resolve back to the build folder).
void InstallProgram(const std::string& name, const std::string& bin) {
  std::string from = testkit::Bin(name);
  if (!testkit::Exists(from)) return;
  std::string to = bin + "/" + name;
  if (link(from.c_str(), to.c_str()) == 0) return;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace

Installation::Installation() {
  testkit::MakeDirs(bin());
  testkit::MakeDirs(db());
  testkit::MakeDirs(work());
  for (const char* program : kPrograms) InstallProgram(program, bin());
}

std::string CrLfLines(const std::vector<std::string>& lines) {
  std::string bytes;
  for (const auto& line : lines) bytes += line + "\r\n";
  return bytes;
}

void Installation::WriteConfig(const std::vector<std::string>& lines, bool lf_only) const {
  std::string bytes;
  for (const auto& line : lines) bytes += line + (lf_only ? "\n" : "\r\n");
  testkit::WriteFile(bin() + "/KIVO.CFG", bytes);
}

void Installation::WriteStandardConfig(const std::string& path_list, const std::string& threshold,
                                       const std::string& delete_dups,
                                       const std::string& delete_ads) const {
  WriteConfig({path_list, db(), delete_dups, threshold, path("report.txt"), delete_ads});
}

testkit::RunResult Installation::Run(const std::string& program,
                                     const std::vector<std::string>& args, const std::string& cwd,
                                     const std::string& input, int timeout_seconds) const {
  return testkit::Run(bin() + "/" + program, args, cwd.empty() ? work() : cwd, input,
                      timeout_seconds);
}

std::vector<std::pair<std::string, long>> ListIndex(const Installation& site,
                                                    const std::string& index_path) {
  std::vector<std::pair<std::string, long>> keys;
  testkit::RunResult listed = site.Run("KIVOIX15", {"LIST", index_path});
  EXPECT_EQ(listed.status, 0) << listed.err;
  std::istringstream lines(listed.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() < 14) continue;
    keys.emplace_back(line.substr(0, 12), std::stol(line.substr(13)));
  }
  return keys;
}

}  // namespace e2e
