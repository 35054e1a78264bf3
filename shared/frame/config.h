// The configuration file KIVO.CFG in the home directory (the running program's
// own directory), and the builder's path list of download directories.
//
// A program reads the first N lines of KIVO.CFG by position and learns in the
// same step the sharing flag, which decides how every later file is opened.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Configuration {
  std::vector<std::string> lines;  // lines[0] is configuration line 1
  bool sharing = false;            // DOS 3+ with the sharing module resident
  std::string file_name;           // the configuration file's full DOS name
};

// Reads the first n lines. Does not return when the file is missing (the line
// "<name> not found!!!" at the cursor, then the fatal report "File not found"
// naming it, exit status 1) or short (fatal "Input past end of file").
void ReadConfiguration(int n, Configuration& config);

// The download directory table, entries in file order (at most 999).
struct PathList {
  std::vector<std::string> directories;
  bool too_long = false;  // the file held more than 999 lines
};

// Reads the path list with read access and the configuration file's sharing
// mode. A missing file is a fatal "File not found". When the file holds more
// than 999 lines, reading stops, the message "The maximum of 999 download paths
// has been exceeded" is written at the cursor and too_long is set: the caller
// takes its abort path.
void ReadPathList(const std::string& name, bool sharing, PathList& list);

// Yes when the switch line reads exactly "Y" once upper-cased.
bool SwitchIsOn(const std::string& line);

// The decline threshold: leading blanks skipped, the longest leading decimal
// number taken, rounded half to even, clamped to -32768..32767; 0 without one.
int16_t ConvertThreshold(const std::string& line);
