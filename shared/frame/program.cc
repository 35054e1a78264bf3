#include "program.h"

#include "fatal.h"
#include "stdfds.h"
#include "usage.h"

bool StartProgram(int argc, char** argv, const char* program) {
  GuardStandardDescriptors();
  if (AnswerHelpOrVersion(argc, argv, program)) return false;
  SetProgramName(program);
  return true;
}
