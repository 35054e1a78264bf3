// kivo-host HOST [options] [--] ARGUMENTS...: one upload through the upload
// tester, its outcome told the way the BBS host HOST reads it (see host.h and
// kivo-host --help).
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dosserv.h"
#include "host.h"
#include "usage.h"

namespace {

enum class Verdict { kAccepted, kDeclined, kCouldNotTest };

const char kNotZip[] = "not a ZIP archive";

struct Outcome {
  Verdict verdict = Verdict::kCouldNotTest;
  std::string tester = "none";  // the tester's status, "timeout" or "none"
  int tester_status = kTesterClean;
  std::string error;
  std::string note;  // why an upload passed or failed untested, not being an error
  Removal removal;
  std::vector<std::string> quarantined;  // where the upload (or its copy) went
};

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : "; ") + TextSafe(name);
  return text.empty() ? "-" : text;
}

// Stages the upload in a new work folder, reads it, tests it and removes
// listed members; the verdict before the host's mapping. The work folder stays
// for the caller's text and --keep.
void TestUpload(const Options& options, const std::string& upload, std::string& work_folder,
                TesterRun& run, Outcome& outcome) {
  StagedUpload staged;
  if (!MakeWorkFolder(options, work_folder, outcome.error) ||
      !StageUpload(upload, work_folder, staged, outcome.error)) {
    return;
  }
  UploadReading reading = ReadUpload(staged.fd);
  if (reading.error != 0) {
    outcome.error = "cannot read the upload: " + DosErrorName(reading.error);
  } else if (!reading.zip) {
    // Whatever its name, the content is no ZIP archive: nothing the suite can
    // check, passed unless the sysop declines such uploads.
    outcome.note = kNotZip;
    outcome.verdict = options.decline_not_zip ? Verdict::kDeclined : Verdict::kAccepted;
  } else {
    run = RunTester(options, work_folder, upload);
    if (run.timed_out) outcome.tester = "timeout";
    if (run.exited) outcome.tester = std::to_string(run.status);
    outcome.tester_status = run.status;
    if (!run.error.empty()) {
      outcome.error = run.error;
    } else {
      outcome.verdict = run.status == kTesterDeclined ? Verdict::kDeclined : Verdict::kAccepted;
    }
  }
  bool remove = options.remove_members && outcome.verdict == Verdict::kAccepted;
  if (remove && !run.deletion.empty()) {
    outcome.removal = RemoveListed(upload, work_folder, staged, reading, run.deletion, run.places);
    if (outcome.removal.failed) {
      outcome.verdict = Verdict::kCouldNotTest;
      outcome.error = outcome.removal.error;
    } else if (outcome.removal.left_empty) {
      outcome.verdict = Verdict::kDeclined;
      outcome.error = "every member was listed for removal";
    }
  }
  CloseStaged(staged);
}

// Under WWIV and Maximus an upload still in its folder counts as accepted: a
// declined or untested one is moved into the quarantine folder, or where that
// cannot take it (none usable, another failure) to a hidden name in its own
// folder. Every entry the host may take for the upload goes.
void MoveOutOfSight(const std::vector<std::string>& sighted, const std::string& folder,
                    Outcome& outcome) {
  for (const std::string& file : sighted) {
    std::string error;
    std::string moved = folder.empty() ? std::string() : Quarantine(file, folder, false, error);
    if (moved.empty()) {
      std::string aside_error;
      moved = MoveAside(file, aside_error);
      error += (error.empty() ? "" : "; ") + aside_error;
    }
    if (!moved.empty()) outcome.quarantined.push_back(moved);
    if (!error.empty()) fprintf(stderr, "kivo-host: %s\n", error.c_str());
    if (moved.empty()) outcome.error += (outcome.error.empty() ? "" : "; ") + error;
  }
}

// Acts on the verdict as the host needs it and returns the exit status.
int ActForHost(const Options& options, const Upload& upload, Outcome& outcome, bool& accepted) {
  accepted = outcome.verdict == Verdict::kAccepted ||
             (outcome.verdict == Verdict::kCouldNotTest && options.accept_on_error);
  switch (options.host) {
    case Host::kPlain:
      if (outcome.verdict == Verdict::kCouldNotTest) return kTesterCouldNotTest;
      if (outcome.verdict == Verdict::kDeclined) return kTesterDeclined;
      return outcome.tester_status;
    case Host::kMystic:
      if (accepted) return options.pass_level;
      return options.pass_level == 1 ? 2 : 1;
    case Host::kSynchronet:
      if (accepted) return 0;
      if (!options.quarantine.empty() && !upload.sighted.empty()) {
        // A copy: the host deletes the upload itself. Only a regular file is read.
        std::string error;
        std::string copy = Quarantine(upload.path, options.quarantine, true, error);
        if (copy.empty()) fprintf(stderr, "kivo-host: %s\n", error.c_str());
        if (!copy.empty()) outcome.quarantined.push_back(copy);
      }
      return 1;
    case Host::kWwiv:
    case Host::kMaximus:
      if (accepted) return 0;
      MoveOutOfSight(upload.sighted, options.quarantine, outcome);
      return 1;
  }
  return 1;
}

std::string OutcomeWord(const Outcome& outcome, bool accepted) {
  if (outcome.verdict == Verdict::kCouldNotTest) {
    return accepted ? "untested-accepted" : "untested-declined";
  }
  return accepted ? "accepted" : "declined";
}

// The node of the run: --node, the drop file's, Maximus's task number, else
// none (the log then names the adapter's process).
int NodeOf(const Options& options, const DropFile& drop) {
  if (options.node >= 0) return options.node;
  if (drop.node >= 0) return drop.node;
  if (options.host == Host::kMaximus && options.arguments.size() == 5) {
    const std::string& task = options.arguments[4];
    if (!task.empty() && task.size() <= 5 &&
        task.find_first_not_of("0123456789") == std::string::npos) {
      return std::stoi(task);
    }
  }
  return -1;
}

// The run's one line, to the log file and the system log as the options ask:
// time, host, upload, tester, outcome, removed, not removed, quarantine,
// node, then error and note where there is one, tab-separated.
void Log(const Options& options, int node, const std::string& upload, const Outcome& outcome,
         bool accepted) {
  if (options.log.empty() && !options.syslog) return;
  std::string line =
      IsoTime(time(nullptr)) + "\t" + options.host_name + "\t" +
      (upload.empty() ? "-" : TextSafe(upload)) + "\ttester=" + outcome.tester + "\t" +
      OutcomeWord(outcome, accepted) + "\tremoved=" + Joined(outcome.removal.removed) +
      "\tnot-removed=" + Joined(outcome.removal.not_removed) +
      "\tquarantine=" + Joined(outcome.quarantined) +
      (node >= 0 ? "\tnode=" + std::to_string(node) : "\tpid=" + std::to_string(getpid()));
  if (!outcome.error.empty()) line += "\terror=" + TextSafe(outcome.error);
  if (!outcome.note.empty()) line += "\tnote=" + outcome.note;
  if (!options.log.empty() && !AppendLog(options.log, line)) {
    fprintf(stderr, "kivo-host: cannot append to the log %s\n", options.log.c_str());
  }
  if (options.syslog) {
    // Accepted: info; declined: notice; not tested: warning.
    int severity = outcome.verdict == Verdict::kCouldNotTest ? 4 : accepted ? 6 : 5;
    std::string error;
    if (!SendToSyslog(options.syslog_socket, SyslogFacility(options.syslog_facility), severity,
                      line, error)) {
      fprintf(stderr, "kivo-host: %s\n", error.c_str());
    }
  }
}

// What the caller reads: the tester's text with the members removed and those
// that stayed, or the adapter's own line where the tester's does not stand.
std::string TextForCaller(const Outcome& outcome, const TesterRun& run, bool accepted,
                          const std::string& name) {
  const std::string safe = TextSafe(name);
  if (outcome.verdict == Verdict::kCouldNotTest) {
    return std::string("\n") + (accepted ? "Thanks " : "Sorry ") + safe +
           ", your upload could not be tested now: it will be checked by the sysop.\n";
  }
  const std::string declined = "\nSorry " + safe + ", upload declined: ";
  if (outcome.removal.left_empty) return declined + "every file in it was listed for removal.\n";
  if (outcome.verdict == Verdict::kDeclined && !outcome.note.empty()) {
    return declined + "it is " + outcome.note + ".\n";
  }
  return WithMemberLines(CallerText(run.caller_text, name), outcome.removal.removed,
                         outcome.removal.not_removed);
}

// A command line the adapter does not act on ends with kUsageStatus. A host
// that reads no exit status (WWIV, Maximus) would take the upload still in its
// folder for accepted: it is moved out of sight all the same, and the run is
// logged wherever the line names the log.
int RefuseCommandLine(const Options& options, const std::string& error) {
  fprintf(stderr, "kivo-host: %s\n", error.c_str());
  int status = options.pass_level == kUsageStatus ? kUsageStatus + 1 : kUsageStatus;
  if (!options.host_known) return status;
  Outcome outcome;
  outcome.error = error;
  Upload upload;
  std::string ignored;
  FindUpload(options, upload, ignored);
  if (options.host == Host::kWwiv || options.host == Host::kMaximus) {
    bool usable = !options.quarantine.empty() && QuarantineUsable(options.quarantine);
    MoveOutOfSight(upload.sighted, usable ? options.quarantine : "", outcome);
  }
  Log(options, NodeOf(options, DropFile{}), upload.path, outcome, false);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (AnswerHelpOrVersion(argc, argv, "kivo-host")) return 0;
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);  // a write past a size limit fails like a full disk

  Options options;
  std::string error;
  if (!ParseOptions(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
    return RefuseCommandLine(options, error);
  }

  DropFile drop;
  if (!options.dropfile.empty()) {
    if (ReadDropFile(options.dropfile, drop, error)) {
      if (!drop.name.empty()) options.first_name = drop.name;
    } else {
      fprintf(stderr, "kivo-host: %s\n", error.c_str());
    }
  }

  Upload upload;
  Outcome outcome;
  TesterRun run;
  std::string work_folder;
  if (FindUpload(options, upload, error)) {
    TestUpload(options, upload.path, work_folder, run, outcome);
  } else {
    outcome.error = error;
  }
  for (const std::string& line : run.said) fprintf(stderr, "%s\n", TextSafe(line).c_str());
  if (!outcome.error.empty()) fprintf(stderr, "kivo-host: %s\n", outcome.error.c_str());

  bool accepted = false;
  int status = ActForHost(options, upload, outcome, accepted);

  if (!options.quiet) {
    std::string text = TextForCaller(outcome, run, accepted, options.first_name);
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
  }
  Log(options, NodeOf(options, drop), upload.path, outcome, accepted);
  if (options.keep && !work_folder.empty()) {
    fprintf(stderr, "kivo-host: work folder kept: %s\n", KeepWorkFolder(work_folder).c_str());
  } else {
    RemoveWorkFolder(work_folder);
  }
  return status;
}
