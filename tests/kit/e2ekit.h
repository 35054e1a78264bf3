// An installation of the suite for end-to-end tests: a temporary folder with
// the programs (and pkunzip) copied into bin/ beside their own KIVO.CFG, as a
// sysop installs them, a database folder and a working folder.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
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

namespace e2e {

// Makes archive_path (a host path) from name=content members with Info-ZIP
// zip, run in a staging folder beside it. Names may hold directory parts.
// through_pipe writes the archive to a pipe, so its headers defer their sizes
// to data descriptors.
void MakeZip(const std::string& archive_path,
             const std::vector<std::pair<std::string, std::string>>& members,
             bool through_pipe = false);

// One member record of KIVO.DAT with its label from KIVO.PTH.
struct Record {
  std::string crc, name, member_date, archive_date, label;
};
std::vector<Record> ReadRecords(const std::string& db_folder);

// The final screen a window program printed on a non-terminal stdout: its
// lines, trailing blanks removed.
std::vector<std::string> ScreenLinesOf(const std::string& out);

// tmux helpers for tests that need a real terminal of 80x25.
class TmuxSession {
 public:
  // Starts command (run through sh -c, in cwd; it must not hold single quotes)
  // in a detached 80x25 session.
  TmuxSession(const std::string& command, const std::string& cwd);
  ~TmuxSession();
  void SendKeys(const std::string& keys);  // tmux key names, e.g. "F1"
  std::string Capture(bool with_escapes = false);
  // Polls the pane until it holds text (or the pane ended); false on timeout.
  bool WaitFor(const std::string& text, int timeout_seconds = 30);
  bool Ended();  // the command has ended
  bool WaitEnded(int timeout_seconds = 60);
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  testkit::TempDir marker_dir_;
  std::string marker_;
};

// Every key of an index with its data, ascending, read through the engine.
std::vector<std::pair<std::string, int32_t>> IndexKeys(const std::string& path);

// Runs fn in a child process, which then holds what it opened until Release.
class ChildHolding {
 public:
  explicit ChildHolding(const std::function<bool()>& fn) {
    int ready[2], release[2];
    EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(release, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release[1]);
      char answer = fn() ? 'y' : 'n';
      if (write(ready[1], &answer, 1) != 1) _exit(2);
      char byte;
      while (read(release[0], &byte, 1) > 0) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_fd_ = release[1];
    char answer = 0;
    EXPECT_EQ(read(ready[0], &answer, 1), 1);
    close(ready[0]);
    held_ = answer == 'y';
  }
  ~ChildHolding() { Release(); }
  bool held() const { return held_; }
  void Release() {
    if (pid_ <= 0) return;
    close(release_fd_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool held_ = false;
};

}  // namespace e2e
