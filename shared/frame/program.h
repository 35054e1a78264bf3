// The first steps of every program of the suite, before anything else runs.
#pragma once

// Opens closed standard descriptors on /dev/null (so that no file the program
// opens later becomes its standard output), answers --help and --version given
// as the only argument, and names the program for its fatal reports. False when
// --help or --version was answered: main then returns 0 at once.
bool StartProgram(int argc, char** argv, const char* program);
