// --help (-h) and --version (-V) for every program of the suite: given as a
// program's only argument they print its usage or its version on standard output and the
// program ends with status 0, before it opens a file or draws a window. Every
// other command line is the program's own.
#pragma once

// True after answering --help or --version for program ("KIVODB15", "KIVOFC15",
// "KIVOAB15", "KIVODR15", "KIVOIX15" or "kivo-host"): main then returns 0.
bool AnswerHelpOrVersion(int argc, char** argv, const char* program);
