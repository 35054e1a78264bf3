// Helpers for the tests: temporary folders, files, archives made with Info-ZIP,
// and the project's programs run as child processes, as a sysop's shell runs
// them. Tests use the host directly here; the products never do.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testkit {

// A fresh folder under /tmp, removed with everything in it when it goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
void MakeDirs(const std::string& path);
int64_t FileSize(const std::string& path);

// Runs zip (Info-ZIP) in cwd: zip -q -X ARGS... Fails the test on error.
void Zip(const std::string& cwd, const std::vector<std::string>& args);

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs program with args in cwd; stdin_data is fed on standard input (then
// closed). timeout_seconds bounds the run (the child is killed past it and
// status is 137).
RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const std::string& cwd, const std::string& stdin_data = "", int timeout_seconds = 60);

// The value of --scenario=NAME on this test binary's own command line, or
// empty: tests that run themselves as a child program pick their part by it.
std::string Scenario();

// The path of a built program (build/bin/NAME).
std::string Bin(const std::string& name);

// Little-endian helpers for writing fixtures byte by byte.
std::string Le16(uint16_t v);
std::string Le32(uint32_t v);

}  // namespace testkit
