// KIVODR15 --areas: the area report. Where the duplicates of the file area
// are, folder by folder, which archives are wholly copies of others, and what
// a clean-up frees; as a text table, CSV, JSON or one HTML page.
//
//   KIVODR15 --areas [--csv | --json] [--output FILE]
//   KIVODR15 --areas --html FILE
//
// It reads the database (and the archive catalog KIVO.CAT, asbuilt.h) under
// the readers' lock (a tester that records meanwhile waits, as for the
// duplicate list) and then, with the lock let go, the central directories of
// the archives its labels name, but those the catalog spares it. It draws no
// window and writes nothing but the report: to standard output, or to FILE
// (made anew under a temporary name and renamed into place). Exit status 0
// after a complete report; 1, with one line on standard error, for a command
// line it does not take, no KIVO.CFG, a path list it cannot read, an index
// failure or a file error.
#pragma once

// Whether the command line asks for the area report: --areas among its
// arguments.
bool AreaReportWanted(int argc, char** argv);

// Runs the area report and ends the program.
[[noreturn]] void RunAreaReport(int argc, char** argv);
