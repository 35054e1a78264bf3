/*
 * Carries out the common program start: standard descriptors are guarded first, then help or
 * version is answered, and then the program is named.
 */
#include "program.h"

#include <cstdlib>

#include "fatal.h"
#include "stdfds.h"
#include "usage.h"

bool StartProgram(int argc, char** argv, const char* program) {
  GuardStandardDescriptors();
  if (AnswerHelpOrVersion(argc, argv, program)) return false;
  SetProgramName(program);
  return true;
}

void RefuseArguments(int argc, char** argv) {
  if (argc < 2) return;
  WriteErrorLine("Takes no arguments (--help shows its use)", argv[1]);
  std::exit(1);
}
