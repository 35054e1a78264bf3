// Work the layer shares with threads of its own. A folder search over tens of
// thousands of archives spends most of its time in the kernel's reading of
// each folder and look-up of each name; those are independent of each other,
// so a few threads share them. They are started once, on the first large
// piece of work, with every signal blocked (signals stay the main thread's),
// and wait between pieces.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

#include "dosserv_host.h"

namespace dosserv {

namespace {

constexpr unsigned kMostHelpers = 8;

struct SharedJob {
  size_t count = 0;
  const std::function<void(size_t)>* work = nullptr;
  std::atomic<size_t> next{0};
};

void WorkOn(SharedJob& job) {
  for (size_t i = job.next.fetch_add(1); i < job.count; i = job.next.fetch_add(1)) (*job.work)(i);
}

class Helpers {
 public:
  // The helpers of this process, started when first asked; nullptr when there
  // are none (one processor, no thread to be had, or a forked child, which
  // has none of its parent's threads).
  static Helpers* Get() {
    // Never destroyed: its threads wait on it until the process ends.
    static Helpers* helpers = new Helpers;
    if (helpers->threads_ == 0 || helpers->owner_ != getpid()) return nullptr;
    return helpers;
  }

  // Shares the job with the helpers and returns once every piece is done.
  void Run(SharedJob& job) {
    Start(job);
    WorkOn(job);
    Finish();
  }

  // Gives the job to the helpers alone; Finish waits for it.
  void Start(SharedJob& job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = &job;
      ++round_;
      busy_ = threads_;
    }
    start_.notify_all();
  }

  void Finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return busy_ == 0; });
    job_ = nullptr;
  }

 private:
  Helpers() : owner_(getpid()) {
    unsigned processors = std::thread::hardware_concurrency();
    unsigned wanted = processors > 1 ? std::min(processors - 1, kMostHelpers) : 0;
    for (unsigned i = 0; i < wanted && StartLayerThread([this] { Work(); }); ++i) ++threads_;
  }

  void Work() {
    uint64_t seen = 0;
    for (;;) {
      SharedJob* job = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        start_.wait(lock, [&] { return round_ != seen; });
        seen = round_;
        job = job_;
      }
      WorkOn(*job);
      std::lock_guard<std::mutex> lock(mutex_);
      if (--busy_ == 0) done_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable start_, done_;
  SharedJob* job_ = nullptr;
  uint64_t round_ = 0;
  int busy_ = 0;
  int threads_ = 0;
  pid_t owner_;
};

}  // namespace

namespace {

// The work begun by StartShared, until FinishShared.
struct BackgroundWork {
  std::function<void(size_t)> work;
  SharedJob job;
  Helpers* helpers = nullptr;
  bool pending = false;
};

BackgroundWork& background = *new BackgroundWork;  // never destroyed, as the helpers

}  // namespace

bool StartLayerThread(std::function<void()> body) {
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);  // the thread inherits the mask
  bool started = true;
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return started;
}

void RunShared(size_t count, const std::function<void(size_t)>& work) {
  SharedJob job;
  job.count = count;
  job.work = &work;
  // The helpers serve one piece of work at a time: beside work begun in the
  // background this one is done here.
  Helpers* helpers = count > 1 && !background.pending ? Helpers::Get() : nullptr;
  if (helpers != nullptr) {
    helpers->Run(job);
  } else {
    WorkOn(job);
  }
}

void StartShared(size_t count, std::function<void(size_t)> work) {
  FinishShared();
  background.work = std::move(work);
  background.job.count = count;
  background.job.work = &background.work;
  background.job.next = 0;
  background.helpers = Helpers::Get();
  background.pending = true;
  if (background.helpers != nullptr) {
    background.helpers->Start(background.job);
  } else {
    WorkOn(background.job);
  }
}

void FinishShared() {
  if (!background.pending) return;
  if (background.helpers != nullptr) background.helpers->Finish();
  background.pending = false;
  background.work = nullptr;
}

void StatNamesIn(int dir_fd, const std::vector<std::string>& names,
                 std::vector<NameStatus>& statuses) {
  // Below this many names a piece, sharing costs more than it saves.
  constexpr size_t kPiece = 32;
  statuses.assign(names.size(), NameStatus{});
  auto stat_piece = [&](size_t piece) {
    size_t end = std::min(names.size(), (piece + 1) * kPiece);
    for (size_t i = piece * kPiece; i < end; ++i) {
      // stat, not lstat: a link to a file counts as that file.
      statuses[i].ok = fstatat(dir_fd, names[i].c_str(), &statuses[i].info, 0) == 0;
    }
  };
  RunShared((names.size() + kPiece - 1) / kPiece, stat_piece);
}

}  // namespace dosserv

void DosShareHeapWithThreads() { mallopt(M_ARENA_MAX, 1); }
