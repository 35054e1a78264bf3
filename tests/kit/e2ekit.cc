/*
 * Gives the end-to-end tests a private installation of the programs, archives to feed them and
 * ways to read back what they leave. An Installation lays out its folders, then needs a
 * configuration written before a program that reads one is run. Results are read as raw records,
 * as screen lines, or as index keys, the latter either through a program's listing or directly
 * through the index library. Full-screen programs run in a detached tmux session, which is polled
 * for text and for a marker file.
 */
#include "e2ekit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "coding.h"
#include "index.h"
#include "records.h"

namespace e2e {

namespace {

const char* const kPrograms[] = {"KIVODB15", "KIVOFC15", "KIVOAB15",
                                 "KIVODR15", "KIVOIX15", "pkunzip"};

// Programs find KIVO.CFG beside their resolved own path, so they are copied (a
// symbolic link would resolve back to the build folder).
void InstallProgram(const std::string& name, const std::string& bin) {
  std::string from = testkit::Bin(name);
  // A program that has not been built is passed over without a failure here.
  if (!testkit::Exists(from)) return;
  std::string to = bin + "/" + name;
  // A hard link has no target to resolve to, so the program still finds its own path in bin.
  // Linking fails across file systems, and then the file is copied.
  if (link(from.c_str(), to.c_str()) == 0) return;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace

Installation::Installation() {
  testkit::MakeDirs(bin());
  testkit::MakeDirs(db());
  testkit::MakeDirs(work());
  for (const char* program : kPrograms) InstallProgram(program, bin());
}

std::string CrLfLines(const std::vector<std::string>& lines) {
  std::string bytes;
  for (const auto& line : lines) bytes += line + "\r\n";
  return bytes;
}

void Installation::WriteConfig(const std::vector<std::string>& lines, bool lf_only) const {
  std::string bytes;
  for (const auto& line : lines) bytes += line + (lf_only ? "\n" : "\r\n");
  testkit::WriteFile(bin() + "/KIVO.CFG", bytes);
}

// The order of the parameters is not that of the file, whose lines are path list, database folder,
// duplicates switch, threshold, report and advertisements switch.
void Installation::WriteStandardConfig(const std::string& path_list, const std::string& threshold,
                                       const std::string& delete_dups,
                                       const std::string& delete_ads) const {
  WriteConfig({path_list, db(), delete_dups, threshold, path("report.txt"), delete_ads});
}

testkit::RunResult Installation::Run(const std::string& program,
                                     const std::vector<std::string>& args, const std::string& cwd,
                                     const std::string& input, int timeout_seconds) const {
  return testkit::Run(bin() + "/" + program, args, cwd.empty() ? work() : cwd, input,
                      timeout_seconds);
}

std::vector<std::pair<std::string, long>> ListIndex(const Installation& site,
                                                    const std::string& index_path) {
  std::vector<std::pair<std::string, long>> keys;
  testkit::RunResult listed = site.Run("KIVOIX15", {"LIST", index_path});
  EXPECT_EQ(listed.status, 0) << listed.err;
  std::istringstream lines(listed.out);
  std::string line;
  while (std::getline(lines, line)) {
    // A key fills columns 0 to 11, column 12 separates, and the number starts at column 13, so a
    // line under 14 characters can hold no entry.
    if (line.size() < 14) continue;
    keys.emplace_back(line.substr(0, 12), std::stol(line.substr(13)));
  }
  return keys;
}

}  // namespace e2e

namespace e2e {

// The members are first laid out as real files in a temporary folder, and zip runs there, so the
// names stored are relative. A name ending in a slash becomes a folder, and its content is
// ignored.
void MakeZip(const std::string& archive_path,
             const std::vector<std::pair<std::string, std::string>>& members, bool through_pipe) {
  testkit::TempDir staging;
  std::vector<std::string> names;
  for (const auto& [name, content] : members) {
    std::string path = staging / name;
    testkit::MakeDirs(std::filesystem::path(path).parent_path());
    if (!name.empty() && name.back() == '/') {
      testkit::MakeDirs(path);
    } else {
      testkit::WriteFile(path, content);
    }
    names.push_back(name);
  }
  if (through_pipe) {
    // The shell sees each name and the archive path in single quotes, so neither may contain one.
    // The path should be absolute, as the redirection is resolved in the staging folder.
    std::string command = "zip -q -X -";
    for (const auto& n : names) command += " '" + n + "'";
    command += " > '" + archive_path + "'";
    testkit::RunResult made = testkit::Run("/bin/sh", {"-c", command}, staging.path());
    ASSERT_EQ(made.status, 0) << made.err;
  } else {
    std::vector<std::string> args = {archive_path};
    args.insert(args.end(), names.begin(), names.end());
    testkit::Zip(staging.path(), args);
  }
}

std::vector<Record> ReadRecords(const std::string& db_folder) {
  std::string records = testkit::ReadFile(db_folder + "/KIVO.DAT");
  std::string paths = testkit::ReadFile(db_folder + "/KIVO.PTH");
  constexpr size_t kSize = kRecordSize;
  // A length that is not a whole number of records fails the test, but the whole records are still
  // returned; the loop's bound leaves out the partial tail.
  EXPECT_EQ(records.size() % kSize, 0u);
  std::vector<Record> out;
  for (size_t at = 0; at + kSize <= records.size(); at += kSize) {
    const auto* r = reinterpret_cast<const uint8_t*>(records.data() + at);
    uint32_t position = DecodeFixed32(r + kRecordPathPositionOffset);
    uint16_t length = DecodeFixed16(r + kRecordPathLengthOffset);
    auto field = [&](int offset, int width) {
      return records.substr(at + static_cast<size_t>(offset), static_cast<size_t>(width));
    };
    Record record{field(kRecordCrcOffset, kRecordCrcLength),
                  field(kRecordNameOffset, kRecordNameLength),
                  field(kRecordMemberDateOffset, kRecordDateLength),
                  field(kRecordArchiveDateOffset, kRecordDateLength), ""};
    // Positions count from 1. With 20 bytes of paths, position 16 and length 5 just fit (15 + 5 =
    // 20), while position 17 does not and leaves the label empty, as position 0 does.
    if (position >= 1 && position - 1 + length <= paths.size()) {
      record.label = paths.substr(position - 1, length);
    }
    out.push_back(record);
  }
  return out;
}

// Blank lines are kept, and a last line without a line end counts too; only one carriage return is
// taken off each line.
std::vector<std::string> ScreenLinesOf(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

namespace {
// Joined to the process id in the session name, this keeps apart sessions of one process as well
// as those of test programs running side by side.
int session_counter = 0;

testkit::RunResult Tmux(const std::vector<std::string>& args) {
  return testkit::Run("/usr/bin/tmux", args, "/");
}
}  // namespace

// The command goes inside single quotes, so it may not contain any. The marker is touched after it
// whatever its exit status, so the marker tells that it ended, not that it succeeded.
TmuxSession::TmuxSession(const std::string& command, const std::string& cwd) {
  name_ = "kivo" + std::to_string(getpid()) + "_" + std::to_string(session_counter++);
  marker_ = marker_dir_ / "ended";
  // Nothing is printed after the command: the picture it leaves must stay as it
  // is. The shell then sleeps so that the pane stays for capture.
  testkit::RunResult started =
      Tmux({"new-session", "-d", "-s", name_, "-x", "80", "-y", "25", "-c", cwd,
            "sh -c '" + command + "; touch " + marker_ + "; sleep 600'"});
  EXPECT_EQ(started.status, 0) << started.err;
}

// Also ends a command that is still running, or the sleep that follows it.
TmuxSession::~TmuxSession() { Tmux({"kill-session", "-t", name_}); }

// tmux reads a key name such as Enter as that key and other text as typed characters; no Enter is
// added.
void TmuxSession::SendKeys(const std::string& keys) { Tmux({"send-keys", "-t", name_, keys}); }

std::string TmuxSession::Capture(bool with_escapes) {
  std::vector<std::string> args = {"capture-pane", "-p", "-t", name_};
  if (with_escapes) args.push_back("-e");
  return Tmux(args).out;
}

// Looks 20 times for each second allowed, 50 ms apart, so 5 seconds means 100 looks; the captures'
// own time comes on top. Only text on the screen at the moment of a look is found, and a timeout
// of 0 never looks.
bool TmuxSession::WaitFor(const std::string& text, int timeout_seconds) {
  for (int i = 0; i < timeout_seconds * 20; ++i) {
    if (Capture().find(text) != std::string::npos) return true;
    usleep(50000);
  }
  return false;
}

bool TmuxSession::Ended() { return testkit::Exists(marker_); }

bool TmuxSession::WaitEnded(int timeout_seconds) {
  for (int i = 0; i < timeout_seconds * 20; ++i) {
    if (Ended()) return true;
    usleep(50000);
  }
  return false;
}

std::vector<std::pair<std::string, int32_t>> IndexKeys(const std::string& path) {
  int16_t words = 0;
  IndexWorkSize(kIndexKeyLength, kIndexOrder, kIndexHeightFactor, words);
  IndexWorkArea work(static_cast<size_t>(words) + 1, 0);
  int16_t status = 0;
  IndexOpen(path, kIndexKeyLength, kIndexOrder, kIndexHeightFactor, work, status);
  EXPECT_EQ(status, 0) << path;
  std::vector<std::pair<std::string, int32_t>> keys;
  std::string key(12, ' ');
  int32_t data = 0;
  // Places the work area at the low end of the keys for the walk that follows. The status of this
  // search is not examined, since the first IndexNext sets it anew; the first nonzero status then
  // ends the list.
  IndexFind("000000000000", work, data, status);
  for (IndexNext(key, work, data, status); status == 0; IndexNext(key, work, data, status)) {
    keys.emplace_back(key.substr(0, 12), data);
  }
  IndexClose(work, status);
  return keys;
}

}  // namespace e2e
