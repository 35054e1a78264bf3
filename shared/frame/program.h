// The first steps of every program of the suite, before anything else runs.
#pragma once

// Opens closed standard descriptors on /dev/null (so that no file the program
// opens later becomes its standard output), answers --help and --version given
// as the only argument, and names the program for its fatal reports. False when
// --help or --version was answered: main then returns 0 at once.
bool StartProgram(int argc, char** argv, const char* program);

// For a program that takes no arguments (the builder, the reporter): any
// argument stops it before it opens a file, with one line on standard error
// and exit status 1, so that a mistyped option never runs the whole job.
void RefuseArguments(int argc, char** argv);
