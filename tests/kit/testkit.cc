/*
 * Gives tests temporary folders, host files and child processes. Run does the main work: it forks,
 * feeds standard input and collects both output streams in one poll loop, then reaps the child and
 * turns its end into a status; Zip is built on it. WriteFile and Zip use fatal gtest assertions,
 * which return only from the helper itself, so the calling test goes on after a failure unless it
 * checks for one.
 */
#include "testkit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testkit {

TempDir::TempDir() {
  char pattern[] = "/tmp/kivo-test-XXXXXX";
  char* made = mkdtemp(pattern);
  // An empty path_ must not survive, as operator/ would then name files at the root of the file
  // system. A fatal gtest assertion cannot be used in a constructor.
  if (made == nullptr) std::abort();
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Make everything writable first: tests mark files read-only.
  for (auto& entry : std::filesystem::recursive_directory_iterator(path_, ignored)) {
    std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
  }
  std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(out.good()) << "cannot write " << path;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Exists(const std::string& path) {
  struct stat info;
  // lstat looks at the name itself, so a symbolic link whose target is gone still exists here,
  // while FileSize follows the link and gives -1.
  return lstat(path.c_str(), &info) == 0;
}

void MakeDirs(const std::string& path) { std::filesystem::create_directories(path); }

int64_t FileSize(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return -1;
  return info.st_size;
}

void Zip(const std::string& cwd, const std::vector<std::string>& args) {
  std::vector<std::string> full = {"-q", "-X"};
  full.insert(full.end(), args.begin(), args.end());
  RunResult result = Run("/usr/bin/zip", full, cwd);
  ASSERT_EQ(result.status, 0) << "zip failed: " << result.err;
}

static void DrainInto(int fd, std::string& sink) {
  char buffer[65536];
  ssize_t got = read(fd, buffer, sizeof buffer);
  if (got > 0) sink.append(buffer, static_cast<size_t>(got));
}

RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const std::string& cwd, const std::string& stdin_data, int timeout_seconds) {
  RunResult result;
  // Tests run programs from several threads at once: the pipes are close-on-exec
  // so that no other child inherits them, and the child does nothing between
  // fork and exec that could wait on a lock another thread held (no allocation).
  std::vector<char*> argv;
  // The pointers borrow the strings of program and args, which outlive the exec; execv does not
  // change them.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
      pipe2(err_pipe, O_CLOEXEC) != 0) {
    return result;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);  // dup2 clears close-on-exec on 0, 1 and 2
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // Status 126 means the folder could not be entered, 127 that the program could not be started.
    // _exit skips the exit handlers and the stdio buffers copied from the parent.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // The parent has to drop its copies of the child's ends. While it held a write end of the output
  // pipes, read would not report end of file and the loop below would not finish.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // A child may end before it has read all its input. The write then fails and closes in_fd, where
  // SIGPIPE would have ended the test process. The setting is process-wide and stays after Run
  // returns.
  signal(SIGPIPE, SIG_IGN);
  size_t fed = 0;
  int in_fd = in_pipe[1];
  if (stdin_data.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  bool out_open = true, err_open = true, killed = false;
  while (out_open || err_open) {
    std::vector<pollfd> fds;
    if (out_open) fds.push_back({out_pipe[0], POLLIN, 0});
    if (err_open) fds.push_back({err_pipe[0], POLLIN, 0});
    if (in_fd >= 0) fds.push_back({in_fd, POLLOUT, 0});
    // The 100 ms limit wakes the loop even when the child is silent, so the deadline still gets
    // checked.
    poll(fds.data(), fds.size(), 100);
    for (auto& p : fds) {
      // Any event leads to a read, not just POLLIN: a closed pipe may report POLLHUP alone, and
      // the read that returns 0 is what marks the stream as ended.
      if (p.revents == 0) continue;
      if (p.fd == in_fd) {
        ssize_t put = write(in_fd, stdin_data.data() + fed, stdin_data.size() - fed);
        if (put > 0) fed += static_cast<size_t>(put);
        if (put < 0 || fed == stdin_data.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      std::string& sink = p.fd == out_pipe[0] ? result.out : result.err;
      char buffer[65536];
      ssize_t got = read(p.fd, buffer, sizeof buffer);
      if (got > 0) {
        sink.append(buffer, static_cast<size_t>(got));
      } else {
        if (p.fd == out_pipe[0])
          out_open = false;
        else
          err_open = false;
      }
    }
    // Reading goes on after the kill until both streams close, so what the child wrote before it
    // is kept.
    if (!killed && std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      killed = true;
    }
  }
  if (in_fd >= 0) close(in_fd);
  DrainInto(out_pipe[0], result.out);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  // Waiting comes after the streams are read: a child blocked on a full pipe would not end, and
  // waiting for it first would hang.
  waitpid(pid, &status, 0);
  if (WIFEXITED(status))
    result.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.status = 128 + WTERMSIG(status);
  return result;
}

std::string Scenario() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The explicit length keeps the leading NUL, at which the literal would otherwise end. NUL
  // separates the arguments in cmdline, so the flag matches only at the start of one.
  const std::string flag = std::string("\0--scenario=", 12);
  size_t at = all.find(flag);
  if (at == std::string::npos) return "";
  // Building from c_str() stops at the NUL that ends this argument, leaving out those after it.
  return std::string(all.c_str() + at + flag.size());
}

std::string Bin(const std::string& name) { return std::string(KIVO_BIN_DIR) + "/" + name; }

std::string Le16(uint16_t v) {
  // Low byte first: 0x1A6F gives the bytes 6F 1A.
  return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}

std::string Le32(uint32_t v) {
  // Low half first, so 0x12345678 gives 78 56 34 12.
  return Le16(static_cast<uint16_t>(v & 0xFFFF)) + Le16(static_cast<uint16_t>(v >> 16));
}

}  // namespace testkit
