// Waiting for the writer lock and the readers' lock between real processes: a
// waiter takes the lock as soon as its holder lets go, gives up at its
// deadline, and is not put off by a signal that its program handles meanwhile.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "dosserv.h"
#include "testkit.h"

namespace {

using Clock = std::chrono::steady_clock;
using testkit::TempDir;
using testkit::WriteFile;

enum class Held { kWriter, kReaders };

// A second process holding the writer lock (or the readers' lock) of a file,
// for hold_ms, or until the object goes when hold_ms is 0.
class LockHolder {
 public:
  LockHolder(const std::string& name, Held kind, int hold_ms = 0) {
    int ready[2];
    if (pipe(ready) != 0 || pipe(release_) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release_[1]);
      DosHandle handle = kNoHandle;
      char held = DosOpen(name, DosAccess::kReadWrite, DosShare::kDenyNone, handle) == 0 &&
                          (kind == Held::kWriter ? DosLockWriter(handle, 1)
                                                 : DosLockAgainstWriters(handle, 1)) == 0
                      ? 'y'
                      : 'n';
      if (write(ready[1], &held, 1) != 1) _exit(2);
      if (hold_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
        _exit(0);
      }
      char byte;
      while (read(release_[0], &byte, 1) > 0) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(release_[0]);
    char held = 0;
    EXPECT_EQ(read(ready[0], &held, 1), 1);
    close(ready[0]);
    EXPECT_EQ(held, 'y');
  }
  ~LockHolder() {
    close(release_[1]);
    waitpid(pid_, nullptr, 0);
  }

 private:
  int release_[2];
  pid_t pid_ = -1;
};

DosHandle OpenIndex(const std::string& name) {
  DosHandle handle = kNoHandle;
  EXPECT_EQ(DosOpen(name, DosAccess::kReadWrite, DosShare::kDenyNone, handle), 0);
  return handle;
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(LockWait, AWaiterTakesTheLockAsSoonAsItsHolderLetsGo) {
  TempDir dir;
  WriteFile(dir / "kivo.ndx", "index");
  DosHandle handle = OpenIndex(dir / "kivo.ndx");
  for (Held kind : {Held::kWriter, Held::kReaders}) {
    LockHolder holder(dir / "kivo.ndx", kind, 300);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(DosLockWriter(handle, 30), 0);
    // Woken by the release, not by the end of its 30 seconds.
    EXPECT_LT(SecondsSince(start), 10.0);
    DosUnlockWriter(handle);
  }
  {
    LockHolder writer(dir / "kivo.ndx", Held::kWriter, 300);
    EXPECT_EQ(DosLockAgainstWriters(handle, 30), 0) << "a reader waits for the writer to finish";
    DosUnlockAgainstWriters(handle);
  }
  DosClose(handle);
}

TEST(LockWait, AWaitEndsAtItsDeadline) {
  TempDir dir;
  WriteFile(dir / "kivo.ndx", "index");
  DosHandle handle = OpenIndex(dir / "kivo.ndx");
  LockHolder writer(dir / "kivo.ndx", Held::kWriter);
  const std::pair<const char*, int16_t (*)(DosHandle, int)> waits[] = {
      {"writer", DosLockWriter}, {"reader", DosLockAgainstWriters}};
  for (const auto& [who, wait] : waits) {
    Clock::time_point start = Clock::now();
    EXPECT_EQ(wait(handle, 1), kDosAccessDenied) << who;
    double waited = SecondsSince(start);
    EXPECT_GE(waited, 1.0) << who;
    EXPECT_LT(waited, 10.0) << who;
  }
  // The wait leaves nothing armed behind it: a blocking read of a pipe later
  // is not cut short.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  std::thread writer_thread([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(write(pipe_fds[1], "x", 1), 1);
  });
  char byte = 0;
  EXPECT_EQ(read(pipe_fds[0], &byte, 1), 1) << "interrupted: " << std::strerror(errno);
  writer_thread.join();
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  DosClose(handle);
}

TEST(LockWait, ReadersLocksOfSeveralFilesAreTakenAllOrNone) {
  TempDir dir;
  WriteFile(dir / "kivo.ndx", "index");
  WriteFile(dir / "kivo-bba.ndx", "adverts");
  DosHandle index = OpenIndex(dir / "kivo.ndx");
  DosHandle adverts = OpenIndex(dir / "kivo-bba.ndx");
  DosHandle refused = kNoHandle;
  ASSERT_EQ(DosLockAgainstWriters({adverts, index}, 1, refused), 0);
  EXPECT_EQ(refused, kNoHandle);
  {
    LockHolder reader(dir / "kivo.ndx", Held::kReaders, 0);
  }  // readers share: another took it meanwhile
  DosUnlockAgainstWriters(index);
  DosUnlockAgainstWriters(adverts);
  {
    LockHolder writer(dir / "kivo.ndx", Held::kWriter);
    EXPECT_EQ(DosLockAgainstWriters({adverts, index}, 1, refused), kDosAccessDenied);
    EXPECT_EQ(refused, index);
  }
  // The adverts' lock taken before the refusal was let go again.
  LockHolder adverts_writer(dir / "kivo-bba.ndx", Held::kWriter);
  DosClose(index);
  DosClose(adverts);
}

std::atomic<int> signals_seen{0};
void CountSignal(int) { signals_seen.fetch_add(1); }

TEST(LockWait, ASignalThatTheProgramHandlesDoesNotEndTheWait) {
  // As a polite stop held back for the end of a database change does: the
  // handler returns, and the waiter goes on waiting for the lock.
  struct sigaction action {
  }, before{};
  action.sa_handler = CountSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR1, &action, &before);
  TempDir dir;
  WriteFile(dir / "kivo.ndx", "index");
  DosHandle handle = OpenIndex(dir / "kivo.ndx");
  {
    LockHolder holder(dir / "kivo.ndx", Held::kWriter, 600);
    pthread_t waiter = pthread_self();
    std::thread signaller([waiter] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      pthread_kill(waiter, SIGUSR1);
    });
    EXPECT_EQ(DosLockWriter(handle, 30), 0);
    signaller.join();
  }
  EXPECT_EQ(signals_seen.load(), 1);
  DosUnlockWriter(handle);
  DosClose(handle);
  sigaction(SIGUSR1, &before, nullptr);
}

}  // namespace
