// measure: runs one program as bench/run times it, from a process small enough
// that neither its start nor its memory shows in the figures.
//
//   measure OUTPUT DIRECTORY PROGRAM [ARGUMENT...]
//
// Runs PROGRAM in DIRECTORY with standard input from /dev/null and standard
// output and error to OUTPUT, waits for it and prints one line on standard
// output: wall seconds, exit status (128 + the signal when one ended it), peak
// resident KiB of it and its children, user and system CPU seconds.
//
// A Python harness that forks itself carries its own resident set (13 MiB or
// more) into every child's peak until the exec, and pays the copy of its page
// tables in every wall time: a program of 4 MiB in 3 ms could not be seen.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace {

double Seconds(const timespec& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

[[noreturn]] void RunChild(const char* output, const char* directory, char** argv) {
  int in = open("/dev/null", O_RDONLY);
  int out = open(output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0 || chdir(directory) != 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
      dup2(out, 2) < 0) {
    _exit(127);
  }
  close(in);
  close(out);
  execv(argv[0], argv);
  _exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: measure OUTPUT DIRECTORY PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  timespec start{}, end{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t child = fork();
  if (child < 0) {
    std::perror("measure: fork");
    return 2;
  }
  if (child == 0) RunChild(argv[1], argv[2], argv + 3);
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) {
    std::perror("measure: wait4");
    return 2;
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("%.6f %d %ld %.6f %.6f\n", Seconds(end) - Seconds(start), code, usage.ru_maxrss,
              Seconds(usage.ru_utime), Seconds(usage.ru_stime));
  return 0;
}
