// Sixteen host adapters at once on one database, each with its own upload:
// every outcome as expected, each run's deletion list its own, and the index
// sound afterwards.
#include <gtest/gtest.h>

#include <thread>

#include "kivo_host_kit.h"

namespace {

using host::Host;
using host::HostSite;

// Both kinds of upload are mixed, even numbers accepted and odd ones declined, so accepting and
// declining runs overlap.
TEST(ConcurrentAdapters, SixteenUploadsOnOneDatabase) {
  constexpr int kRuns = 16;
  HostSite site;
  for (int k = 0; k < kRuns; ++k) {
    std::string tag = std::to_string(k);
    // The duplicate is known by its content, "old one", not its name; the other members hold the
    // run's number, so no upload duplicates another's.
    fc::Members members = {{"DUP" + tag + ".TXT", "old one"}, {"A" + tag + ".TXT", "a" + tag}};
    if (k % 2 == 0) {  // 1 of 4 duplicated: accepted, the duplicate removed
      members.insert(members.end(), {{"B" + tag + ".TXT", "b" + tag}, {"C" + tag, "c" + tag}});
    }  // else 1 of 2: declined
    e2e::MakeZip(site.uploads() + "/up" + tag + ".zip", members);
  }
  // Sized before the threads start: each writes only its own element, so no lock is needed.
  std::vector<testkit::RunResult> runs(kRuns);
  std::vector<std::thread> threads;
  for (int k = 0; k < kRuns; ++k) {
    // k is captured by value because the loop goes on changing it.
    threads.emplace_back([&, k] {
      runs[static_cast<size_t>(k)] =
          site.Call(Host::kPlain, {"--remove-members", "--log", site.log()}, site.uploads(),
                    "up" + std::to_string(k) + ".zip");
    });
  }
  for (std::thread& thread : threads) thread.join();

  for (int k = 0; k < kRuns; ++k) {
    std::string tag = std::to_string(k);
    SCOPED_TRACE(tag);
    const testkit::RunResult& run = runs[static_cast<size_t>(k)];
    auto members = host::Members(site.uploads() + "/up" + tag + ".zip");
    if (k % 2 == 0) {
      EXPECT_EQ(run.status, 2) << run.err;
      // Four members less the duplicate.
      EXPECT_EQ(members.size(), 3u);
      EXPECT_EQ(members.count("DUP" + tag + ".TXT"), 0u);
    } else {
      EXPECT_EQ(run.status, 3) << run.err;
      // A declined upload keeps its duplicate too.
      EXPECT_EQ(members.size(), 2u);
    }
  }
  auto log = site.LogLines();
  ASSERT_EQ(log.size(), static_cast<size_t>(kRuns));
  // Lines come in whatever order the runs logged, so each one's number is taken from its upload
  // path.
  for (const auto& line : log) {
    ASSERT_GE(line.size(), 8u);
    std::string upload = line[2];
    // For ".../up12.zip" this leaves "12.zip", and cutting four characters leaves "12": even, so
    // accepted.
    std::string tag = upload.substr(upload.rfind("/up") + 3);
    tag = tag.substr(0, tag.size() - 4);
    bool accepted = std::stoi(tag) % 2 == 0;
    EXPECT_EQ(line[3], accepted ? "tester=2" : "tester=3") << upload;
    EXPECT_EQ(line[5], accepted ? "removed=DUP" + tag + ".TXT" : "removed=-") << upload;
    EXPECT_EQ(line[6], "not-removed=-") << upload;
  }
  testkit::RunResult check = site.Run("KIVOIX15", {"CHECK", site.db() + "/KIVO.NDX"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

}  // namespace
