#include "fatal.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "dosserv.h"
#include "dosserv_safe.h"

namespace {

std::string& NameOfProgram() {
  static std::string name;
  return name;
}

void (*before_fatal_hook)() = nullptr;
bool reporting = false;

}  // namespace

void WriteErrorLine(const std::string& what, const std::string& name, const std::string& reason) {
  std::fflush(stdout);
  // The name as the host has it, whatever form the program built it in.
  std::string line = ProgramName() + ": " + what + ": " + DosShownName(HostName(name));
  if (!reason.empty()) line += " (" + reason + ")";
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void WriteProgramLine(const std::string& text) {
  std::fflush(stdout);
  std::string line = ProgramName() + ": " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void SetProgramName(const std::string& name) { NameOfProgram() = name; }
const std::string& ProgramName() { return NameOfProgram(); }

void SetBeforeFatalHook(void (*hook)()) { before_fatal_hook = hook; }

void FatalError(const std::string& what, const std::string& name, const std::string& reason) {
  // A failure inside the hook or while exiting reports itself and ends at
  // once: running the hook or the exit handlers again could loop.
  if (reporting) {
    WriteErrorLine(what, name, reason);
    _exit(1);
  }
  reporting = true;
  if (before_fatal_hook != nullptr) before_fatal_hook();
  WriteErrorLine(what, name, reason);
  std::exit(1);
}

void FatalFileError(int16_t dos_error, const std::string& name) {
  // Taken before the hook runs: the screen's own calls must not replace it.
  std::string reason = DosHostReason();
  FatalError(DosErrorName(dos_error), name, reason);
}
