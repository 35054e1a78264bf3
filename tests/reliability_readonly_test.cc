// Archives and uploads are only ever read: neither the builder nor the upload
// tester opens one for writing, so a watcher that processes files when a writer
// closes them (inotify's IN_CLOSE_WRITE) is never set off by a build or a test.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kivofc15_kit.h"

namespace {

// Watches folders for the close of a descriptor that was open for writing, and
// for any open at all (so that a test also sees that the archives were read).
class CloseWriteWatch {
 public:
  explicit CloseWriteWatch(const std::vector<std::string>& folders) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd_, 0);
    for (const std::string& folder : folders) {
      EXPECT_GE(inotify_add_watch(fd_, folder.c_str(), IN_CLOSE_WRITE | IN_OPEN), 0) << folder;
    }
  }
  ~CloseWriteWatch() { close(fd_); }

  // Reads every event queued so far into the two name lists.
  void Drain() {
    alignas(inotify_event) char buffer[8192];
    while (true) {
      ssize_t got = read(fd_, buffer, sizeof buffer);
      if (got <= 0) return;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        std::string name = event->len > 0 ? std::string(event->name) : std::string();
        if (event->mask & IN_CLOSE_WRITE) closed_after_write.push_back(name);
        if (event->mask & IN_OPEN) opened.push_back(name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  std::vector<std::string> closed_after_write;
  std::vector<std::string> opened;

 private:
  int fd_ = -1;
};

bool Holds(const std::vector<std::string>& names, const std::string& name) {
  for (const std::string& each : names) {
    if (each == name) return true;
  }
  return false;
}

TEST(ArchivesReadOnly, TheBuilderAndTheTesterNeverOpenAnArchiveForWriting) {
  fc::Site site;
  site.Configure("50", "Y");
  testkit::MakeDirs(site.area());
  std::string uploads = site.path("uploads");
  testkit::MakeDirs(uploads);
  e2e::MakeZip(site.path("INNER.ZIP"), {{"IN.TXT", "inside"}});
  e2e::MakeZip(site.area() + "/OUTER.ZIP",
               {{"A.TXT", "alpha"}, {"INNER.ZIP", testkit::ReadFile(site.path("INNER.ZIP"))}});
  e2e::MakeZip(site.area() + "/PLAIN.ZIP", {{"B.TXT", "beta"}});
  e2e::MakeZip(uploads + "/NEW.ZIP",
               {{"A.TXT", "alpha"}, {"INNER.ZIP", testkit::ReadFile(site.path("INNER.ZIP"))}});

  CloseWriteWatch watch({site.area(), uploads});
  testkit::RunResult built = site.Run("KIVODB15");
  ASSERT_EQ(built.status, 0) << built.err;
  testkit::RunResult tested = site.Test(uploads + "/NEW.ZIP");
  EXPECT_EQ(tested.status, 3) << tested.out << tested.err;
  watch.Drain();

  EXPECT_TRUE(Holds(watch.opened, "OUTER.ZIP")) << "the watch saw the build";
  EXPECT_TRUE(Holds(watch.opened, "NEW.ZIP")) << "the watch saw the test";
  EXPECT_TRUE(watch.closed_after_write.empty())
      << "closed after writing: " << watch.closed_after_write.front();
}

}  // namespace
