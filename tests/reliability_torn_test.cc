// The index's operation record as the real programs meet it, and writes cut
// short by a real file-size limit.
//
// Whatever stands beside KIVO.NDX under the record's name that is no record of
// this index (a named pipe, a directory, links, another index's record, one
// whose writes fall outside the index) is set aside by the next writer, the
// upload tester here, with a line on standard error: it is never waited on,
// written through or replayed, and the upload is recorded as ever.
//
// KIVOIX15 INSERT and DELETE under a file-size limit that falls inside the
// index (ulimit -f): a node write cut short at the limit is undone at once, so
// the index is as it was, CHECK finds it sound, and the key goes in once the
// limit is gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "e2ekit.h"
#include "index_journal.h"
#include "index_testing.h"
#include "rawzip.h"

namespace {

using e2e::Installation;

constexpr int kDatabaseMembers = 200;
constexpr int kUploadMembers = 30;

std::vector<rawzip::Member> Members(const std::string& kind, int count) {
  std::vector<rawzip::Member> members;
  for (int i = 0; i < count; ++i) {
    members.push_back({kind + std::to_string(i) + ".TXT", kind + " member " + std::to_string(i)});
  }
  return members;
}

// A database built by the real builder, and an upload of new members.
void MakeDatabaseAndUpload(const Installation& site) {
  std::string area = site.path("area");
  testkit::MakeDirs(area);
  testkit::WriteFile(area + "/DB.ZIP", rawzip::Stored(Members("D", kDatabaseMembers)));
  testkit::WriteFile(site.path("paths.lst"), area + "/\r\n");
  site.WriteStandardConfig(site.path("paths.lst"));
  ASSERT_EQ(site.Run("KIVODB15").status, 0);
  testkit::MakeDirs(site.path("upload"));
  testkit::WriteFile(site.path("upload/UP.ZIP"), rawzip::Stored(Members("U", kUploadMembers)));
}

uint64_t FileNumber(const std::string& path) {
  struct stat info;
  EXPECT_EQ(stat(path.c_str(), &info), 0);
  return static_cast<uint64_t>(info.st_ino);
}

// What a case puts under the record's name before the tester runs.
struct Planted {
  const char* label;
  std::function<void(const Installation&, const std::string& index)> plant;
  const char* reason;
};

const std::vector<Planted>& Plantings() {
  static const std::vector<Planted> plantings = {
      {"a named pipe",
       [](const Installation&, const std::string& index) {
         ASSERT_EQ(mkfifo(IndexJournalName(index).c_str(), 0600), 0);
       },
       "not an ordinary file"},
      {"a directory",
       [](const Installation&, const std::string& index) {
         testkit::MakeDirs(IndexJournalName(index));
       },
       "not an ordinary file"},
      {"a symbolic link to another file",
       [](const Installation& site, const std::string& index) {
         ASSERT_EQ(symlink(site.path("victim").c_str(), IndexJournalName(index).c_str()), 0);
       },
       "a symbolic link"},
      {"a hard link to another file",
       [](const Installation& site, const std::string& index) {
         ASSERT_EQ(link(site.path("victim").c_str(), IndexJournalName(index).c_str()), 0);
       },
       "a file with other links"},
      {"the record of another index with the same header",
       [](const Installation& site, const std::string& index) {
         // A copy of the database, stopped in the middle of an insert.
         std::string other = site.path("other.ndx");
         testkit::WriteFile(other, testkit::ReadFile(index));
         indextest::Stopped stopped =
             indextest::StopAfterTheRecord(other, indextest::InsertOf("FFFFFFFF0001"));
         ASSERT_EQ(stopped.before.substr(0, kIndexHeaderSize),
                   testkit::ReadFile(index).substr(0, kIndexHeaderSize));
         testkit::WriteFile(IndexJournalName(index), stopped.record);
       },
       "the record of another index"},
      {"a record of this index whose write lies far past its end",
       [](const Installation&, const std::string& index) {
         std::string node(indextest::kNodeSize, '\0');
         uint32_t far = indextest::kFirstNode + 5000000 * indextest::kNodeSize;
         indextest::Poke32(node, kNodeOwnOffset, far);
         std::string header = testkit::ReadFile(index).substr(0, kIndexHeaderSize);
         testkit::WriteFile(IndexJournalName(index),
                            indextest::HandRecord(FileNumber(index), header, {{far, node, ""}}));
       },
       "writes outside the index"},
  };
  return plantings;
}

TEST(TheIndexRecord, WhatIsNoRecordOfThisIndexIsSetAsideAndTheUploadRecorded) {
  for (const Planted& planted : Plantings()) {
    SCOPED_TRACE(planted.label);
    Installation site;
    MakeDatabaseAndUpload(site);
    if (HasFailure()) return;
    std::string index = site.db() + "/KIVO.NDX";
    testkit::WriteFile(site.path("victim"), "the victim's bytes");
    auto keys_before = e2e::IndexKeys(index);
    int64_t size_before = testkit::FileSize(index);
    planted.plant(site, index);
    auto start = std::chrono::steady_clock::now();
    testkit::RunResult run =
        site.Run("KIVOFC15", {"UP.ZIP", "UPLOAD"}, site.path("upload"), "", 30);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_LT(took, std::chrono::seconds(10)) << "no wait on what stands there";
    EXPECT_NE(run.err.find("KIVOFC15: Set aside as KIVO.NDX.JNL.1, " + std::string(planted.reason) +
                           ": " + IndexJournalName(index) + "\n"),
              std::string::npos)
        << run.err;
    struct stat info;
    EXPECT_EQ(lstat((IndexJournalName(index) + ".1").c_str(), &info), 0) << "kept aside";
    EXPECT_NE(lstat(IndexJournalName(index).c_str(), &info), 0) << "the writer's own removed";
    EXPECT_EQ(testkit::ReadFile(site.path("victim")), "the victim's bytes");
    EXPECT_LT(testkit::FileSize(index), size_before + 64 * 1024) << "nothing written far out";
    testkit::RunResult check = site.Run("KIVOIX15", {"CHECK", index});
    EXPECT_EQ(check.out, "no faults\n") << check.err;
    auto keys_after = e2e::IndexKeys(index);
    EXPECT_EQ(keys_after.size(), keys_before.size() + kUploadMembers);
    for (const auto& key : keys_before) {
      EXPECT_TRUE(std::find(keys_after.begin(), keys_after.end(), key) != keys_after.end())
          << key.first << " lost";
    }
  }
}

// ---------------------------------------------------------------------------
// A real file-size limit.

// Runs program with a file-size limit (SIGXFSZ ignored, so that a write past
// the limit fails instead of ending the program).
testkit::RunResult RunLimited(const std::string& program, const std::vector<std::string>& args,
                              const std::string& cwd, rlim_t limit) {
  testkit::TempDir out;
  std::vector<std::string> arg_text{program};
  arg_text.insert(arg_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string err_path = out / "err";
  pid_t pid = fork();
  if (pid == 0) {
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(err, 2);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    signal(SIGXFSZ, SIG_IGN);
    rlimit file_size{limit, limit};
    setrlimit(RLIMIT_FSIZE, &file_size);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  testkit::RunResult result;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.err = testkit::ReadFile(err_path);
  return result;
}

// The first key of the node that lies across offset (keys of the index are
// "K" and ten digits, blank-padded), and a key that sorts right after it.
std::string KeyOfNodeAcross(const std::string& index, uint64_t offset) {
  std::string bytes = testkit::ReadFile(index);
  uint64_t node = indextest::kFirstNode +
                  (offset - indextest::kFirstNode) / indextest::kNodeSize * indextest::kNodeSize;
  indextest::NodeImage image =
      indextest::ReadNodeImage(bytes, static_cast<uint32_t>(node), kIndexKeyLength, kIndexOrder);
  EXPECT_FALSE(image.keys.empty()) << "node " << node;
  return image.keys.empty() ? "" : image.keys.front();
}

TEST(AFileSizeLimit, CutsANodeWriteThatIsUndoneAtOnce) {
  testkit::TempDir dir;
  std::string index = dir / "KIVO.NDX";
  {
    indextest::OpenIndex built(index);
    for (int i = 0; i < 3000; ++i) {
      char key[16];
      std::snprintf(key, sizeof key, "K%010d", i);
      ASSERT_EQ(built.Insert(key, i), kIndexOk);
    }
  }
  int64_t size = testkit::FileSize(index);
  ASSERT_GT(size, 100000);
  // The limit in KiB, as ulimit -f sets it: 1 KiB leaves no room for the record
  // (nothing is written at all), 4 KiB no room for its mapping (it is written
  // by calls), and from 72 KiB on it is mapped; each limit cuts a node in two.
  for (rlim_t limit : {rlim_t{1024}, rlim_t{4096}, rlim_t{72 * 1024}, rlim_t{96 * 1024}}) {
    std::string key = KeyOfNodeAcross(index, limit);
    ASSERT_FALSE(key.empty());
    std::string after = key.substr(0, 11) + "A";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"INSERT", "KIVO.NDX", after, "5"},
          std::vector<std::string>{"DELETE", "KIVO.NDX", key.substr(0, 11)}}) {
      SCOPED_TRACE(args[0] + " with a limit of " + std::to_string(limit));
      std::string before = testkit::ReadFile(index);
      testkit::RunResult run = RunLimited(testkit::Bin("KIVOIX15"), args, dir.path(), limit);
      EXPECT_EQ(run.status, 1) << run.err;
      EXPECT_EQ(run.err, "index status 6\n");
      EXPECT_EQ(testkit::ReadFile(index), before) << "undone";
      EXPECT_FALSE(testkit::Exists(IndexJournalName(index)));
      testkit::RunResult check =
          testkit::Run(testkit::Bin("KIVOIX15"), {"CHECK", "KIVO.NDX"}, dir.path());
      EXPECT_EQ(check.out, "no faults\n");
    }
    testkit::RunResult unlimited =
        testkit::Run(testkit::Bin("KIVOIX15"), {"INSERT", "KIVO.NDX", after, "5"}, dir.path());
    EXPECT_EQ(unlimited.status, 0) << unlimited.err;
  }
  indextest::OpenIndex reader(index);
  for (int i = 0; i < 3000; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "K%010d", i);
    EXPECT_EQ(reader.Find(key), kIndexOk) << key;
  }
}

}  // namespace
