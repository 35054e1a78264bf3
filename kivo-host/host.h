// kivo-host, the host adapter: runs the upload tester KIVOFC15 for one upload
// the way a BBS host of today calls a command, in a private work folder of the
// run, and maps the tester's outcome onto what that host reads (an exit status,
// or whether the upload is still there afterwards). It optionally removes the
// members the tester listed for deletion, quarantines declined uploads, writes
// the caller's text to standard output, and logs one line per run.
//
// The tester never sees the caller's name: the upload is put into the work
// folder as UPLOAD.ZIP (a hard link, or a bounded copy of a regular file), the
// tester examines that, and the upload's real path goes to it as the label to
// record. Upload paths and member names are outside input: nothing here hands
// them to a shell, evaluates them or builds a path outside a folder from them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "zipdir.h"

enum class Host { kSynchronet, kMystic, kWwiv, kMaximus, kPlain };

struct Options {
  Host host = Host::kPlain;
  std::string host_name;
  std::vector<std::string> arguments;  // as the host's command line gives them
  std::vector<std::string> given;      // the options the line gave, by name
  std::string work_parent;             // --work, default $TMPDIR or /tmp
  int timeout_seconds = 120;
  bool keep = false;
  bool remove_members = false;
  std::string quarantine;  // empty: none
  int pass_level = 0;
  bool accept_on_error = false;
  bool decline_not_zip = false;  // --not-zip decline
  std::string first_name = "caller";
  std::string dropfile;  // the host's drop file for the node, holding the caller's name
  int node = -1;         // --node, or the host's own argument; -1: none given
  bool quiet = false;
  std::string log;  // empty: no log
  bool syslog = false;
  std::string syslog_facility = "local0";
  std::string syslog_socket = "/dev/log";
  bool host_known = false;

  bool Given(const std::string& option) const;
};

// Exit status of a command line the adapter cannot act on.
constexpr int kUsageStatus = 64;

// The tester's exit statuses.
constexpr int kTesterClean = 0;
constexpr int kTesterCouldNotTest = 1;
constexpr int kTesterAcceptedWithDuplicates = 2;
constexpr int kTesterDeclined = 3;

// Parses the command line; false with a message in error when it is not one the
// adapter acts on: an unknown host or option, a missing argument, an option that
// does nothing for the host, a quarantine folder missing where the host needs
// one or not a folder the adapter may write. Even then options holds what could
// be read, and under WWIV and Maximus the host's own arguments (taken from the
// end of the line), so that the upload can still be moved out of sight.
bool ParseOptions(const std::vector<std::string>& args, Options& options, std::string& error);

// True when folder is a folder the adapter may put files into.
bool QuarantineUsable(const std::string& folder);

// The upload as the host's arguments name it.
struct Upload {
  std::string path;  // absolute
  // The entries the host may take for the upload, which fail closed: the upload
  // itself, or every case twin when Maximus's name fits several.
  std::vector<std::string> sighted;
};

// The upload from the host's arguments: false with a message in error when they
// name no entry, or more than one may be meant. It may be any kind of file;
// StageUpload takes only a regular one.
bool FindUpload(const Options& options, Upload& upload, std::string& error);

// ---------------------------------------------------------------------------
// Reading and copying files.

// A copy never takes more bytes than this (nor more than the file held when it
// was opened): 16 GiB.
constexpr uint64_t kMaxCopyBytes = uint64_t{16} << 30;

// The longest file name (one path component) the host takes.
constexpr size_t kMaxNameBytes = 255;

// "a named pipe", "a symbolic link", ... for a file's mode.
std::string KindOfFile(unsigned mode);

// Opens path for reading when it is a regular file itself (not a link to one):
// never follows a link, never waits on a named pipe, never opens a device. The
// descriptor, with info from fstat; -1 with a message in error.
int OpenRegularFile(const std::string& path, struct stat& info, std::string& error);

// Copies length bytes from offset of in to out; false with a message in error
// when they are more than kMaxCopyBytes or the file ends before them.
bool CopyRange(int in, uint64_t offset, uint64_t length, int out, std::string& error);

// The same into target, made anew (never replacing a file, never through a
// link, mode 0600); on failure nothing is left there, and code is the errno of
// making it (EEXIST: the name is taken).
bool CopyToNewFile(int in, uint64_t offset, uint64_t length, const std::string& target, int& code,
                   std::string& error);

// write(2) until every byte went; false on a failure.
bool WriteAll(int fd, const char* bytes, size_t count);

// ---------------------------------------------------------------------------
// The run.

// The run's private work folder (mode 0700) under options.work_parent, named
// kivo-host.XXXXXX and locked (flock) while the run lives. Every work folder
// there whose run is gone (its lock free, made more than a few seconds ago)
// is removed first: a run killed outright leaves its folder behind.
bool MakeWorkFolder(const Options& options, std::string& folder, std::string& error);

// --keep: the work folder renamed kivo-host-kept.XXXXXX, out of the way of
// the next run's clean-up; its new path (the old one where it cannot move).
std::string KeepWorkFolder(const std::string& folder);
extern const char kKeptPrefix[];  // "kivo-host-kept."

// The upload as the tester reads it: kWorkName in the work folder.
struct StagedUpload {
  int fd = -1;  // the work copy, for reading
  bool linked = false;
  dev_t device = 0;  // the upload's identity, to rename a new archive over it only
  ino_t inode = 0;   // while it is still the file tested
  unsigned mode = 0;
};

// The descriptor's file by its /proc name: opening, linking or reading that
// reaches the very file opened, whatever has become of its name since. It
// holds no "\\" and no drive letter, so the ZIP module (which reads names by
// DOS rules) takes it as it stands.
std::string ProcName(int fd);

// The fixed name of the upload in the work folder.
extern const char kWorkName[];  // "UPLOAD.ZIP"

// Puts the regular file upload into folder as kWorkName: a hard link to the
// very file opened, or where that fails (another file system, a kernel that
// protects hard links) a copy of it. False with a message in error.
bool StageUpload(const std::string& upload, const std::string& folder, StagedUpload& staged,
                 std::string& error);
void CloseStaged(StagedUpload& staged);

// The members of a ZIP archive as the ZIP module walks them (the walk the
// tester makes of the same bytes).
struct UploadReading {
  int16_t error = 0;                 // the DOS error of a read that failed
  bool zip = false;                  // a local header or an end record was found
  bool complete = false;             // every member was listed
  std::vector<MemberEntry> entries;  // in walk order, each with its offset
};

// Walks the archive open on fd.
UploadReading ReadUpload(int fd);

// One run of the tester in a private work folder.
struct TesterRun {
  int status = kTesterCouldNotTest;  // 0, 2, 3; 1 for could not test
  bool exited = false;               // the tester ended with an exit status of its own
  bool timed_out = false;
  std::string error;                  // why the run could not test, when it could not
  std::vector<std::string> deletion;  // lines of the run's KIVO-DEL.LST
  std::vector<std::string> places;    // and of KIVO-DEL.POS, in the same order
  std::string caller_text;            // PCBPASS.TXT or PCBFAIL.TXT, as written
  std::vector<std::string> said;      // what a tester with a verdict wrote on standard error
};

// Runs KIVOFC15 (beside this program) in the work folder on kWorkName in upload
// mode, label naming the upload, with standard input from /dev/null and the
// time limit, and reads what it left. The folder stays until RemoveWorkFolder.
TesterRun RunTester(const Options& options, const std::string& folder, const std::string& label);
// Removes the work folder and gives up its lock.
void RemoveWorkFolder(const std::string& folder);

// What member removal did.
struct Removal {
  bool failed = false;                   // the upload is as it was; could not test
  bool left_empty = false;               // removing would leave no member: declined instead
  std::string error;                     // why it failed
  std::vector<std::string> removed;      // the entries' names as stored
  std::vector<std::string> not_removed;  // the tester's lines, the reason in brackets
};

// Removes from the upload (staged in work_folder and read as reading) each
// entry of its own that the tester listed (lines of KIVO-DEL.LST) by its place
// (the line of KIVO-DEL.POS in the same position): the archive is written anew
// with libzip, checked, and renamed over the upload only when complete. A
// listed member of a nested archive is not removed (nor named as not removed
// when every nested archive of the upload goes).
Removal RemoveListed(const std::string& upload, const std::string& work_folder,
                     const StagedUpload& staged, const UploadReading& reading,
                     const std::vector<std::string>& lines, const std::vector<std::string>& places);

// Control bytes (below 20h) written as "_", as the tester writes names.
std::string TextSafe(const std::string& text);

// Copies (keep_original) or moves file into folder under its own name, or its
// name with a numeric suffix when that is taken (cut to fit a file name);
// never overwrites. A copy reads only a regular file; a move renames whatever
// stands there without reading it (copying only between file systems). Returns
// the new path, or empty with a message in error.
std::string Quarantine(const std::string& file, const std::string& folder, bool keep_original,
                       std::string& error);

// Moves file to a hidden name beside it (."NAME.declined", with a numeric
// suffix when taken), out of a host's sight; the new path, or empty with error.
std::string MoveAside(const std::string& file, std::string& error);

// The caller's text: @FIRST@ of the closing line replaced by first_name, line
// ends as LF.
std::string CallerText(const std::string& host_text, const std::string& first_name);

// The caller's text with a line " Removed from your upload: A, B" naming the
// members removed, and one " Not removed: NAME (why)" for each member listed
// for removal that stayed, before its closing line.
std::string WithMemberLines(const std::string& text, const std::vector<std::string>& removed,
                            const std::vector<std::string>& not_removed);

// Appends one line to the log (created when absent); false when it cannot.
bool AppendLog(const std::string& log, const std::string& line);

// ---------------------------------------------------------------------------
// The caller and the node, from the host's drop file.

// What a drop file the host wrote for the node says of the caller.
struct DropFile {
  std::string name;  // as written (empty when the file names nobody)
  int node = -1;     // -1: the file gives none
};

// The longest caller's name taken from a drop file; the rest is cut off.
constexpr size_t kMaxCallerNameBytes = 64;

// Reads the drop file path, its kind known by its name ignoring case:
// DOOR32.SYS (the alias, line 7; the node, line 11), DOOR.SYS (the alias,
// line 36, else the name, line 10; the node, line 4), DORINFO*.DEF (the first
// name, line 7) or CHAIN.TXT (the alias, line 2). Only a regular file is read,
// at most 64 KiB of it. False with a message in error.
bool ReadDropFile(const std::string& path, DropFile& drop, std::string& error);

// ---------------------------------------------------------------------------
// The system log.

// The code of a syslog facility by its name (kern, user, mail, daemon, auth,
// syslog, lpr, news, uucp, cron, authpriv, ftp, local0 to local7); -1 for
// another name.
int SyslogFacility(const std::string& name);

// Sends line to the system log's socket (a Unix datagram socket, /dev/log by
// default) as one RFC 3164 message of the facility and severity (0 to 7), as
// kivo-host[PID]; false with a message in error.
bool SendToSyslog(const std::string& socket_path, int facility, int severity,
                  const std::string& line, std::string& error);

// The time as ISO 8601 with its zone: 2026-12-25T22:40:00+01:00.
std::string IsoTime(time_t when);

// path with every run of "/" as one and a trailing "/" dropped.
std::string NormalPath(const std::string& path);
