// The host adapter for every host and every tester result: its exit status,
// what became of the upload (kept, changed, removed from its folder, copied or
// moved into quarantine) and its log line, with real archives, the real tester,
// and each host's own way of calling a command.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "dosserv.h"
#include "kivo_host_kit.h"

namespace {

using host::Host;
using host::HostSite;

enum class Result { kClean, kDuplicates, kDeclined, kCouldNotTest, kTimeOut, kMissing };

const char* ResultName(Result result) {
  const char* names[] = {"0", "2", "3", "1", "timeout", "missing"};
  return names[static_cast<int>(result)];
}

// What became of the upload.
enum class Fate { kKept, kChanged, kKeptAndCopied, kMoved, kNone };

struct Case {
  Host host;
  Result result;
  int status;
  Fate fate;
  std::string outcome;  // the log's outcome word
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  const Result results[] = {Result::kClean,        Result::kDuplicates, Result::kDeclined,
                            Result::kCouldNotTest, Result::kTimeOut,    Result::kMissing};
  for (Host host : {Host::kSynchronet, Host::kMystic, Host::kWwiv, Host::kMaximus, Host::kPlain}) {
    for (Result result : results) {
      Case c{host, result, 1, Fate::kKept, "declined"};
      bool accepted = result == Result::kClean || result == Result::kDuplicates;
      if (result == Result::kCouldNotTest || result == Result::kTimeOut ||
          result == Result::kMissing) {
        c.outcome = "untested-declined";
      }
      if (accepted) c.outcome = "accepted";
      switch (host) {
        case Host::kSynchronet:
          c.status = accepted ? 0 : 1;
          c.fate = accepted ? Fate::kKept : Fate::kKeptAndCopied;  // the host deletes it
          break;
        case Host::kMystic:
          c.status = accepted ? 5 : 1;
          break;
        case Host::kWwiv:
        case Host::kMaximus:
          c.status = accepted ? 0 : 1;
          c.fate = accepted ? Fate::kKept : Fate::kMoved;
          break;
        case Host::kPlain: {
          const int plain[] = {0, 2, 3, 1, 1, 1};
          c.status = plain[static_cast<int>(result)];
          break;
        }
      }
      if (result == Result::kDuplicates) c.fate = Fate::kChanged;
      if (result == Result::kMissing) c.fate = Fate::kNone;
      cases.push_back(c);
    }
  }
  return cases;
}

fc::Members UploadFor(Result result) {
  switch (result) {
    case Result::kDuplicates:  // 1 of 4: accepted, OLD1.TXT listed for deletion
      return {{"OLD1.TXT", "old one"}, {"N1.TXT", "n1"}, {"N2.TXT", "n2"}, {"N3.TXT", "n3"}};
    case Result::kDeclined:  // 2 of 3
      return {{"OLD1.TXT", "old one"}, {"OLD2.TXT", "old two"}, {"N1.TXT", "n1"}};
    default:
      return {{"N1.TXT", "n1"}, {"N2.TXT", "n2"}};
  }
}

TEST(HostAdapter, EveryHostEveryTesterResult) {
  for (const Case& c : Cases()) {
    std::string label = std::string(host::HostName(c.host)) + " tester " + ResultName(c.result);
    SCOPED_TRACE(label);
    HostSite site;
    const std::string name = "new.zip";
    const std::string upload = site.uploads() + "/" + name;
    if (c.result != Result::kMissing) e2e::MakeZip(upload, UploadFor(c.result));
    const std::string before = c.result == Result::kMissing ? "" : testkit::ReadFile(upload);
    if (c.result == Result::kCouldNotTest) std::filesystem::remove(site.bin() + "/KIVO.CFG");

    // The real tester made slow: another writer holds the database while it
    // would record the upload.
    DosHandle writer = kNoHandle;
    if (c.result == Result::kTimeOut) {
      ASSERT_EQ(
          DosOpen(site.db() + "/KIVO.NDX", DosAccess::kReadWrite, DosShare::kDenyNone, writer), 0);
      ASSERT_EQ(DosLockWriter(writer, 1), 0);
    }
    std::vector<std::string> options = {"--remove-members", "--log", site.log(), "--first", "Ann"};
    if (c.host != Host::kMystic && c.host != Host::kPlain) {
      options.insert(options.end(), {"--quarantine", site.quarantine()});
    }
    if (c.host == Host::kMystic) options.insert(options.end(), {"--pass-level", "5"});
    if (c.result == Result::kTimeOut) options.insert(options.end(), {"--timeout", "1"});
    testkit::RunResult run = site.Call(c.host, options, site.uploads(), name);
    if (writer != kNoHandle) {
      DosUnlockWriter(writer);
      DosClose(writer);
    }

    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    if (c.result == Result::kMissing || c.result == Result::kCouldNotTest ||
        c.result == Result::kTimeOut) {
      EXPECT_NE(run.err, "");
    }
    std::vector<std::string> quarantined = site.Quarantined();
    switch (c.fate) {
      case Fate::kKept:
        EXPECT_EQ(testkit::ReadFile(upload), before);
        EXPECT_TRUE(quarantined.empty());
        break;
      case Fate::kChanged: {
        auto members = host::Members(upload);
        EXPECT_EQ(members.count("OLD1.TXT"), 0u);
        EXPECT_EQ(members.size(), 3u);
        EXPECT_TRUE(host::UnzipTestPasses(upload));
        break;
      }
      case Fate::kKeptAndCopied:
        EXPECT_EQ(testkit::ReadFile(upload), before);
        ASSERT_EQ(quarantined, std::vector<std::string>{name});
        EXPECT_EQ(testkit::ReadFile(site.quarantine() + "/" + name), before);
        break;
      case Fate::kMoved:
        EXPECT_FALSE(testkit::Exists(upload));
        ASSERT_EQ(quarantined, std::vector<std::string>{name});
        EXPECT_EQ(testkit::ReadFile(site.quarantine() + "/" + name), before);
        break;
      case Fate::kNone:
        EXPECT_TRUE(quarantined.empty());
        break;
    }

    // The caller's text: the tester's host file with the caller's name and
    // the member removed, or the adapter's line for an upload not tested.
    if (c.result == Result::kDuplicates) {
      EXPECT_NE(run.out.find(" Removed from your upload: OLD1.TXT\n Upload Accepted,  Thanks Ann!"),
                std::string::npos)
          << run.out;
    } else if (c.result == Result::kDeclined) {
      EXPECT_NE(run.out.find("Sorry Ann,  Upload Declined."), std::string::npos) << run.out;
    } else if (c.outcome == "untested-declined") {
      EXPECT_EQ(run.out,
                "\nSorry Ann, your upload could not be tested now: it will be checked by the "
                "sysop.\n");
    } else {
      EXPECT_EQ(run.out, "");
    }

    auto log = site.LogLines();
    ASSERT_EQ(log.size(), 1u);
    ASSERT_GE(log[0].size(), 8u);
    EXPECT_EQ(log[0][1], host::HostName(c.host));
    // Maximus names a missing upload by its upper-cased stem and extension.
    bool named_by_stem = c.host == Host::kMaximus && c.result == Result::kMissing;
    EXPECT_EQ(log[0][2], named_by_stem ? site.uploads() + "/NEW.ZIP" : upload);
    std::string tester = c.result == Result::kMissing ? "none" : ResultName(c.result);
    EXPECT_EQ(log[0][3], "tester=" + tester);
    EXPECT_EQ(log[0][4], c.outcome);
    EXPECT_EQ(log[0][5], c.fate == Fate::kChanged ? "removed=OLD1.TXT" : "removed=-");
    std::string where = c.fate == Fate::kKeptAndCopied || c.fate == Fate::kMoved
                            ? site.quarantine() + "/" + name
                            : "-";
    EXPECT_EQ(log[0][7], "quarantine=" + where);
  }
}

// A host that hangs up ends the adapter with SIGTERM: the tester (waiting here
// for another writer) is ended with it, nothing is recorded, and the upload
// counts as not tested.
TEST(HostAdapter, AStoppedAdapterEndsItsTester) {
  HostSite site;
  const std::string upload = site.uploads() + "/new.zip";
  e2e::MakeZip(upload, {{"N1.TXT", "n1"}, {"N2.TXT", "n2"}});
  const size_t records = e2e::ReadRecords(site.db()).size();
  DosHandle writer = kNoHandle;
  ASSERT_EQ(DosOpen(site.db() + "/KIVO.NDX", DosAccess::kReadWrite, DosShare::kDenyNone, writer),
            0);
  ASSERT_EQ(DosLockWriter(writer, 1), 0);
  testkit::TempDir work;
  std::vector<std::string> args = {site.adapter(), "plain",    "--work", work.path(),
                                   "--log",        site.log(), upload};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t adapter = 0;
  ASSERT_EQ(posix_spawn(&adapter, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  // Once the tester runs (its screen text file exists), the host hangs up.
  auto tester_runs = [&] {
    for (const auto& entry : std::filesystem::directory_iterator(work.path())) {
      if (testkit::Exists(entry.path().string() + "/tester-output.txt")) return true;
    }
    return false;
  };
  for (int i = 0; i < 200 && !tester_runs(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(tester_runs());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  kill(adapter, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(adapter, &status, 0), adapter);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_TRUE(std::filesystem::is_empty(work.path()));  // its work folder removed
  DosUnlockWriter(writer);
  DosClose(writer);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(e2e::ReadRecords(site.db()).size(), records);  // no tester left to record
  auto log = site.LogLines();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0][4], "untested-declined");
  EXPECT_EQ(log[0].back(), "error=stopped by Terminated while the tester ran");
}

}  // namespace
