// Waiting for a lock without polling: a blocking lock call (F_OFD_SETLKW) that
// a timer of the waiting thread interrupts at the deadline.
//
// The timer is the thread's own (timer_create with SIGEV_THREAD_ID), created
// at the first wait and kept. It sends a real-time signal whose handler does
// nothing and is installed without SA_RESTART, so the blocking call returns
// with EINTR; after the deadline it fires again every kRefire, so that a signal
// that came just before the call began is made up for at once. The programs'
// own signals are left as they are: a terminating signal ends a program while
// it waits, as it did while it slept between tries, and one held back for the
// end of a database change (a safe point) makes the call return early, after
// which the wait simply goes on until the deadline.
//
// Where no timer can be had, or the signal is blocked in this thread, the wait
// falls back to trying again every few milliseconds.

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <thread>

#include "dosserv_host.h"

namespace dosserv {
namespace {

constexpr auto kPollRetry = std::chrono::milliseconds(5);
constexpr long kRefireNanoseconds = 20'000'000;  // 20 ms

int WaitSignal() { return SIGRTMIN + 1; }

void OnWaitTimer(int) {}

bool InstallWaitHandler() {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_handler = OnWaitTimer;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the blocking call must return
    return sigaction(WaitSignal(), &action, nullptr) == 0;
  }();
  return installed;
}

bool WaitSignalBlocked() {
  sigset_t mask;
  sigemptyset(&mask);
  return pthread_sigmask(SIG_BLOCK, nullptr, &mask) != 0 || sigismember(&mask, WaitSignal()) == 1;
}

// The calling thread's own timer, made once per thread.
class ThreadTimer {
 public:
  ThreadTimer() {
    if (!InstallWaitHandler()) return;
    struct sigevent event {};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = WaitSignal();
    event._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
    made_ = timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0;
  }
  ~ThreadTimer() {
    if (made_) timer_delete(timer_);
  }
  ThreadTimer(const ThreadTimer&) = delete;
  ThreadTimer& operator=(const ThreadTimer&) = delete;

  // Fires at deadline, then every kRefire until disarmed.
  bool Arm(std::chrono::steady_clock::time_point deadline) {
    if (!made_) return false;
    auto left = deadline - std::chrono::steady_clock::now();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    if (ns < 1) ns = 1;
    struct itimerspec when {};
    when.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    when.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    when.it_interval.tv_nsec = kRefireNanoseconds;
    return timer_settime(timer_, 0, &when, nullptr) == 0;
  }
  void Disarm() {
    struct itimerspec off {};
    timer_settime(timer_, 0, &off, nullptr);
  }

 private:
  timer_t timer_{};
  bool made_ = false;
};

struct flock ByteLock(short type, off_t offset) {
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = offset;
  lock.l_len = 1;
  return lock;
}

LockResult PollForLock(int fd, short type, off_t offset,
                       std::chrono::steady_clock::time_point deadline) {
  while (true) {
    LockResult result = LockByte(fd, F_OFD_SETLK, type, offset);
    if (result != LockResult::kConflict) return result;
    if (std::chrono::steady_clock::now() >= deadline) return LockResult::kConflict;
    std::this_thread::sleep_for(kPollRetry);
  }
}

}  // namespace

LockResult LockByte(int fd, int command, short type, off_t offset) {
  return LockRange(fd, command, type, offset, 1);
}

LockResult LockRange(int fd, int command, short type, off_t offset, off_t length) {
  struct flock lock = ByteLock(type, offset);
  lock.l_len = length;
  if (fcntl(fd, command, &lock) != 0) {
    if (errno == EAGAIN || errno == EACCES) return LockResult::kConflict;
    return LockResult::kUnsupported;
  }
  if (command == F_OFD_GETLK && lock.l_type != F_UNLCK) return LockResult::kConflict;
  return LockResult::kDone;
}

LockResult WaitForLock(int fd, short type, off_t offset,
                       std::chrono::steady_clock::time_point deadline) {
  LockResult result = LockByte(fd, F_OFD_SETLK, type, offset);
  if (result != LockResult::kConflict || std::chrono::steady_clock::now() >= deadline) {
    return result;
  }
  thread_local ThreadTimer timer;
  if (WaitSignalBlocked() || !timer.Arm(deadline)) return PollForLock(fd, type, offset, deadline);
  while (true) {
    struct flock lock = ByteLock(type, offset);
    if (fcntl(fd, F_OFD_SETLKW, &lock) == 0) {
      result = LockResult::kDone;
      break;
    }
    if (errno != EINTR) {
      // A file system that cannot wait in the call may still answer tries.
      result = errno == EAGAIN || errno == EACCES || errno == EDEADLK
                   ? PollForLock(fd, type, offset, deadline)
                   : LockResult::kUnsupported;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      result = LockResult::kConflict;
      break;
    }
  }
  timer.Disarm();
  return result;
}

}  // namespace dosserv
