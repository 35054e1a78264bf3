// kivo-host HOST [options] [--] ARGUMENTS...: one upload through the upload
// tester, its outcome told the way the BBS host HOST reads it (see host.h and
// kivo-host --help).
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host.h"
#include "usage.h"

namespace {

enum class Verdict { kAccepted, kDeclined, kCouldNotTest };

struct Outcome {
  Verdict verdict = Verdict::kCouldNotTest;
  std::string tester = "none";  // the tester's status, "timeout" or "none"
  std::string error;
  Removal removal;
  std::string quarantined;  // where the upload (or its copy) went
};

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : "; ") + TextSafe(name);
  return text.empty() ? "-" : text;
}

std::string Now() {
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// Tests the upload and removes listed members; the verdict before the host's
// mapping. The tester's work folder stays in run for the caller's text.
Outcome TestUpload(const Options& options, const std::string& upload, TesterRun& run) {
  Outcome outcome;
  run = RunTester(options, upload);
  if (run.timed_out) outcome.tester = "timeout";
  if (run.exited) outcome.tester = std::to_string(run.status);
  if (!run.error.empty()) {
    outcome.error = run.error;
    return outcome;
  }
  outcome.verdict = run.status == kTesterDeclined ? Verdict::kDeclined : Verdict::kAccepted;
  if (options.remove_members && outcome.verdict == Verdict::kAccepted && !run.deletion.empty()) {
    outcome.removal = RemoveMembers(upload, run.deletion);
    if (outcome.removal.failed) {
      outcome.verdict = Verdict::kCouldNotTest;
      outcome.error = outcome.removal.error;
    } else if (outcome.removal.left_empty) {
      outcome.verdict = Verdict::kDeclined;
      outcome.error = "every member was listed for removal";
    }
  }
  return outcome;
}

// A declined upload that the quarantine folder cannot take is still taken out
// of the host's sight, under a hidden name in its own folder: nothing is lost.
std::string MoveOutOfSight(const std::string& upload, const std::string& folder,
                           std::string& error) {
  std::string moved = Quarantine(upload, folder, false, error);
  if (!moved.empty()) return moved;
  std::string aside_error;
  moved = MoveAside(upload, aside_error);
  if (moved.empty()) error += "; " + aside_error;
  return moved;
}

// Acts on the verdict as the host needs it and returns the exit status.
int ActForHost(const Options& options, const std::string& upload, Outcome& outcome,
               bool& accepted) {
  accepted = outcome.verdict == Verdict::kAccepted ||
             (outcome.verdict == Verdict::kCouldNotTest && options.accept_on_error);
  std::string error;
  switch (options.host) {
    case Host::kPlain:
      if (outcome.verdict == Verdict::kCouldNotTest) return kTesterCouldNotTest;
      if (outcome.verdict == Verdict::kDeclined) return kTesterDeclined;
      return std::stoi(outcome.tester);
    case Host::kMystic:
      if (accepted) return options.pass_level;
      return options.pass_level == 1 ? 2 : 1;
    case Host::kSynchronet:
      if (accepted) return 0;
      if (!options.quarantine.empty()) {
        outcome.quarantined = Quarantine(upload, options.quarantine, true, error);
        if (outcome.quarantined.empty()) fprintf(stderr, "kivo-host: %s\n", error.c_str());
      }
      return 1;
    case Host::kWwiv:
    case Host::kMaximus:
      if (accepted) return 0;
      outcome.quarantined = MoveOutOfSight(upload, options.quarantine, error);
      if (!error.empty()) fprintf(stderr, "kivo-host: %s\n", error.c_str());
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

}  // namespace

int main(int argc, char** argv) {
  if (AnswerHelpOrVersion(argc, argv, "kivo-host")) return 0;
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);  // a write past a size limit fails like a full disk

  Options options;
  std::string error;
  if (!ParseOptions(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
    fprintf(stderr, "kivo-host: %s\n", error.c_str());
    return options.pass_level == kUsageStatus ? kUsageStatus + 1 : kUsageStatus;
  }

  std::string upload;
  Outcome outcome;
  TesterRun run;
  if (FindUpload(options, upload, error)) {
    outcome = TestUpload(options, upload, run);
  } else {
    outcome.error = error;
  }
  if (!outcome.error.empty()) fprintf(stderr, "kivo-host: %s\n", outcome.error.c_str());

  bool accepted = false;
  int status = ActForHost(options, upload, outcome, accepted);

  if (!options.quiet && outcome.verdict != Verdict::kCouldNotTest) {
    std::string text = CallerText(run.caller_text, options.first_name);
    if (outcome.removal.left_empty) {
      text = "\nSorry " + TextSafe(options.first_name) +
             ", upload declined: every file in it was listed for removal.\n";
    }
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
  }
  if (!options.log.empty()) {
    std::string line = Now() + "\t" + options.host_name + "\t" + TextSafe(upload) +
                       "\ttester=" + outcome.tester + "\t" + OutcomeWord(outcome, accepted) +
                       "\tremoved=" + Joined(outcome.removal.removed) +
                       "\tnot-removed=" + Joined(outcome.removal.not_removed) +
                       "\tquarantine=" + (outcome.quarantined.empty() ? "-" : outcome.quarantined);
    if (!outcome.error.empty()) line += "\terror=" + TextSafe(outcome.error);
    if (!AppendLog(options.log, line)) {
      fprintf(stderr, "kivo-host: cannot append to the log %s\n", options.log.c_str());
    }
  }
  if (options.keep && !run.work_folder.empty()) {
    fprintf(stderr, "kivo-host: work folder kept: %s\n", run.work_folder.c_str());
  } else {
    RemoveWorkFolder(run);
  }
  return status;
}
