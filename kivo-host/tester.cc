// One run of the upload tester in a private work folder, with a time limit.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>

#include "host.h"

namespace {

// How long the tester's process group gets between SIGTERM and SIGKILL.
constexpr int kGraceMilliseconds = 2000;

std::string OwnFolder() {
  char path[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return ".";
  std::string own(path, static_cast<size_t>(length));
  size_t slash = own.rfind('/');
  return slash == 0 ? "/" : own.substr(0, slash);
}

bool ReadWhole(const std::string& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  bytes = text.str();
  return true;
}

std::vector<std::string> Lines(const std::string& bytes) {
  std::vector<std::string> lines;
  std::istringstream in(bytes);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Where the tester's standard error goes: the line it writes there whenever
// it ends with 1 says why.
const char kTesterErrorName[] = "tester-error.txt";

// The longest part of that line that the adapter repeats.
constexpr size_t kMaxTesterLineBytes = 400;

// The child's side: its own process group (so a time-out ends its pkunzip
// too), standard input from /dev/null, its screen text and its standard error
// into files of the work folder, then the tester itself, never through a
// shell.
[[noreturn]] void StartTester(const std::string& tester, const std::string& folder,
                              const std::string& label, const sigset_t& old_mask) {
  setpgid(0, 0);
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  if (chdir(folder.c_str()) != 0) _exit(127);
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out = open("tester-output.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = open(kTesterErrorName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
    _exit(127);
  }
  const char* argv[] = {tester.c_str(), "--label", label.c_str(), "--places",
                        kWorkName,      "UPLOAD",  nullptr};
  execv(tester.c_str(), const_cast<char* const*>(argv));
  _exit(127);
}

long MillisecondsSince(const timespec& start) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
}

// Signals held back while the tester runs: its end, and the polite signals of a
// host that hangs up or shuts down, which end the tester too.
constexpr int kWaitedSignals[] = {SIGCHLD, SIGTERM, SIGHUP, SIGINT, SIGQUIT};

// The longest single wait: a polite signal that a runtime's own thread took (the
// sanitizers run one) is seen within this time.
constexpr long kWaitSliceMilliseconds = 100;

volatile sig_atomic_t stop_signal_seen = 0;
void NoteStopSignal(int signal_number) { stop_signal_seen = signal_number; }

enum class Wait { kEnded, kTimedOut, kStopped };

// Waits for child to end until milliseconds have passed since start, leaving it
// unreaped (so its process group cannot be taken by another). stop_signal is
// the polite signal that stopped the wait.
Wait WaitUntil(pid_t child, const sigset_t& waited, const timespec& start, long milliseconds,
               int& stop_signal) {
  for (;;) {
    siginfo_t info{};
    int done = waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT);
    if (done == 0 && info.si_pid == child) return Wait::kEnded;
    if (done < 0 && errno != EINTR) return Wait::kEnded;
    if (stop_signal == 0) stop_signal = stop_signal_seen;
    if (stop_signal != 0) return Wait::kStopped;
    long left = milliseconds - MillisecondsSince(start);
    if (left <= 0) return Wait::kTimedOut;
    left = std::min(left, kWaitSliceMilliseconds);
    timespec wait{left / 1000, (left % 1000) * 1000000L};
    int signal_number = sigtimedwait(&waited, nullptr, &wait);
    if (signal_number > 0 && signal_number != SIGCHLD) stop_signal = signal_number;
  }
}

}  // namespace

TesterRun RunTester(const Options& options, const std::string& folder, const std::string& label) {
  TesterRun run;
  std::string tester = OwnFolder() + "/KIVOFC15";

  sigset_t waited, old_mask;
  sigemptyset(&waited);
  for (int signal_number : kWaitedSignals) sigaddset(&waited, signal_number);
  // Held back in this thread and waited for; noted by the handler should
  // another thread of the process take one.
  struct sigaction note {};
  note.sa_handler = NoteStopSignal;
  for (int signal_number : kWaitedSignals) {
    if (signal_number != SIGCHLD) sigaction(signal_number, &note, nullptr);
  }
  sigprocmask(SIG_BLOCK, &waited, &old_mask);
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t child = fork();
  if (child == 0) StartTester(tester, folder, label, old_mask);
  if (child < 0) {
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    run.error = std::string("cannot start the tester: ") + strerror(errno);
    return run;
  }
  setpgid(child, child);  // also here, so the group exists before any kill
  long limit = options.timeout_seconds * 1000L;
  int stop_signal = 0;
  Wait wait = WaitUntil(child, waited, start, limit, stop_signal);
  if (wait != Wait::kEnded) {
    run.timed_out = wait == Wait::kTimedOut;
    kill(-child, SIGTERM);
    int ignored = 0;
    WaitUntil(child, waited, start, MillisecondsSince(start) + kGraceMilliseconds, ignored);
    kill(-child, SIGKILL);  // the tester and whatever it started
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);

  if (run.timed_out) {
    run.error = "the tester ran past " + std::to_string(options.timeout_seconds) + " seconds";
    return run;
  }
  if (wait == Wait::kStopped) {
    run.error = std::string("stopped by ") + strsignal(stop_signal) + " while the tester ran";
    return run;
  }
  if (!WIFEXITED(status)) {
    run.error = "the tester ended by signal " + std::to_string(WTERMSIG(status));
    return run;
  }
  int code = WEXITSTATUS(status);
  if (code == 127) {
    run.error = "cannot run " + tester;
    return run;
  }
  run.exited = true;
  run.status = code;
  std::string bytes;
  if (code != kTesterClean && code != kTesterAcceptedWithDuplicates && code != kTesterDeclined) {
    run.error = "the tester could not test the upload (exit status " + std::to_string(code) + ")";
    std::vector<std::string> said;
    if (ReadWhole(folder + "/" + kTesterErrorName, bytes)) said = Lines(bytes);
    if (!said.empty()) run.error += ": " + TextSafe(said.back().substr(0, kMaxTesterLineBytes));
    return run;
  }
  if (ReadWhole(folder + "/" + kTesterErrorName, bytes)) run.said = Lines(bytes);
  if (ReadWhole(folder + "/KIVO-DEL.LST", bytes)) run.deletion = Lines(bytes);
  if (ReadWhole(folder + "/KIVO-DEL.POS", bytes)) run.places = Lines(bytes);
  const char* host_file = code == kTesterDeclined ? "/PCBFAIL.TXT" : "/PCBPASS.TXT";
  ReadWhole(folder + host_file, run.caller_text);
  return run;
}
