// kivo-host, the host adapter: runs the upload tester KIVOFC15 for one upload
// the way a BBS host of today calls a command, in a private work folder of the
// run, and maps the tester's outcome onto what that host reads (an exit status,
// or whether the upload is still there afterwards). It optionally removes the
// members the tester listed for deletion, quarantines declined uploads, writes
// the caller's text to standard output, and logs one line per run.
//
// A host program like pkunzip: it uses POSIX (and libzip for member removal)
// directly, none of the DOS layers. Upload paths and member names are outside
// input: nothing here hands them to a shell or evaluates them.
#pragma once

#include <string>
#include <vector>

enum class Host { kSynchronet, kMystic, kWwiv, kMaximus, kPlain };

struct Options {
  Host host = Host::kPlain;
  std::string host_name;
  std::vector<std::string> arguments;  // as the host's command line gives them
  std::string work_parent;             // --work, default $TMPDIR or /tmp
  int timeout_seconds = 120;
  bool keep = false;
  bool remove_members = false;
  std::string quarantine;  // empty: none
  int pass_level = 0;
  bool accept_on_error = false;
  std::string first_name = "caller";
  bool quiet = false;
  std::string log;  // empty: no log
};

// Exit status of a command line the adapter cannot act on.
constexpr int kUsageStatus = 64;

// The tester's exit statuses.
constexpr int kTesterClean = 0;
constexpr int kTesterCouldNotTest = 1;
constexpr int kTesterAcceptedWithDuplicates = 2;
constexpr int kTesterDeclined = 3;

// Parses the command line; false with a message in error when it is not one the
// adapter acts on (unknown host or option, a missing argument, a quarantine
// folder missing where the host needs one).
bool ParseOptions(const std::vector<std::string>& args, Options& options, std::string& error);

// The upload's path from the host's arguments; false with a message in error
// when they name no regular file.
bool FindUpload(const Options& options, std::string& upload, std::string& error);

// One run of the tester in a private work folder.
struct TesterRun {
  int status = kTesterCouldNotTest;  // 0, 2, 3; 1 for could not test
  bool exited = false;               // the tester ended with an exit status of its own
  bool timed_out = false;
  std::string error;                  // why the run could not test, when it could not
  std::vector<std::string> deletion;  // lines of the run's KIVO-DEL.LST
  std::string caller_text;            // PCBPASS.TXT or PCBFAIL.TXT, as written
  std::string work_folder;
};

// Makes the work folder, runs KIVOFC15 (beside this program) there on upload in
// upload mode with standard input from /dev/null and the time limit, and reads
// what it left. The folder stays until RemoveWorkFolder.
TesterRun RunTester(const Options& options, const std::string& upload);
void RemoveWorkFolder(const TesterRun& run);

// What member removal did.
struct Removal {
  bool failed = false;      // the upload is as it was; could not test
  bool left_empty = false;  // removing would leave no member: declined instead
  std::string error;        // why it failed
  std::vector<std::string> removed;
  std::vector<std::string> not_removed;  // with the reason in brackets
};

// Removes from the ZIP archive upload every member whose whole name (control
// bytes written as "_") equals one of the lines, writing the archive anew beside
// it and renaming it into place only when complete.
Removal RemoveMembers(const std::string& upload, const std::vector<std::string>& lines);

// Control bytes (below 20h) written as "_", as the tester writes names.
std::string TextSafe(const std::string& text);

// Copies (keep_original) or moves file into folder under its own name, or its
// name with a numeric suffix when that is taken; never overwrites. Returns the
// new path, or empty with a message in error.
std::string Quarantine(const std::string& file, const std::string& folder, bool keep_original,
                       std::string& error);

// Moves file to a hidden name beside it (."NAME.declined", with a numeric
// suffix when taken), out of a host's sight; the new path, or empty with error.
std::string MoveAside(const std::string& file, std::string& error);

// The caller's text: @FIRST@ of the closing line replaced by first_name, line
// ends as LF.
std::string CallerText(const std::string& host_text, const std::string& first_name);

// Appends one line to the log (created when absent); false when it cannot.
bool AppendLog(const std::string& log, const std::string& line);
